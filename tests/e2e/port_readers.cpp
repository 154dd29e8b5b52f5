// SPDX-License-Identifier: BSD-3-Clause
#include "port_readers.h"

#include <cstdlib>
#include <string>

namespace e2e {
namespace {

std::string variable(int port) { return "RW_COM" + std::to_string(port); }

}  // namespace

// Clears RW_COM1 to RW_COM4 from the process environment; unsetting an absent one is harmless.
void forgetPortDevices()
{
    for (int port = 1; port <= 4; ++port) {
        unsetenv(variable(port).c_str());
    }
}

std::unique_ptr<emu::PtyEmulator> startReaderOnPort(int port, emu::Config config, emu::PtyOptions options)
{
    auto reader = std::make_unique<emu::PtyEmulator>(std::move(config), std::move(options));
    reader->start();
    // Port 2 sets RW_COM2, replacing any earlier value. The caller owns the reader, while the
    // variable lasts until overwritten or unset.
    setenv(variable(port).c_str(), reader->slavePath().c_str(), 1);
    return reader;
}

}  // namespace e2e
