// SPDX-License-Identifier: BSD-3-Clause
// A reader's real serial device, opened as the library opens it, for the
// tools that stand between the library and the reader.
#pragma once

#include <string>

namespace line {

// By device number, as the library's backend tells one: a path says nothing
// reliable.
bool isPseudoTerminal(int fd);
bool isPseudoTerminal(const std::string &path);

// Exclusive use, a raw line at 9600 bit/s, 8 data bits, even parity, one stop
// bit, DTR and RTS raised; non-blocking. A pseudo-terminal (an emulated
// reader standing in for the device) cannot hold parity and runs without it;
// *pseudoTerminal, when given, tells which it was. Returns the descriptor, or
// -1 with the reason in `error`.
int openReaderDevice(const std::string &path, std::string &error, bool *pseudoTerminal = nullptr);

}  // namespace line
