// SPDX-License-Identifier: BSD-3-Clause
// Port names and the devices bound to them, kept the same way by every backend.
#pragma once

#include <array>
#include <cstddef>

inline constexpr int PLAT_PORT_FIRST = 1;
inline constexpr int PLAT_PORT_LAST = 4;

// "COM1" to "COM4" give 1 to 4; every other name gives 0.
inline int PLAT_PortOfName(const char *name)
{
    if (name == nullptr || name[0] != 'C' || name[1] != 'O' || name[2] != 'M') {
        return 0;
    }
    const int port = name[3] - '0';
    if (port < PLAT_PORT_FIRST || port > PLAT_PORT_LAST || name[4] != '\0') {
        return 0;
    }
    return port;
}

template <size_t N>
using PlatformBindings = std::array<std::array<char, N>, PLAT_PORT_LAST + 1>;

// Binds the port to path; nullptr or "" removes the binding. A path too long
// to keep whole is refused and the binding left as it was: a cut-off path
// would name another device.
template <size_t N>
bool PLAT_StoreBinding(PlatformBindings<N> &bindings, int port, const char *path)
{
    if (port < PLAT_PORT_FIRST || port > PLAT_PORT_LAST) {
        return false;
    }
    std::array<char, N> &bound = bindings[static_cast<size_t>(port)];
    if (path == nullptr || path[0] == '\0') {
        bound[0] = '\0';
        return true;
    }
    size_t length = 0;
    while (path[length] != '\0') {
        if (++length >= bound.size()) {
            return false;
        }
    }
    for (size_t i = 0; i <= length; ++i) {
        bound[i] = path[i];
    }
    return true;
}
