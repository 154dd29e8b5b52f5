// SPDX-License-Identifier: BSD-3-Clause
// Why a serial device cannot be put into service, looked at from outside:
// one classification, and one word for each cause, for everything that
// reports a failed open (the tools and the PC/SC driver's log), so that
// each names the same cause. It allocates nothing and opens the device only
// for as long as it looks.
#pragma once

#include <cstdint>

enum class DeviceCause : uint8_t {
    Usable,     // it opens, is a tty and nobody holds it: the reader itself is silent
    Missing,    // no such path, a dangling link, or a node without its device
    Permission, // this user may not read and write it (or not reach it)
    InUse,      // another process holds it (its lock, or exclusive use)
    NotSerial,  // no tty: a regular file, a folder, another character device
    Other,      // any other error of open (error says which)
};

struct DeviceCheck {
    DeviceCause cause;
    int error;        // errno of the failing step, 0 when none failed
    int64_t holder;   // InUse: the PID holding the device's lock, 0 when it cannot be seen
};

DeviceCheck PLAT_CheckDevice(const char *path);
// The cause in the words every report uses ("no such device", ...).
const char *PLAT_DeviceCauseText(DeviceCause cause);
// What the user can do about it.
const char *PLAT_DeviceCauseHint(DeviceCause cause);
