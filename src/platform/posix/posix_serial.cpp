// The platform seam on Linux: a serial device behind a file descriptor.
//
// Reads keep the semantics the serial layer was written for (a total budget
// from the start of the call, and an inter-byte budget once the first byte has
// come), built on a non-blocking descriptor and poll() over the monotonic
// clock. The terminal itself never waits (VMIN 0, VTIME 0). While a reply
// comes in at the line's pace, a read sleeps until what it still needs can
// have arrived instead of waking for every byte.
#include "platform/device_binding.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Handles open at once: the four ports, with room for tools that open more.
constexpr size_t POSIX_SLOT_COUNT = 16;
constexpr size_t POSIX_PATH_MAX = PATH_MAX;
constexpr uint32_t POSIX_MAXDWORD = 0xFFFFFFFFu;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000 * NS_PER_MS;
constexpr int64_t NO_DEADLINE = INT64_MAX;
constexpr uint64_t NO_CALL = UINT64_MAX;
// Room for what a read finds beyond the bytes it was asked for: more than a
// whole frame, so that the head of a frame that is all there brings its body.
constexpr size_t POSIX_AHEAD_CAPACITY = 512;

// Slots are taken and given back by whichever thread opens or closes a port;
// everything but fd belongs to the thread that holds the handle.
constexpr int SLOT_FREE = -1;
constexpr int SLOT_OPENING = -2;

struct PosixSlot {
    std::atomic<int> fd{SLOT_FREE};
    PlatformTimeouts timeouts;
    bool pseudoTerminal;  // a device number does not change while it is open
    uint64_t calls;       // calls on the handle so far
    uint64_t stateCall;   // the call that read `state`; NO_CALL before one did
    termios state;        // the settings as the device last reported them
    bool answerDue;       // a frame went out and nothing has been read since
    int64_t byteNs;       // one byte on the line at its set speed and framing; 0 unknown
    int64_t lastReadNs;   // when the device was last read
    int64_t pacedEndNs;   // when the last byte of the last read came, if it was read complete
                          // at the line's pace; 0 none since
    // Bytes that came in with the last read beyond what it asked for, in
    // the order they came; the next read takes them first.
    std::array<uint8_t, POSIX_AHEAD_CAPACITY> ahead;
    uint32_t aheadStart;
    uint32_t aheadEnd;
};

std::array<PosixSlot, POSIX_SLOT_COUNT> posixSlots{};

// Index 0 unused so that the port number is the index.
PlatformBindings<POSIX_PATH_MAX> boundPaths{};

// Counts the call, so that a call can tell what came just before it.
PosixSlot *slotOf(PlatformHandle handle)
{
    if (handle < 0) {
        return nullptr;
    }
    for (PosixSlot &slot : posixSlots) {
        const int fd = slot.fd.load(std::memory_order_acquire);
        if (fd >= 0 && fd == handle) {
            ++slot.calls;
            return &slot;
        }
    }
    return nullptr;
}

// Takes a free slot for an open in progress; two opens at once never take the same.
PosixSlot *takeSlot()
{
    for (PosixSlot &slot : posixSlots) {
        int expected = SLOT_FREE;
        if (slot.fd.compare_exchange_strong(expected, SLOT_OPENING, std::memory_order_acquire)) {
            return &slot;
        }
    }
    return nullptr;
}

// The binding, else RW_COMn, else the port's standard serial device; nullptr
// when RW_COMn is set but empty. That names no device: an empty value (a
// script's unset $DEV) must not fall back to the serial port that may be the
// system console.
const char *devicePath(int port, std::array<char, 16> &fallback)
{
    const std::array<char, POSIX_PATH_MAX> &bound = boundPaths[static_cast<size_t>(port)];
    if (bound[0] != '\0') {
        return bound.data();
    }
    const char variable[] = {'R', 'W', '_', 'C', 'O', 'M', static_cast<char>('0' + port), '\0'};
    const char *fromEnvironment = std::getenv(variable);
    if (fromEnvironment != nullptr) {
        return fromEnvironment[0] != '\0' ? fromEnvironment : nullptr;
    }
    const char prefix[] = "/dev/ttyS";
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        fallback[i] = prefix[i];
    }
    fallback[i++] = static_cast<char>('0' + port - 1);
    fallback[i] = '\0';
    return fallback.data();
}

