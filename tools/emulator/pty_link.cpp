#include "pty_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void makeRawLine(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        throw failure("tcgetattr");
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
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

// A link such as makeLink makes points at a pseudo-terminal's slave; once that
// pseudo-terminal is gone, nobody uses the link any more.
bool leftBehind(const std::string &path)
{
    struct stat st{};
    char target[256];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || n <= 0) {
        return false;
    }
    const std::string to(target, static_cast<size_t>(n));
    const std::string pts = "/dev/pts/";
    if (to.size() <= pts.size() || to.compare(0, pts.size(), pts) != 0 ||
        to.find_first_not_of("0123456789", pts.size()) != std::string::npos) {
        return false;
    }
    return stat(to.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void makeLink(const std::string &path, const std::string &target, bool takeOverLeftBehind)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        // Whatever is there belongs to someone, unless it is what a program
        // that did not stop cleanly left behind.
        if (!takeOverLeftBehind || !leftBehind(path)) {
            throw std::runtime_error(path + " exists" +
                                     (takeOverLeftBehind ? " and is not a link to a pseudo-terminal that is gone" : "") +
                                     "; remove it or choose another path");
        }
        ::unlink(path.c_str());
    }
    // symlink() itself refuses a path that exists, with no window between a
    // check and the making.
    if (symlink(target.c_str(), path.c_str()) != 0) {
        throw failure("symlink " + path);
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

}  // namespace emu
