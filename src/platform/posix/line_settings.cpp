// SPDX-License-Identifier: BSD-3-Clause
// Line settings on Linux: speed, data bits, parity and stop bits mapped onto
// termios, in raw mode, with every other setting kept as the device holds it.
#include <algorithm>
#include <iterator>

#include <termios.h>

#include "platform/posix/posix.h"
#include "platform/posix/tty.h"

namespace {

constexpr int64_t NS_PER_S = 1000 * RP_NS_PER_MS;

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

}  // namespace

// Applies speed, data bits, parity and stop bits in raw mode; everything else
// the device holds is written back as it was, and a state that would not
// change is not written again (the serial layer applies the settings on
// every transfer). Then the time-outs, which the read and the write keep.
bool PLAT_SerialConfigure(PlatformHandle handle, const PlatformLineSettings *settings,
                          const PlatformTimeouts *timeouts)
{
    PosixSlot *slot = POSIX_SlotOf(handle);
    if (slot == nullptr || settings == nullptr || timeouts == nullptr) {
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
    const int fd = static_cast<int>(handle);
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    const termios held = t;
    // Linux clears PARENB on a pseudo-terminal, and tcsetattr then reports the
    // setting as not taken: there the line runs without parity. Any other
    // device that refuses a setting fails.
    if (slot->pseudoTerminal) {
        parityFlags = 0;
    }
    POSIX_MakeRaw(&t);
    // Mark/space parity is not offered; clearing CMSPAR keeps the parity asked for.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    t.c_cflag |= sizeFlag | parityFlags | stopFlag;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
        return false;
    }
    if (!sameSettings(t, held) && tcsetattr(fd, TCSANOW, &t) != 0) {
        return false;
    }
    slot->byteNs = byteTimeNs(*settings);
    slot->timeouts = *timeouts;
    return true;
}
