// SPDX-License-Identifier: BSD-3-Clause
// The device a port names on a POSIX system when nothing is bound to it, in
// one place for the backend and for the tools that say which device a port
// opens.
#pragma once

#include <array>
#include <cstdlib>

// RW_COMn, else the port's standard serial device (/dev/ttyS<n-1>); nullptr
// when RW_COMn is set but empty. That names no device: an empty value (a
// script's unset $DEV) must not fall back to the serial port that may be the
// system console. port is 1 to 4; the standard name is written to fallback.
inline const char *PLAT_PortDevice(int port, std::array<char, 16> &fallback)
{
    const char variable[] = {'R', 'W', '_', 'C', 'O', 'M', static_cast<char>('0' + port), '\0'};
    const char *fromEnvironment = std::getenv(variable);
    if (fromEnvironment != nullptr) {
        return fromEnvironment[0] != '\0' ? fromEnvironment : nullptr;
    }
    const char prefix[] = "/dev/ttyS";
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        fallback[i] = prefix[i];
    }
    fallback[i++] = static_cast<char>('0' + port - 1);
    fallback[i] = '\0';
    return fallback.data();
}