// Identified by device number, since a path says nothing reliable: Unix98
// slaves (majors 136-143), the multiplexer a master is opened from (5:2), and
// the legacy masters and slaves (majors 2 and 3).
bool isPseudoTerminal(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return false;
    }
    const unsigned int majorNumber = major(status.st_rdev);
    const unsigned int minorNumber = minor(status.st_rdev);
    return (majorNumber >= 136 && majorNumber <= 143) || (majorNumber == 5 && minorNumber == 2) ||
           majorNumber == 2 || majorNumber == 3;
}

struct SpeedEntry {
    uint32_t baudRate;
    speed_t speed;
};

constexpr SpeedEntry SPEEDS[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool speedOf(uint32_t baudRate, speed_t *speed)
{
    for (const SpeedEntry &entry : SPEEDS) {
        if (entry.baudRate == baudRate) {
            *speed = entry.speed;
            return true;
        }
    }
    return false;
}

// 0 for a speed outside the table (B0, a hang-up request, among them).
uint32_t baudOf(speed_t speed)
{
    for (const SpeedEntry &entry : SPEEDS) {
        if (entry.speed == speed) {
            return entry.baudRate;
        }
    }
    return 0;
}

bool sizeFlagOf(uint8_t byteSize, tcflag_t *flag)
{
    switch (byteSize) {
    case 5: *flag = CS5; return true;
    case 6: *flag = CS6; return true;
    case 7: *flag = CS7; return true;
    case 8: *flag = CS8; return true;
    default: return false;
    }
}

uint8_t byteSizeOf(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

bool parityFlagsOf(uint8_t parity, tcflag_t *flags)
{
    switch (parity) {
    case PLAT_NOPARITY: *flags = 0; return true;
    case PLAT_ODDPARITY: *flags = PARENB | PARODD; return true;
    case PLAT_EVENPARITY: *flags = PARENB; return true;
    default: return false;
    }
}

bool stopFlagOf(uint8_t stopBits, tcflag_t *flag)
{
    switch (stopBits) {
    case PLAT_ONESTOPBIT: *flag = 0; return true;
    case PLAT_TWOSTOPBITS: *flag = CSTOPB; return true;
    default: return false;
    }
}

// Start bit, data bits, parity bit, stop bits.
int64_t byteTimeNs(const PlatformLineSettings &settings)
{
    const int64_t bits = 1 + settings.byteSize + (settings.parity != PLAT_NOPARITY ? 1 : 0) +
                         (settings.stopBits == PLAT_TWOSTOPBITS ? 2 : 1);
    return bits * NS_PER_S / settings.baudRate;
}

bool sameSettings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// Binary line: what the reader sends is what a read returns, byte for byte.
void makeRaw(termios *t)
{
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
#ifdef IUCLC
    t->c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    // Deliberately stricter than the settings kept from the device: a Linux
    // terminal starts with XON/XOFF flow control on, which would swallow the
    // bytes 0x11 and 0x13 of the reader's replies (and stall our output on a
    // stray 0x13). On this line they are ordinary data.
    t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Carrier is not part of this line: without CLOCAL reads could stall.
    t->c_cflag |= CLOCAL | CREAD;
    // The call itself waits, with poll(); the terminal never does.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
}

int64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 * NS_PER_MS + now.tv_nsec;
}

// A budget of 0 ms is no budget at all; so is one too large to reach.
int64_t deadlineAfter(int64_t start, uint64_t milliseconds)
{
    if (milliseconds == 0 ||
        milliseconds > static_cast<uint64_t>((NO_DEADLINE - start) / NS_PER_MS)) {
        return NO_DEADLINE;
    }
    return start + static_cast<int64_t>(milliseconds) * NS_PER_MS;
}

// poll() time-out in whole ms, rounded up so that a wake-up is never early.
int pollTimeoutMs(int64_t deadline, int64_t now)
{
    if (deadline == NO_DEADLINE) {
        return -1;
    }
    const int64_t remaining = (deadline - now + NS_PER_MS - 1) / NS_PER_MS;
    return remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
}

void sleepUntilNs(int64_t wakeNs)
{
    const timespec at{static_cast<time_t>(wakeNs / NS_PER_S), static_cast<long>(wakeNs % NS_PER_S)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

enum Pace { PACE_KEPT, PACE_BURST, PACE_BEHIND };

// Bytes that came since the last look against what the line can carry in
// that time, one either way: more is a burst (a pseudo-terminal), not a paced
// line; less, after a sleep, means the line fell behind. Before the first
// byte of a reply any silence is the peer's own.
Pace paceOf(ssize_t count, int64_t elapsedNs, int64_t byteNs, bool afterSleep)
{
    const int64_t carried = elapsedNs / byteNs;
    if (count > carried + 1) {
        return PACE_BURST;
    }
    return afterSleep && count + 1 < carried ? PACE_BEHIND : PACE_KEPT;
}

enum Sleep { SLEEP_NONE, SLEEP_PART, SLEEP_TO_END };

// Sleeps from `from` until `count` more bytes can have arrived, or until the
// deadline if that comes first (a part of the way); *wakeAt tells until when.
Sleep sleepUntilArrived(int64_t from, uint32_t count, int64_t byteNs, int64_t deadline,
                        int64_t *wakeAt)
{
    int64_t &wake = *wakeAt;
    wake = from + static_cast<int64_t>(count) * byteNs;
    Sleep kind = SLEEP_TO_END;
    if (wake > deadline) {
        wake = deadline;
        kind = SLEEP_PART;
    }
    if (wake <= nowNs()) {
        return SLEEP_NONE;
    }
    sleepUntilNs(wake);
    return kind;
}

// Moves up to `length` bytes read ahead into `bytes`; returns how many.
uint32_t takeAhead(PosixSlot &slot, uint8_t *bytes, uint32_t length)
{
    const uint32_t count = std::min(length, slot.aheadEnd - slot.aheadStart);
    std::copy_n(slot.ahead.begin() + slot.aheadStart, count, bytes);
    slot.aheadStart += count;
    return count;
}

void dropAhead(PosixSlot &slot)
{
    slot.aheadStart = 0;
    slot.aheadEnd = 0;
}

// One read of everything there, up to `length` bytes into `bytes` and the
// rest into the read-ahead (empty whenever the device is read). Returns
// read()'s result: the bytes taken in all, both parts counted.
ssize_t readDevice(PosixSlot &slot, uint8_t *bytes, uint32_t length)
{
    dropAhead(slot);
    iovec parts[2] = {{bytes, length}, {slot.ahead.data(), slot.ahead.size()}};
    const ssize_t count = readv(slot.fd, parts, 2);
    if (count > static_cast<ssize_t>(length)) {
        slot.aheadEnd = static_cast<uint32_t>(count - static_cast<ssize_t>(length));
    }
    return count;
}

enum WaitResult { WAIT_READY, WAIT_TIMEOUT, WAIT_HANGUP, WAIT_FAILED };

WaitResult waitFor(int fd, short events, int64_t deadline)
{
    for (;;) {
        const int64_t now = nowNs();
        if (deadline != NO_DEADLINE && now >= deadline) {
            return WAIT_TIMEOUT;
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, pollTimeoutMs(deadline, now));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WAIT_FAILED;
        }
        if (ready == 0) {
            continue;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            return WAIT_FAILED;
        }
        if ((entry.revents & (POLLERR | POLLHUP)) != 0) {
            return WAIT_HANGUP;
        }
        return WAIT_READY;
    }
}

}  // namespace

bool PLAT_BindDevice(int port, const char *path) { return PLAT_StoreBinding(boundPaths, port, path); }

PlatformHandle PLAT_SerialOpen(const char *deviceName)
{
    const int port = PLAT_PortOfName(deviceName);
    if (port == 0) {
        return PLAT_INVALID_HANDLE;
    }
    PosixSlot *slot = takeSlot();
    if (slot == nullptr) {
        return PLAT_INVALID_HANDLE;
    }
    std::array<char, 16> fallback{};
    const char *path = devicePath(port, fallback);
    if (path == nullptr) {
        return PLAT_INVALID_HANDLE;
    }
    // Non-blocking, so that opening never waits for carrier.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        slot->fd.store(SLOT_FREE, std::memory_order_release);
        return PLAT_INVALID_HANDLE;
    }
    // Exclusive use. TIOCEXCL alone does not stop root; the lock stops every
    // other open of the device through this library, in any process.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        slot->fd.store(SLOT_FREE, std::memory_order_release);
        return PLAT_INVALID_HANDLE;
    }
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        (void)ioctl(fd, TIOCEXCL);
        // Raw from the start, so that nothing the reader sends before the
        // first transfer is echoed back to it. Speed and framing wait for
        // the transfer. A device that refuses shows it at that point.
        makeRaw(&t);
        (void)tcsetattr(fd, TCSANOW, &t);
    }
    slot->timeouts = PlatformTimeouts{};
    slot->pseudoTerminal = isPseudoTerminal(fd);
    slot->calls = 0;
    slot->stateCall = NO_CALL;
    slot->answerDue = false;
    slot->byteNs = 0;
    slot->lastReadNs = 0;
    slot->pacedEndNs = 0;
    dropAhead(*slot);
    slot->fd.store(fd, std::memory_order_release);
    return fd;
}

