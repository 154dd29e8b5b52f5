// SPDX-License-Identifier: BSD-3-Clause
#include "line/pty_link.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/posix/tty.h"

namespace line {

namespace {

std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void setRawLine(termios &t, bool evenParity)
{
    POSIX_MakeRaw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    t.c_cflag |= CS8 | (evenParity ? PARENB : 0);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
}

void makeRawLine(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        throw failure("tcgetattr");
    }
    setRawLine(tio, false);
    // A reader of the slave that blocks waits for a byte, as before.
    tio.c_cc[VMIN] = 1;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        throw failure("tcsetattr");
    }
}

Pty openPty(bool keepSlave)
{
    Pty pty;
    try {
        pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pty.master < 0) {
            throw failure("posix_openpt");
        }
        if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
            throw failure("grantpt/unlockpt");
        }
        char name[128];
        if (ptsname_r(pty.master, name, sizeof name) != 0) {
            throw failure("ptsname_r");
        }
        pty.slavePath = name;
        pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (pty.slave < 0) {
            throw failure("open " + pty.slavePath);
        }
        // Raw on the slave side: the bytes of whoever opens it must reach the
        // master untranslated, and nothing may be echoed back.
        makeRawLine(pty.slave);
        const int flags = fcntl(pty.master, F_GETFL);
        if (flags < 0 || fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) != 0) {
            throw failure("fcntl");
        }
    } catch (...) {
        closePty(pty);
        throw;
    }
    if (!keepSlave) {
        ::close(pty.slave);
        pty.slave = -1;
    }
    return pty;
}

void closePty(Pty &pty)
{
    for (int *fd : {&pty.master, &pty.slave}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

namespace {

// The mark of a link that makeLink made for a program that takes over what
// it left behind: the nanoseconds of the link's own time stamp, whose seconds
// hold the PID of the process that made it.
constexpr long kLinkMark = 271828182;

std::string processName(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    char name[64] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    return n > 0 ? std::string(name, static_cast<size_t>(n)) : "";
}

// An ended process that its parent has not yet waited for still answers
// kill(pid, 0); its state in /proc says Z.
bool zombie(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char stat[512] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    // "PID (name) S ...": the name may hold spaces and parentheses.
    const char *paren = n > 0 ? std::strrchr(stat, ')') : nullptr;
    return paren != nullptr && paren[1] == ' ' && paren[2] == 'Z';
}

// A marked link to a pseudo-terminal whose maker is no longer running (or
// whose PID now belongs to another program).
bool leftBehind(const std::string &path)
{
    struct stat st{};
    char target[256];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || n <= 0 || st.st_mtim.tv_nsec != kLinkMark ||
        st.st_mtim.tv_sec <= 0) {
        return false;
    }
    const std::string to(target, static_cast<size_t>(n));
    const std::string pts = "/dev/pts/";
    if (to.size() <= pts.size() || to.compare(0, pts.size(), pts) != 0 ||
        to.find_first_not_of("0123456789", pts.size()) != std::string::npos) {
        return false;
    }
    const auto maker = static_cast<pid_t>(st.st_mtim.tv_sec);
    if ((kill(maker, 0) != 0 && errno == ESRCH) || zombie(maker)) {
        return true;
    }
    // Alive: left behind only when the PID now names another program; when
    // that cannot be seen, the link is kept.
    const std::string name = processName(maker);
    return !name.empty() && name != processName(getpid());
}

}  // namespace

void makeLink(const std::string &path, const std::string &target, bool takeOverLeftBehind)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        // Whatever is there belongs to someone, unless it is what a program
        // of the same name that did not stop cleanly left behind.
        if (!takeOverLeftBehind || !leftBehind(path)) {
            throw std::runtime_error(path + " exists" +
                                     (takeOverLeftBehind ? " and is no link that an earlier run left behind" : "") +
                                     "; remove it or choose another path");
        }
        ::unlink(path.c_str());
    }
    // symlink() itself refuses a path that exists, with no window between a
    // check and the making.
    if (symlink(target.c_str(), path.c_str()) != 0) {
        if (errno == ENOENT) {
            const size_t slash = path.find_last_of('/');
            const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
            throw std::runtime_error("cannot make the link " + path + ": the folder " + folder +
                                     " does not exist");
        }
        throw failure("symlink " + path);
    }
    if (takeOverLeftBehind) {
        // Unmarked (a file system without the time stamp), the link is never
        // taken for one left behind: the safe side.
        const timespec mark{static_cast<time_t>(getpid()), kLinkMark};
        const timespec times[2] = {mark, mark};
        (void)utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void removeLink(const std::string &path, const std::string &target)
{
    char pointed[4096];
    const ssize_t n = readlink(path.c_str(), pointed, sizeof pointed - 1);
    if (n > 0 && std::string(pointed, static_cast<size_t>(n)) == target) {
        ::unlink(path.c_str());
    }
}

}  // namespace line
