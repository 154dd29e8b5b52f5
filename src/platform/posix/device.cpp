// SPDX-License-Identifier: BSD-3-Clause
// The device on Linux: which path a port names, opening it for exclusive use,
// the modem lines, discarding input, closing; and the records of open handles.
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/device_binding.h"
#include "platform/port_device.h"
#include "platform/posix/posix.h"
#include "platform/posix/tty.h"

namespace {

// Handles open at once: the four ports, with room for tools that open more.
constexpr size_t POSIX_SLOT_COUNT = 16;

std::array<PosixSlot, POSIX_SLOT_COUNT> posixSlots{};

// Index 0 unused so that the port number is the index.
PlatformBindings<PATH_MAX> boundPaths{};

// Claims a free record for a descriptor just opened: opens on different
// threads each take their own.
PosixSlot *claimSlot(int fd)
{
    for (PosixSlot &slot : posixSlots) {
        int free = -1;
        if (slot.fd.compare_exchange_strong(free, fd, std::memory_order_acq_rel)) {
            return &slot;
        }
    }
    return nullptr;
}

// The device a port opens: the binding, else what the port names when
// nothing is bound to it (RW_COMn, else its standard serial device). path is
// nullptr when RW_COMn is set but empty. named: the caller chose it (binding
// or variable).
struct PortDevice {
    const char *path;
    bool named;
};
PortDevice devicePath(int port, std::array<char, 16> &fallback)
{
    const std::array<char, PATH_MAX> &bound = boundPaths[static_cast<size_t>(port)];
    if (bound[0] != '\0') {
        return {bound.data(), true};
    }
    const char *path = PLAT_PortDevice(port, fallback);
    return {path, path != fallback.data()};
}

// The standard device of a port is often the system console: frames written
// there go to the console (and whatever runs on it), so it is opened only
// when named.
PlatformRefusal refusalOf(const PortDevice &device)
{
    PlatformRefusal refusal{PLAT_REFUSAL_NONE, {}};
    if (device.named || device.path == nullptr || !POSIX_IsActiveConsole(device.path)) {
        return refusal;
    }
    refusal.reason = PLAT_REFUSAL_CONSOLE;
    for (size_t i = 0; device.path[i] != '\0' && i + 1 < refusal.device.size(); ++i) {
        refusal.device[i] = device.path[i];
    }
    return refusal;
}

bool isPseudoTerminal(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && POSIX_IsPseudoTerminal(status);
}

}  // namespace

PosixSlot *POSIX_SlotOf(PlatformHandle handle)
{
    if (handle < 0 || handle > INT_MAX) {
        return nullptr;
    }
    for (PosixSlot &slot : posixSlots) {
        if (slot.fd.load(std::memory_order_acquire) == handle) {
            return &slot;
        }
    }
    return nullptr;
}

void POSIX_DropAhead(PosixSlot &slot)
{
    slot.aheadStart = 0;
    slot.aheadEnd = 0;
}

bool PLAT_BindDevice(int port, const char *path) { return PLAT_StoreBinding(boundPaths, port, path); }

PlatformRefusal PLAT_DeviceRefusal(int port)
{
    if (port < PLAT_PORT_FIRST || port > PLAT_PORT_LAST) {
        return PlatformRefusal{PLAT_REFUSAL_NONE, {}};
    }
    std::array<char, 16> fallback{};
    return refusalOf(devicePath(port, fallback));
}

