// SPDX-License-Identifier: BSD-3-Clause
// The parts of a relay between a program and a reader that every tool
// standing on the line needs: each direction cut into frames with the time
// each began and ended, and bytes written on to a non-blocking descriptor
// without waiting for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "line/frame_assembler.h"

namespace line {

struct TimedFrame {
    bool fromHost = true;
    int64_t startUs = 0;   // arrival of the first byte, on the caller's clock
    int64_t endUs = 0;     // arrival of the last byte
    std::vector<uint8_t> bytes;
    bool complete = true;  // false: cut short by silence, or by the line going away
};

// One direction of the line cut into frames by their NAD PCB LEN. Times are
// in microseconds on a clock of the caller's.
class FrameCutter {
public:
    FrameCutter(bool fromHost, int64_t gapMs) : fromHost_(fromHost), gapMs_(gapMs), assembler_(gapMs) {}

    // Bytes that arrived at nowUs; the frames they complete (after one that
    // the silence before them cut short) are added to `out`.
    void feed(const uint8_t *data, size_t size, int64_t nowUs, std::vector<TimedFrame> &out);
    // The frame in progress, when no byte came for the gap.
    void expire(int64_t nowUs, std::vector<TimedFrame> &out);
    // What has come of a frame, when the line goes away or the relay stops.
    void cut(std::vector<TimedFrame> &out);
    // When the frame in progress expires; -1 when none is.
    int64_t deadlineUs() const { return assembler_.deadline() < 0 ? -1 : assembler_.deadline() * 1000; }

private:
    TimedFrame piece(std::vector<uint8_t> bytes, bool complete) const;

    bool fromHost_;
    int64_t gapMs_;
    FrameAssembler assembler_;
    int64_t startUs_ = 0;
    int64_t lastUs_ = 0;
};

// Bytes waiting for room on a non-blocking descriptor; normally none, since
// each is written the moment it is read. The owner polls for POLLOUT while
// any wait, and flushes then.
class Outbox {
public:
    // False when the descriptor is gone (what waited is dropped then).
    bool send(int fd, const uint8_t *data, size_t size);
    bool flush(int fd);
    bool empty() const { return bytes_.empty(); }
    void clear() { bytes_.clear(); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace line