// Linux has no sticky line-error state that stops further I/O until it is
// cleared: errors are reported per byte or dropped as the terminal settings
// say. There is nothing to clear.
bool PLAT_SerialClearErrors(PlatformHandle handle) { return slotOf(handle) != nullptr; }

// A device without modem lines (a pseudo-terminal) refuses the ioctl; the
// caller ignores the result.
bool PLAT_SerialEscape(PlatformHandle handle, PlatformEscape function)
{
    const PosixSlot *slot = slotOf(handle);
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
    return ioctl(slot->fd, request, &bits) == 0;
}

bool PLAT_SerialGetState(PlatformHandle handle, PlatformLineSettings *settings)
{
    PosixSlot *slot = slotOf(handle);
    termios t{};
    if (slot == nullptr || settings == nullptr || tcgetattr(slot->fd, &t) != 0) {
        return false;
    }
    slot->state = t;
    slot->stateCall = slot->calls;
    settings->baudRate = baudOf(cfgetospeed(&t));
    settings->byteSize = byteSizeOf(t.c_cflag);
    if ((t.c_cflag & PARENB) == 0) {
        settings->parity = PLAT_NOPARITY;
    } else {
        settings->parity = (t.c_cflag & PARODD) != 0 ? PLAT_ODDPARITY : PLAT_EVENPARITY;
    }
    settings->stopBits = (t.c_cflag & CSTOPB) != 0 ? PLAT_TWOSTOPBITS : PLAT_ONESTOPBIT;
    return true;
}

