// SPDX-License-Identifier: BSD-3-Clause
// The built-in emulated reader of rwtool: the reader model on a
// pseudo-terminal, answering on a background thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/reader_model.h"

namespace emu {
class PtyEmulator;
}

namespace rwtool {

class EmulatedReader {
public:
    EmulatedReader(bool t0Card, bool paced);
    ~EmulatedReader();
    bool start();
    const std::string &devicePath() const;
    std::vector<emu::TraceEntry> trace() const;

private:
    std::unique_ptr<emu::PtyEmulator> emulator_;
    std::string path_;
};

}  // namespace rwtool
