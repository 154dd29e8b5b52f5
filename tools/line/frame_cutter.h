// SPDX-License-Identifier: BSD-3-Clause
// Cuts the bytes of one direction of a line into T=1 blocks (NAD PCB LEN INF
// LRC) by their LEN, with the time of their first and last byte. Silence of
// more than the gap inside a block ends it cut short, so that garbage or a
// lost byte never holds up the blocks after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/timed_frame.h"

namespace line {

// Silence inside a frame that ends it, for every tool that cuts a line: the
// library's interval time-out, so that a frame is cut where the library
// itself stops reading a reply (a byte takes 1.1 ms at 9600 bit/s).
inline constexpr int64_t kFrameGapMs = 100;

class FrameCutter {
public:
    FrameCutter(bool fromHost, int64_t gapMs) : fromHost_(fromHost), gapUs_(gapMs * 1000) {}

    // Bytes that arrived at nowUs; the frames they complete (after one that
    // the silence before them cut short) are added to `out`.
    void feed(const uint8_t *data, size_t size, int64_t nowUs, std::vector<decode::TimedFrame> &out);
    // The frame in progress, when no byte came for the gap.
    void expire(int64_t nowUs, std::vector<decode::TimedFrame> &out);
    // What has come of a frame, when the line goes away or the relay stops.
    void cut(std::vector<decode::TimedFrame> &out);
    // When the frame in progress expires; -1 when none is.
    int64_t deadlineUs() const { return partial_.empty() ? -1 : lastUs_ + gapUs_ + 1; }
    size_t pending() const { return partial_.size(); }

private:
    void emit(bool complete, std::vector<decode::TimedFrame> &out);

    bool fromHost_;
    int64_t gapUs_;
    std::vector<uint8_t> partial_;
    int64_t startUs_ = 0;
    int64_t lastUs_ = 0;
};

}  // namespace line
