// SPDX-License-Identifier: BSD-3-Clause
// Whether a device is one of the kernel's active consoles, as
// /sys/class/tty/console/active lists them ("tty0 ttyS0"). Looked at by name
// and by device number, without opening anything.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix.h"

namespace {

// The kernel's list. RW_TEST_CONSOLE_LIST names another file in its place,
// for the tests alone: they must not depend on this machine's console.
const char *consoleList()
{
    const char *forTests = std::getenv("RW_TEST_CONSOLE_LIST");
    return forTests != nullptr && forTests[0] != '\0' ? forTests : "/sys/class/tty/console/active";
}

bool sameDevice(const char *a, const char *b)
{
    if (std::strcmp(a, b) == 0) {
        return true;
    }
    struct stat first {};
    struct stat second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode) &&
           first.st_rdev == second.st_rdev;
}

}  // namespace

bool POSIX_IsActiveConsole(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    const int fd = open(consoleList(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A few names; what does not fit is not looked at.
    char list[512];
    ssize_t length = 0;
    do {
        length = read(fd, list, sizeof list - 1);
    } while (length < 0 && errno == EINTR);
    (void)close(fd);
    if (length <= 0) {
        return false;
    }
    list[length] = '\0';
    constexpr char DEV[] = "/dev/";
    char node[sizeof DEV + 64];
    for (const char *name = list; *name != '\0';) {
        while (*name == ' ' || *name == '\t' || *name == '\n') {
            ++name;
        }
        size_t n = 0;
        while (name[n] != '\0' && name[n] != ' ' && name[n] != '\t' && name[n] != '\n') {
            ++n;
        }
        if (n > 0 && n < sizeof node - sizeof DEV) {
            std::memcpy(node, DEV, sizeof DEV - 1);
            std::memcpy(node + sizeof DEV - 1, name, n);
            node[sizeof DEV - 1 + n] = '\0';
            if (sameDevice(node, path)) {
                return true;
            }
        }
        name += n;
    }
    return false;
}
