// SPDX-License-Identifier: BSD-3-Clause
#include "emulate.h"

#include <stdexcept>

#include "emulator/pty_emulator.h"

namespace rwtool {

// Wraps the pseudo-terminal emulator for rwtool: the constructor only configures it, start
// launches it and learns its device path, and the destructor stops it.
EmulatedReader::EmulatedReader(bool t0Card, bool paced)
{
    emu::Config config;
    config.pace = paced;
    config.card = t0Card ? emu::CardType::T0 : emu::CardType::T1;
    emulator_ = std::make_unique<emu::PtyEmulator>(config);
}

EmulatedReader::~EmulatedReader() { emulator_->stop(); }

bool EmulatedReader::start()
{
    try {
        emulator_->start();
    } catch (const std::exception &) {
        return false;
    }
    // The path is known only once the emulator runs, so devicePath is empty until start succeeds.
    path_ = emulator_->slavePath();
    return true;
}

const std::string &EmulatedReader::devicePath() const { return path_; }

std::vector<emu::TraceEntry> EmulatedReader::trace() const { return emulator_->trace(); }

}  // namespace rwtool
