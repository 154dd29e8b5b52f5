// SPDX-License-Identifier: BSD-3-Clause
// Why a serial device could not be put into service, found out by looking at
// the device itself: the library reports only that opening failed.
#pragma once

#include <string>
#include <vector>

namespace line {

struct OpenDiagnosis {
    std::string kind;     // "missing", "permission", "in-use", "not-serial", "no-answer", "other"
    std::string reason;   // "no such device", ...
    std::vector<std::string> hints;
};

// The device at path, looked at after opening it failed. heldByTool: the
// tool holds the device itself (its line relay), so it could be opened.
OpenDiagnosis diagnoseOpen(const std::string &path, bool heldByTool = false);

// The serial devices that exist on this machine, for a hint: those of
// listSerialDevices(), the system console marked as such.
std::vector<std::string> serialDevices();

}  // namespace line