// Applies speed, data bits, parity and stop bits in raw mode; everything else
// the device holds is written back as it was. What it holds is read anew,
// unless the call just before was GetState, which has just read it (the
// serial layer reads, changes and writes the state on every transfer); and a
// state that would not change is not written again.
bool PLAT_SerialSetState(PlatformHandle handle, const PlatformLineSettings *settings)
{
    PosixSlot *slot = slotOf(handle);
    if (slot == nullptr || settings == nullptr) {
        return false;
    }
    speed_t speed = 0;
    tcflag_t sizeFlag = 0;
    tcflag_t parityFlags = 0;
    tcflag_t stopFlag = 0;
    if (!speedOf(settings->baudRate, &speed) || !sizeFlagOf(settings->byteSize, &sizeFlag) ||
        !parityFlagsOf(settings->parity, &parityFlags) ||
        !stopFlagOf(settings->stopBits, &stopFlag)) {
        return false;
    }
    termios t{};
    if (slot->stateCall != NO_CALL && slot->stateCall + 1 == slot->calls) {
        t = slot->state;
    } else if (tcgetattr(slot->fd, &t) != 0) {
        return false;
    }
    const termios held = t;
    // Linux clears PARENB on a pseudo-terminal, and tcsetattr then reports the
    // setting as not taken: there the line runs without parity. Any other
    // device that refuses a setting fails.
    if (slot->pseudoTerminal) {
        parityFlags = 0;
    }
    makeRaw(&t);
    // Mark/space parity is not offered; clearing CMSPAR keeps the parity asked for.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    t.c_cflag |= sizeFlag | parityFlags | stopFlag;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
        return false;
    }
    if (!sameSettings(t, held) && tcsetattr(slot->fd, TCSANOW, &t) != 0) {
        return false;
    }
    slot->byteNs = byteTimeNs(*settings);
    return true;
}

bool PLAT_SerialSetTimeouts(PlatformHandle handle, const PlatformTimeouts *timeouts)
{
    PosixSlot *slot = slotOf(handle);
    if (slot == nullptr || timeouts == nullptr) {
        return false;
    }
    slot->timeouts = *timeouts;
    return true;
}

