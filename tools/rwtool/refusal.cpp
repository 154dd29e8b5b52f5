// SPDX-License-Identifier: BSD-3-Clause
#include "refusal.h"

#include <string>

#include "interface/query.h"

namespace rwtool {

bool standardDeviceRefused(const Options &o)
{
    // RW_COMn counts as named in the library's own look.
    RwRefusalInfo info{};
    return o.device.empty() && RW_QueryRefusal(o.port, &info) && info.refusal != RW_REFUSAL_NONE;
}

std::optional<line::OpenDiagnosis> refusalDiagnosis(uint32_t port)
{
    RwRefusalInfo info{};
    if (!RW_QueryRefusal(port, &info) || info.refusal != RW_REFUSAL_CONSOLE) {
        return std::nullopt;
    }
    const std::string n = std::to_string(port);
    line::OpenDiagnosis d{"console", info.text.data(), {}};
    d.hints.push_back("name the reader's device: --device PATH, or RW_COM" + n +
                      "=PATH in the environment; rwtool list shows the serial devices, the system console marked");
    const std::vector<std::string> found = line::serialDevices();
    std::string joined;
    for (const std::string &f : found) {
        joined += (joined.empty() ? "" : ", ") + f;
    }
    if (!joined.empty()) {
        d.hints.push_back("serial devices on this machine: " + joined);
    }
    return d;
}

}  // namespace rwtool
