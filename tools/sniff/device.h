// The reader's serial device, opened as the library opens it.
#pragma once

#include <string>

namespace sniff {

// Exclusive use, a raw line at 9600 bit/s, 8 data bits, even parity, one stop
// bit, DTR and RTS raised; non-blocking. A pseudo-terminal (an emulated
// reader standing in for the device) cannot hold parity and runs without it.
// Returns the descriptor, or -1 with the reason in `error`.
int openReaderDevice(const std::string &path, std::string &error);

}  // namespace sniff
