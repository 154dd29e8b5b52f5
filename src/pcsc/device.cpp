// SPDX-License-Identifier: BSD-3-Clause
// Why a reader's device cannot be opened, found with the same open the
// platform makes, so that the log names the cause: the library itself only
// says that opening failed.
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "pcsc/pcsc.h"

PcscProblem PCSC_DeviceProblem(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return PcscProblem::Unopenable;
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        // ENXIO and ENODEV: a node whose device is not there (an adapter
        // unplugged while its node lingers).
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV: return PcscProblem::Missing;
        case EACCES:
        case EPERM: return PcscProblem::Permission;
        // Exclusive use taken by another program (TIOCEXCL).
        case EBUSY: return PcscProblem::Busy;
        default: return PcscProblem::Unopenable;
        }
    }
    // The lock another program holds while it uses the device.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    (void)close(fd);
    return locked ? PcscProblem::Busy : PcscProblem::None;
}

const char *PCSC_ProblemText(PcscProblem problem)
{
    switch (problem) {
    case PcscProblem::None: return "none";
    case PcscProblem::Missing: return "device missing";
    case PcscProblem::Permission: return "permission denied (pcscd's user needs read and write access)";
    case PcscProblem::Busy: return "device busy (in use by another program)";
    case PcscProblem::Unopenable: return "device cannot be opened";
    case PcscProblem::Silent: return "reader not answering";
    case PcscProblem::Refused: return "reader answers, but cannot be put into service";
    case PcscProblem::LineFailed: return "the line failed (device unplugged or hung up)";
    }
    return "unknown";
}
