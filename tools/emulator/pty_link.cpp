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

void makeLink(const std::string &path, const std::string &target, bool replaceLink)
{
    struct stat st{};
    if (replaceLink && lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            throw failure(path);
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