bool PLAT_SerialPurge(PlatformHandle handle)
{
    PosixSlot *slot = slotOf(handle);
    if (slot == nullptr) {
        return false;
    }
    // Nothing read next goes on from what was read before.
    slot->pacedEndNs = 0;
    dropAhead(*slot);
    return tcflush(slot->fd, TCIOFLUSH) == 0;
}

// Within writeTotalTimeoutMultiplier x length + writeTotalTimeoutConstant ms
// (0 and 0: no limit). A time-out is no failure: *written tells how much went.
bool PLAT_SerialWrite(PlatformHandle handle, const uint8_t *bytes, uint32_t length,
                      uint32_t *written)
{
    PosixSlot *slot = slotOf(handle);
    if (slot == nullptr || written == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    *written = 0;
    // What is read next answers this frame; it does not go on from the last read.
    slot->pacedEndNs = 0;
    const uint64_t budgetMs =
        static_cast<uint64_t>(slot->timeouts.writeTotalTimeoutMultiplier) * length +
        slot->timeouts.writeTotalTimeoutConstant;
    const int64_t deadline = deadlineAfter(nowNs(), budgetMs);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t count = write(slot->fd, bytes + done, length - done);
        if (count > 0) {
            done += static_cast<uint32_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            *written = done;
            return count == 0;
        }
        const WaitResult waited = waitFor(slot->fd, POLLOUT, deadline);
        if (waited == WAIT_TIMEOUT) {
            break;
        }
        if (waited != WAIT_READY) {
            *written = done;
            return false;
        }
    }
    slot->answerDue = done > 0;
    *written = done;
    return true;
}

