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
// Which process's call holds the port: its id plus one, 0 while no call does
// (so that no process id, 0 included, reads as free). A child of fork()
// inherits the mark of a call that a parent's thread was making, but that
// call never runs in the child: there the port is free.
std::array<std::atomic<int64_t>, PORT_RECORDS> portHolder{};
constexpr int64_t PORT_FREE = 0;
int64_t holderMark(int64_t process) { return process + 1; }
}  // namespace

bool PORT_Claim(int32_t port)
{
    if (!PORT_IsValid(port)) {
        return false;
    }
    std::atomic<int64_t> &holder = portHolder[static_cast<size_t>(port)];
    const int64_t self = holderMark(PLAT_ProcessId());
    int64_t seen = holder.load(std::memory_order_relaxed);
    // Acquire: what the previous call on the port wrote is seen by this one,
    // whichever thread made it. Of two threads that find the port free, one
    // takes it.
    while (seen != self) {
        if (holder.compare_exchange_weak(seen, self, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void PORT_Release(int32_t port)
{
    if (PORT_IsValid(port)) {
        portHolder[static_cast<size_t>(port)].store(PORT_FREE, std::memory_order_release);
    }
}
std::array<PlatformHandle, HANDLE_TABLE_SIZE> ComHandleTable = {
    PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE,
    PLAT_INVALID_HANDLE};
