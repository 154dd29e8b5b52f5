// SPDX-License-Identifier: BSD-3-Clause
// The driver's lines in the resource manager's log. pcscd hands its drivers
// log_msg, which drops what is below the level it was started with; the
// reference is weak so that the driver loads and works in any other host
// (its tests, a client that loads it to look at it), where it stays null.
//
// No APDU bytes: pcscd logs every command and answer itself when started
// with --apdu, and tells its drivers nothing of that flag.
#include <array>
#include <cstdarg>
#include <cstdio>

#include "pcsc/pcsc.h"

#pragma weak log_msg

void PCSC_Log(int priority, const char *format, ...)
{
    if (log_msg == nullptr) {
        return;
    }
    // A line cut short is still a line; a path longer than this is rare.
    std::array<char, 512> line{};
    va_list arguments;
    va_start(arguments, format);
    (void)std::vsnprintf(line.data(), line.size(), format, arguments);
    va_end(arguments);
    log_msg(priority, "rwdriver: %s", line.data());
}
