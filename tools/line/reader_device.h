// SPDX-License-Identifier: BSD-3-Clause
// A reader's real serial device, opened as the library opens it, for the
// tools that stand between the library and the reader.
#pragma once

#include <cstdint>
#include <string>

namespace line {

// By device number, as the library's backend tells one: a path says nothing
// reliable.
bool isPseudoTerminal(int fd);
bool isPseudoTerminal(const std::string &path);

// The one owner of the reader devices the tools open. It opens a device as
// the library does and remembers what it found there: the line settings
// (flags, speeds, control characters) and whether the device was in
// exclusive use. closeReaderDevice gives them back; giveBackEveryDevice does
// it on the way out of a signal.

// Exclusive use, a raw line at 9600 bit/s, 8 data bits, even parity, one stop
// bit, DTR and RTS raised; non-blocking. A pseudo-terminal (an emulated
// reader standing in for the device) cannot hold parity and runs without it;
// *pseudoTerminal, when given, tells which it was. Returns the descriptor, or
// -1 with the reason in `error`.
int openReaderDevice(const std::string &path, std::string &error, bool *pseudoTerminal = nullptr);

// Gives the device back as openReaderDevice found it and closes it. Any other
// descriptor is only closed.
void closeReaderDevice(int fd);

// A device that another part of this process opens (the library, which
// gives its own back at its closing): what it holds now, read through an open
// of its own that is closed at once, so that giveBackEveryDevice can give it
// back on whatever descriptor of this process then holds it. False when it
// cannot be read (then nothing is given back).
bool rememberDevice(const std::string &path);

// Every device remembered or held is given its settings and its exclusive-use
// flag back, through the descriptor this process has on it; nothing is
// closed. Safe in a signal handler and while another thread is inside a call
// on the device: it allocates nothing and takes no lock.
void giveBackEveryDevice();

// A descriptor this process holds open on the character device at path, or
// -1 (looked up in /proc/self/fd).
int descriptorOn(const std::string &path);

// The line settings a device holds, read back; read is false when they
// cannot be (no descriptor, no tty).
struct LineSettings {
    bool read = false;
    uint32_t baud = 0;   // 0: a speed not in the list
    int dataBits = 0;
    std::string parity;   // "none", "odd", "even"
    int stopBits = 0;
};
LineSettings lineSettings(int fd);

}  // namespace line
