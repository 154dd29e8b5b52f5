// SPDX-License-Identifier: BSD-3-Clause
#include "line/reader_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "line/pty_link.h"

namespace line {

namespace {

// Unix98 slaves (majors 136-143), the multiplexer (5:2), the legacy masters
// and slaves.
bool isPseudoTerminal(const struct stat &st)
{
    if (!S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned int ma = major(st.st_rdev);
    return (ma >= 136 && ma <= 143) || (ma == 5 && minor(st.st_rdev) == 2) || ma == 2 || ma == 3;
}

int fail(int fd, std::string &error, const std::string &what)
{
    error = what + ": " + std::strerror(errno);
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

}  // namespace

bool isPseudoTerminal(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && isPseudoTerminal(st);
}

bool isPseudoTerminal(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && isPseudoTerminal(st);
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
    if (tcgetattr(fd, &t) != 0) {
        return fail(fd, error, path + " is not a serial device");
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

}  // namespace line
