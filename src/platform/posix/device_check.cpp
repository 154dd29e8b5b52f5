// SPDX-License-Identifier: BSD-3-Clause
// The same steps as the platform's open (open, tty, lock), each failure
// named, and the lock's holder read from /proc/locks.
#include "platform/device_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The PID holding an flock on the node (dev and inode as /proc/locks names
// them, "MAJ:MIN:INODE"); 0 when none is listed or the list cannot be read.
int64_t lockHolder(const struct stat &st)
{
    std::FILE *locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return 0;
    }
    // The list writes major and minor in hex and the inode in decimal: device 0:5 with inode 87
    // gives "00:05:87". st_dev is the file system the node lies on, which is what a lock is listed
    // under; st_rdev, the device the node stands for, would not match.
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    int64_t holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        // A waiter's "->" lands in type and pushes a word to where the PID belongs, so the scan
        // stops at three fields and the line is passed over. Each width is one less than its
        // buffer, for the terminator.
        char type[16] = {};
        char mode[16] = {};
        char access[16] = {};
        long long pid = 0;
        char file[64] = {};
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters have "->" after the number.
        if (std::sscanf(line, "%*s %15s %15s %15s %lld %63s", type, mode, access, &pid, file) == 5 &&
            std::strcmp(type, "FLOCK") == 0 && std::strcmp(file, want) == 0 && pid > 0) {
            holder = pid;
        }
    }
    std::fclose(locks);
    return holder;
}

// Sorts an errno from stat() or open() into a cause and keeps the number for the caller. st is
// read for EBUSY alone, so a zeroed one will do when stat() itself failed.
DeviceCheck failedOpen(int error, const struct stat &st)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:   // a node whose device is not there (an adapter unplugged)
    case ENODEV:
    case EIO: return {DeviceCause::Missing, error, 0};
    case EACCES:
    case EPERM: return {DeviceCause::Permission, error, 0};
    case EBUSY: return {DeviceCause::InUse, error, lockHolder(st)};   // exclusive use (TIOCEXCL)
    default: return {DeviceCause::Other, error, 0};
    }
}

}  // namespace

DeviceCheck PLAT_CheckDevice(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return {DeviceCause::Missing, ENOENT, 0};
    }
    struct stat st{};
    if (stat(path, &st) != 0) {
        return failedOpen(errno, st);
    }
    // Tested before the open, so that a plain file, directory or FIFO is never opened. stat()
    // follows links, so a symlink is judged by the device it leads to.
    if (!S_ISCHR(st.st_mode)) {
        return {DeviceCause::NotSerial, ENOTTY, 0};
    }
    // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the device from
    // becoming our controlling terminal.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return failedOpen(errno, st);
    }
    termios settings{};
    // A character device that is no terminal, such as /dev/null, opens but fails here.
    if (tcgetattr(fd, &settings) != 0) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        (void)close(fd);
        return {DeviceCause::NotSerial, error, 0};
    }
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting for its holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        (void)close(fd);
        return {DeviceCause::InUse, error, lockHolder(st)};
    }
    (void)flock(fd, LOCK_UN);
    (void)close(fd);
    // The lock is already given back, so this tells of the moment of the check and reserves
    // nothing.
    return {DeviceCause::Usable, 0, 0};
}

const char *PLAT_DeviceCauseText(DeviceCause cause)
{
    switch (cause) {
    // The check sends the reader nothing; this wording fits only after an exchange has failed.
    case DeviceCause::Usable: return "opened, but the reader did not answer";
    case DeviceCause::Missing: return "no such device";
    case DeviceCause::Permission: return "permission denied";
    case DeviceCause::InUse: return "in use by another process";
    case DeviceCause::NotSerial: return "not a serial device (not a tty)";
    case DeviceCause::Other: return "cannot be opened";
    }
    // Reached only by a value outside the enumerators.
    return "cannot be opened";
}

const char *PLAT_DeviceCauseHint(DeviceCause cause)
{
    switch (cause) {
    case DeviceCause::Usable:
        return "check that the reader is powered, that its cable is plugged in at both ends, and that it is on "
               "this port";
    case DeviceCause::Missing: return "check the path, and that the reader's adapter is plugged in";
    case DeviceCause::Permission: return "the user needs read and write access to the device (its group, or a udev rule)";
    case DeviceCause::InUse: return "stop that program (or let it close the device), or use another port";
    case DeviceCause::NotSerial: return "name the reader's serial device (a tty, such as /dev/ttyUSB0)";
    case DeviceCause::Other: return "see the system's error for the device";
    }
    return "";
}
