// SPDX-License-Identifier: BSD-3-Clause
#include "line/reader_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "line/pty_link.h"
#include "platform/posix/tty.h"

namespace line {

namespace {

#ifndef TIOCGEXCL
#define TIOCGEXCL _IOR('T', 0x40, int)
#endif

// What the owner found on a device. A record is claimed (kFilling), then
// published (kHeld) for the signal path to read; it takes no lock.
enum : int { kFree, kFilling, kHeld };

struct Found {
    std::atomic<int> state{kFree};
    int fd = -1;        // the owner's descriptor; -1 for a device another part opens
    dev_t device = 0;   // its device number, to find that descriptor by
    termios settings{};
    bool exclusive = false;
};

// The devices of one tool: the relay's, and the one the library opens.
std::array<Found, 8> found;

Found *claim(int fd, dev_t device, const termios &settings, bool exclusive)
{
    for (Found &f : found) {
        int free = kFree;
        if (f.state.compare_exchange_strong(free, kFilling)) {
            f.fd = fd;
            f.device = device;
            f.settings = settings;
            f.exclusive = exclusive;
            f.state.store(kHeld, std::memory_order_release);
            return &f;
        }
    }
    return nullptr;
}

// Flags, speeds and control characters as found, now rather than after the
// output drained (flow control must not hold it), and exclusive use only
// when it was found.
void giveBack(int fd, const Found &f)
{
    (void)tcsetattr(fd, TCSANOW, &f.settings);
    if (!f.exclusive) {
        (void)ioctl(fd, TIOCNXCL);
    }
}

bool wasExclusive(int fd)
{
    int set = 0;
    return ioctl(fd, TIOCGEXCL, &set) == 0 && set != 0;
}

// A descriptor of this process on the character device, by a walk of
// /proc/self/fd with system calls only (it runs on the signal path).
int descriptorOn(dev_t device)
{
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    int result = -1;
    alignas(8) char entries[4096];
    long n = 0;
    while (result < 0 && (n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n && result < 0;) {
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto *e = reinterpret_cast<const Entry *>(entries + at);
            at += e->reclen;
            int fd = 0;
            bool number = e->name[0] != '\0';
            for (const char *c = e->name; *c != '\0' && number; ++c) {
                number = *c >= '0' && *c <= '9';
                fd = fd * 10 + (*c - '0');
            }
            struct stat st {};
            if (number && fd != dir && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
                result = fd;
            }
        }
    }
    ::close(dir);
    return result;
}

int fail(int fd, std::string &error, const std::string &what)
{
    error = what + ": " + std::strerror(errno);
    if (fd >= 0) {
        const int saved = errno;
        closeReaderDevice(fd);
        errno = saved;
    }
    return -1;
}

}  // namespace

bool isPseudoTerminal(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && POSIX_IsPseudoTerminal(st);
}

bool isPseudoTerminal(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && POSIX_IsPseudoTerminal(st);
}

int openReaderDevice(const std::string &path, std::string &error, bool *pseudoTerminal)
{
    // Non-blocking, so that opening never waits for carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(fd, error, path);
    }
    // The library's own lock: while the tool holds the reader, no program
    // opens it beside the tool.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(fd, error, path + " is in use");
    }
    termios t{};
    struct stat st {};
    if (tcgetattr(fd, &t) != 0 || fstat(fd, &st) != 0) {
        return fail(fd, error, path + " is not a serial device");
    }
    // Remembered before anything is changed: from here on every end gives it back.
    if (claim(fd, st.st_rdev, t, wasExclusive(fd)) == nullptr) {
        errno = EMFILE;
        return fail(fd, error, path);
    }
    (void)ioctl(fd, TIOCEXCL);
    const bool pty = isPseudoTerminal(fd);
    // Raw as the library makes it; what else the device holds stays.
    setRawLine(t, !pty);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        return fail(fd, error, path + ": 9600 8E1");
    }
    // tcsetattr succeeds when any one setting took: check that all did.
    termios held{};
    if (tcgetattr(fd, &held) != 0 || cfgetospeed(&held) != B9600 || (held.c_cflag & CSIZE) != CS8 ||
        (held.c_cflag & PARENB) != (t.c_cflag & PARENB)) {
        errno = EINVAL;
        return fail(fd, error, path + ": 9600 8E1 not taken");
    }
    // A device without modem lines (a pseudo-terminal) refuses; so does the
    // library's backend, quietly.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &lines);
    tcflush(fd, TCIOFLUSH);
    if (pseudoTerminal != nullptr) {
        *pseudoTerminal = pty;
    }
    return fd;
}

void closeReaderDevice(int fd)
{
    if (fd < 0) {
        return;
    }
    for (Found &f : found) {
        int held = kHeld;
        if (f.fd == fd && f.state.compare_exchange_strong(held, kFilling)) {
            giveBack(fd, f);
            f.fd = -1;
            f.state.store(kFree, std::memory_order_release);
        }
    }
    (void)flock(fd, LOCK_UN);
    ::close(fd);
}

bool rememberDevice(const std::string &path)
{
    // Not waiting for carrier, and no controlling terminal taken.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    termios t{};
    struct stat st {};
    const bool known = tcgetattr(fd, &t) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                       claim(-1, st.st_rdev, t, wasExclusive(fd)) != nullptr;
    ::close(fd);
    return known;
}

void giveBackEveryDevice()
{
    for (Found &f : found) {
        if (f.state.load(std::memory_order_acquire) == kHeld) {
            const int fd = f.fd >= 0 ? f.fd : descriptorOn(f.device);
            if (fd >= 0) {
                giveBack(fd, f);
            }
        }
    }
}

int descriptorOn(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? descriptorOn(st.st_rdev) : -1;
}

LineSettings lineSettings(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return {};
    }
    LineSettings s;
    s.read = true;
    const speed_t speed = cfgetospeed(&t);
    static const std::pair<speed_t, uint32_t> speeds[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},
                                                          {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                                                          {B57600, 57600}, {B115200, 115200}};
    for (const auto &[code, baud] : speeds) {
        if (code == speed) s.baud = baud;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    s.dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    s.parity = (t.c_cflag & PARENB) == 0 ? "none" : (t.c_cflag & PARODD) ? "odd" : "even";
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return s;
}

}  // namespace line
