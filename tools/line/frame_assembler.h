// SPDX-License-Identifier: BSD-3-Clause
// Cuts the byte stream from the host into blocks: three prologue bytes
// (NAD PCB LEN), then LEN + 1 more. A gap of silence longer than gapMs in the
// middle of a block ends it: what has arrived so far is handed out as an
// incomplete block, so that the reader can answer it as a damaged one and the
// next byte starts a fresh block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace line {

class FrameAssembler {
public:
    using Bytes = std::vector<uint8_t>;
    struct Frame {
        Bytes bytes;
        bool complete;   // false: cut short by a gap
    };

    explicit FrameAssembler(int64_t gapMs = 50) : gapMs_(gapMs) {}

    // Bytes that arrived at nowMs; returns the blocks they complete (and an
    // incomplete one when the gap before them was too long).
    std::vector<Frame> feed(const uint8_t *data, size_t size, int64_t nowMs);
    std::vector<Frame> feed(const Bytes &data, int64_t nowMs) { return feed(data.data(), data.size(), nowMs); }

    // When no byte came for gapMs after a partial block: that block, cut short.
    std::vector<Frame> expire(int64_t nowMs);

    // Time at which a partial block expires; -1 when nothing is pending.
    int64_t deadline() const { return partial_.empty() ? -1 : lastByteMs_ + gapMs_ + 1; }
    size_t pending() const { return partial_.size(); }
    void reset() { partial_.clear(); }

private:
    Bytes partial_;
    int64_t lastByteMs_ = 0;
    int64_t gapMs_;
};

}  // namespace line
