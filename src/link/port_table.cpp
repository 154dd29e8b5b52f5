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
std::array<PlatformHandle, HANDLE_TABLE_SIZE> ComHandleTable = {
    PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE, PLAT_INVALID_HANDLE,
    PLAT_INVALID_HANDLE};
