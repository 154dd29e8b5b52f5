// SPDX-License-Identifier: BSD-3-Clause
#include "emulator_peer.h"

#include <algorithm>

namespace sim {

EmulatorPeer::EmulatorPeer(emu::Config config) : model_(std::move(config)) {}

void EmulatorPeer::onFrame(int port, const Bytes &frame)
{
    for (const emu::ReaderAnswer &out : model_.onBlock(frame, nowMs())) {
        // The line keeps whole milliseconds: a paced byte (about 1.15 ms) becomes 1 ms.
        const int64_t gapMs = out.byteUs > 0 ? std::max<int64_t>(1, (out.byteUs + 500) / 1000) : 0;
        queue(port, out.bytes, out.delayMs, gapMs);
    }
}

std::string EmulatorPeer::traceText() const
{
    std::string text;
    for (const emu::TraceEntry &e : model_.trace()) {
        text += emu::toText(e) + "\n";
    }
    return text;
}

}  // namespace sim