PlatformHandle PLAT_SerialOpen(const char *deviceName)
{
    const int port = PLAT_PortOfName(deviceName);
    if (port == 0) {
        return PLAT_INVALID_HANDLE;
    }
    std::array<char, 16> fallback{};
    const PortDevice device = devicePath(port, fallback);
    const char *path = device.path;
    if (path == nullptr || refusalOf(device).reason != PLAT_REFUSAL_NONE) {
        return PLAT_INVALID_HANDLE;
    }
    // Non-blocking, so that opening never waits for carrier.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return PLAT_INVALID_HANDLE;
    }
    // A terminal first: only a terminal is locked. What is no terminal
    // (/dev/null, a file) fails at its line settings whoever holds a lock on
    // it, so that its answer does not depend on other processes.
    termios t{};
    const bool terminal = tcgetattr(fd, &t) == 0;
    // Exclusive use. TIOCEXCL alone does not stop root; the lock stops every
    // other open of the device through this library, in any process.
    if (terminal && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return PLAT_INVALID_HANDLE;
    }
    PosixSlot *slot = claimSlot(fd);
    if (slot == nullptr) {
        (void)flock(fd, LOCK_UN);
        close(fd);
        return PLAT_INVALID_HANDLE;
    }
    slot->foundSettingsKnown = terminal;
    slot->foundSettings = t;
    if (slot->foundSettingsKnown) {
        (void)ioctl(fd, TIOCEXCL);
        // Raw from the start, so that nothing the reader sends before the
        // first transfer is echoed back to it. Speed and framing wait for
        // the transfer. A device that refuses shows it at that point.
        POSIX_MakeRaw(&t);
        (void)tcsetattr(fd, TCSANOW, &t);
    }
    slot->pseudoTerminal = isPseudoTerminal(fd);
    slot->timeouts = PlatformTimeouts{};
    slot->byteNs = 0;
    slot->history = RP_NO_HISTORY;
    RP_Forget(slot->history, POSIX_NowNs());
    POSIX_DropAhead(*slot);
    return fd;
}

// Linux has no sticky line-error state that stops further I/O until it is
// cleared: errors are reported per byte or dropped as the terminal settings
// say. There is nothing to clear.
bool PLAT_SerialClearErrors(PlatformHandle handle) { return POSIX_SlotOf(handle) != nullptr; }

// A device without modem lines (a pseudo-terminal) refuses the ioctl; the
// caller ignores the result.
bool PLAT_SerialEscape(PlatformHandle handle, PlatformEscape function)
{
    const PosixSlot *slot = POSIX_SlotOf(handle);
    if (slot == nullptr) {
        return false;
    }
    int bits = 0;
    unsigned long request = 0;
    switch (function) {
    case PLAT_SETDTR: bits = TIOCM_DTR; request = TIOCMBIS; break;
    case PLAT_SETRTS: bits = TIOCM_RTS; request = TIOCMBIS; break;
    case PLAT_CLRDTR: bits = TIOCM_DTR; request = TIOCMBIC; break;
    case PLAT_CLRRTS: bits = TIOCM_RTS; request = TIOCMBIC; break;
    default: return false;
    }
    return ioctl(static_cast<int>(handle), request, &bits) == 0;
}

bool PLAT_SerialPurge(PlatformHandle handle)
{
    PosixSlot *slot = POSIX_SlotOf(handle);
    if (slot == nullptr) {
        return false;
    }
    POSIX_DropAhead(*slot);
    const bool flushed = tcflush(static_cast<int>(handle), TCIOFLUSH) == 0;
    RP_Forget(slot->history, POSIX_NowNs());
    return flushed;
}

bool PLAT_SerialClose(PlatformHandle handle)
{
    PosixSlot *slot = POSIX_SlotOf(handle);
    if (slot == nullptr) {
        return false;
    }
    const int fd = static_cast<int>(handle);
    // Flags, speeds and control characters as they were found: raw 9600 8E1
    // left behind makes a console unusable. Now, not after the output has
    // drained: a line held by flow control must not hold the close.
    if (slot->foundSettingsKnown) {
        (void)tcsetattr(fd, TCSANOW, &slot->foundSettings);
    }
    // Free before the descriptor goes, so that an open on another thread that
    // is given the same number finds no record holding it.
    POSIX_DropAhead(*slot);
    slot->fd.store(-1, std::memory_order_release);
    // Leave the device open to others as it was before.
    (void)ioctl(fd, TIOCNXCL);
    (void)flock(fd, LOCK_UN);
    return close(fd) == 0;
}

namespace {
// getpid() is a system call on every transfer otherwise; a child of fork()
// forgets the parent's value before it runs anything else.
std::atomic<pid_t> knownProcess{0};
void forgetProcess() { knownProcess.store(0, std::memory_order_relaxed); }
}  // namespace

int64_t PLAT_ProcessId()
{
    static const bool watchingForks = pthread_atfork(nullptr, nullptr, forgetProcess) == 0;
    pid_t pid = knownProcess.load(std::memory_order_relaxed);
    if (pid == 0 || !watchingForks) {
        pid = getpid();
        knownProcess.store(pid, std::memory_order_relaxed);
    }
    return static_cast<int64_t>(pid);
}
