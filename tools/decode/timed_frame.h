// SPDX-License-Identifier: BSD-3-Clause
// One frame of a line as it was seen: which side sent it, when its first and
// last byte came, its bytes, and whether it was a whole block. The relays
// cut them, the capture writes and reads them, the replay plays them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace decode {

// Bytes of a frame that --redact replaced: from the first, so many.
struct ByteSpan {
    size_t from = 0;
    size_t length = 0;
    bool operator==(const ByteSpan &) const = default;
};

struct TimedFrame {
    int64_t n = 0;          // its number in a capture, from 1; 0 while not numbered
    bool fromHost = true;
    int64_t startUs = 0;    // arrival of the first byte, on the relay's clock
    int64_t endUs = 0;      // arrival of the last byte
    std::vector<uint8_t> bytes;
    bool complete = true;   // false: cut short by silence, or by the line going away
    std::vector<ByteSpan> redacted;   // replaced by a marker (secrets), the LRC made anew
};

}  // namespace decode
