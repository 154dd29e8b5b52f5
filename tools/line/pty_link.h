// SPDX-License-Identifier: BSD-3-Clause
// Pseudo-terminals and the links that name them, for every tool that offers a
// serial device of its own: the emulator and the sniffer.
#pragma once

#include <termios.h>

#include <string>

namespace line {

// The master is non-blocking; the slave is set to a raw line at 9600 bit/s
// and stays open when asked for (so that the terminal never hangs up between
// the opens of whoever uses it), else it is closed again.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

// Throws std::runtime_error; nothing stays open then.
Pty openPty(bool keepSlave);
void closePty(Pty &pty);

// A binary line in t: no echo, no translation, no signals, no software flow
// control (0x11 and 0x13 are data), 8 data bits, even parity when asked
// for, one stop bit, receiver on, no wait for carrier, 9600 bit/s; reads
// return what has come (VMIN 0, VTIME 0). What else t holds stays. The one
// raw setting of the tools: the reader's device and the pseudo-terminals.
void setRawLine(termios &t, bool evenParity);

// The same on fd, without parity (a pseudo-terminal cannot hold it). Throws.
void makeRawLine(int fd);

// Makes `path` a symlink to `target`. A path that exists refuses, except,
// when takeOverLeftBehind is set, a link that an earlier run of a program of
// the same name made this way and left behind: such links carry the PID of
// their maker in their own time stamp, and are taken over once it is gone.
// Throws.
void makeLink(const std::string &path, const std::string &target, bool takeOverLeftBehind);

// Removes `path` only while it still points at `target`: someone may have
// replaced it meanwhile.
void removeLink(const std::string &path, const std::string &target);

}  // namespace line
