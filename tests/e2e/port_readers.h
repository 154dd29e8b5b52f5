// SPDX-License-Identifier: BSD-3-Clause
// Emulated readers on the library's ports, found through RW_COMn as a user's
// configuration names them.
#pragma once

#include <memory>

#include "emulator/pty_emulator.h"

namespace e2e {

// RW_COM1 to RW_COM4 unset: only the readers a test starts are found.
void forgetPortDevices();

// A reader, started, whose pseudo-terminal RW_COMn names. Start it before any
// thread calls the library: the library reads the environment when it opens
// a port.
std::unique_ptr<emu::PtyEmulator> startReaderOnPort(int port, emu::Config config = {},
                                                    emu::PtyOptions options = {});

}  // namespace e2e