// Returns when all bytes arrived, when readTotalTimeoutMultiplier x length +
// readTotalTimeoutConstant ms have passed since the call began, or when after
// the first byte more than readIntervalTimeout ms pass without a byte (each
// budget 0: not used). An interval of MAXDWORD with no total budget returns
// at once with what is there. Bytes an earlier read took in beyond its
// length count as there when the call begins.
//
// A reply at the line's pace would wake poll() for every byte. While the
// bytes keep that pace, the read sleeps instead until all but the last of the
// bytes it still needs can have arrived, and meets the last with poll(), so
// that it ends as that byte comes (the first read after a write sleeps to its
// end, see below). A sleep never runs past the interval deadline (counted
// from the last byte seen, or from the start of a read that goes on from the
// one before) nor past the total deadline: a line that falls silent ends the
// read when it would have anyway. A line found on waking to have fallen
// behind is taken to have stopped once it had carried what came. From then
// on, and for bytes that come faster than the line can carry them, the read
// waits for every arrival.
bool PLAT_SerialRead(PlatformHandle handle, uint8_t *bytes, uint32_t length, uint32_t *received)
{
    PosixSlot *slot = slotOf(handle);
    if (slot == nullptr || received == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    *received = 0;
    const PlatformTimeouts &timeouts = slot->timeouts;
    const bool returnAtOnce = timeouts.readIntervalTimeout == POSIX_MAXDWORD &&
                              timeouts.readTotalTimeoutMultiplier == 0 &&
                              timeouts.readTotalTimeoutConstant == 0;
    const uint64_t totalMs = static_cast<uint64_t>(timeouts.readTotalTimeoutMultiplier) * length +
                             timeouts.readTotalTimeoutConstant;
    const int64_t start = nowNs();
    const int64_t totalDeadline = deadlineAfter(start, totalMs);
    const int64_t intervalFromStart =
        std::min(deadlineAfter(start, timeouts.readIntervalTimeout), totalDeadline);
    int64_t deadline = totalDeadline;
    bool paced = slot->byteNs > 0 && !returnAtOnce;
    Sleep slept = SLEEP_NONE;
    int64_t sleptUntil = 0;
    // The answer to a frame just written cannot be there yet: wait for it
    // before looking (poll() returns at once if it is). Such a read takes the
    // head of the answer, and the rest is read behind it: it sleeps until all
    // its bytes can have come, and the read behind it counts from when they
    // could, so that only that read's end is met as the bytes come.
    const bool head = slot->answerDue;
    bool waitFirst = head && !returnAtOnce;
    slot->answerDue = false;
    bool hungUp = false;
    const int64_t pacedEnd = slot->pacedEndNs;
    slot->pacedEndNs = 0;
    uint32_t done = takeAhead(*slot, bytes, length);
    int64_t lastByteNs = 0;  // when the last byte read came, as near as is known
    if (done > 0) {
        waitFirst = false;
        // Taken in with a read that kept the line's pace, or else in a burst.
        paced = paced && pacedEnd != 0;
        lastByteNs = paced ? pacedEnd : slot->lastReadNs;
        if (timeouts.readIntervalTimeout != 0) {
            deadline = intervalFromStart;
        }
    }
    // Straight after a read that ended at the line's pace, the bytes asked
    // for now are on their way behind it (a frame's body behind its
    // prologue), and that read took in all there was: sleep at once until
    // all but the last can have come.
    if (paced && done < length && pacedEnd != 0 && start - pacedEnd < slot->byteNs) {
        slept = sleepUntilArrived(pacedEnd, length - done - 1, slot->byteNs, intervalFromStart,
                                  &sleptUntil);
        waitFirst = slept == SLEEP_NONE;
    }
    while (done < length) {
        if (waitFirst) {
            waitFirst = false;
            const WaitResult waited = waitFor(slot->fd, POLLIN, deadline);
            if (waited == WAIT_TIMEOUT) {
                break;
            }
            if (waited == WAIT_FAILED) {
                *received = done;
                return false;
            }
            // Take what is still readable before calling it a failure.
            hungUp = waited == WAIT_HANGUP;
            // Woken by an arrival: at the line's pace that is one byte, and
            // the read below should find at most one more.
            slot->lastReadNs = nowNs() - slot->byteNs;
        }
        // Everything that is there, in one call.
        const ssize_t count = readDevice(*slot, bytes + done, length - done);
        const int64_t now = nowNs();
        const int64_t lastLook = slot->lastReadNs;
        slot->lastReadNs = now;
        if (count > 0) {
            done += std::min(static_cast<uint32_t>(count), length - done);
            // A sleep to the end ends after the bytes have come.
            lastByteNs = slept == SLEEP_TO_END && sleptUntil < now ? sleptUntil : now;
            int64_t seen = now;
            if (paced) {
                const Pace pace = paceOf(count, now - lastLook, slot->byteNs, slept != SLEEP_NONE);
                paced = pace == PACE_KEPT;
                if (pace == PACE_BEHIND) {
                    seen = lastLook + count * slot->byteNs;
                }
            }
            if (timeouts.readIntervalTimeout != 0) {
                const int64_t intervalDeadline = deadlineAfter(seen, timeouts.readIntervalTimeout);
                deadline = intervalDeadline < totalDeadline ? intervalDeadline : totalDeadline;
            }
            hungUp = false;
            // After a sleep to the end, what is missing was due: meet it as it comes.
            const bool due = slept == SLEEP_TO_END;
            slept = paced && done < length && !due
                        ? sleepUntilArrived(now, length - done - (head ? 0 : 1), slot->byteNs,
                                            deadline, &sleptUntil)
                        : SLEEP_NONE;
            waitFirst = paced && done < length && slept == SLEEP_NONE;
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A hang-up (a closed pseudo-terminal master, an unplugged adapter)
        // shows as end of data or EIO; once drained, the read has failed.
        if (hungUp || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            *received = done;
            return false;
        }
        if (returnAtOnce) {
            break;
        }
        // Nothing after a sleep: the line has stopped keeping its pace.
        paced = paced && slept == SLEEP_NONE;
        slept = SLEEP_NONE;
        waitFirst = true;
    }
    if (paced && done == length && length > 0) {
        slot->pacedEndNs = lastByteNs;
    }
    *received = done;
    return true;
}

bool PLAT_SerialClose(PlatformHandle handle)
{
    PosixSlot *slot = slotOf(handle);
    if (slot == nullptr) {
        return false;
    }
    const int fd = slot->fd;
    dropAhead(*slot);
    slot->fd.store(SLOT_FREE, std::memory_order_release);
    // Leave the device open to others as it was before.
    (void)ioctl(fd, TIOCNXCL);
    (void)flock(fd, LOCK_UN);
    return close(fd) == 0;
}

void PLAT_SleepMs(uint32_t milliseconds)
{
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * NS_PER_MS};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int64_t PLAT_WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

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

int64_t PLAT_MonotonicMs() { return nowNs() / NS_PER_MS; }
