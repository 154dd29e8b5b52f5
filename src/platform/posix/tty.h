// SPDX-License-Identifier: BSD-3-Clause
// Two rules of a terminal, in one place for the backend and for the tools
// that open a reader's device themselves: what a raw line is, and how a
// pseudo-terminal is told from a serial device.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

// Binary line: what the reader sends is what a read returns, byte for byte.
// Speed and framing are left as they are.
inline void POSIX_MakeRaw(termios *t)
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

// Identified by device number, since a path says nothing reliable: Unix98
// slaves (majors 136-143), the multiplexer a master is opened from (5:2), and
// the legacy masters and slaves (majors 2 and 3).
inline bool POSIX_IsPseudoTerminal(const struct stat &status)
{
    if (!S_ISCHR(status.st_mode)) {
        return false;
    }
    const unsigned int majorNumber = major(status.st_rdev);
    const unsigned int minorNumber = minor(status.st_rdev);
    return (majorNumber >= 136 && majorNumber <= 143) || (majorNumber == 5 && minorNumber == 2) ||
           majorNumber == 2 || majorNumber == 3;
}
