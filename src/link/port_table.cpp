// SPDX-License-Identifier: BSD-3-Clause
#include "link/link.h"

namespace {
constexpr std::array<PortContext, PORT_TABLE_SIZE> portDefaults()
{
    std::array<PortContext, PORT_TABLE_SIZE> table{};
    table.fill(PORT_DEFAULTS);
    return table;
}
}  // namespace

std::array<PortContext, PORT_TABLE_SIZE> PortTable = portDefaults();

namespace {
std::array<std::atomic<bool>, PORT_RECORDS> portBusy{};
}  // namespace

bool PORT_Claim(int32_t port)
{
    if (!PORT_IsValid(port)) {
        return false;
    }
    // Acquire: what the previous call on the port wrote is seen by this one,
    // whichever thread made it.
    return !portBusy[static_cast<size_t>(port)].exchange(true, std::memory_order_acquire);
}

void PORT_Release(int32_t port)
{
    if (PORT_IsValid(port)) {
        portBusy[static_cast<size_t>(port)].store(false, std::memory_order_release);
    }
}
std::array<PlatformHandle, HANDLE_TABLE_SIZE> ComHandleTable = {
    PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE,
    PLAT_INVALID_HANDLE};
