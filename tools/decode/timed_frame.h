// SPDX-License-Identifier: BSD-3-Clause
// One frame of a line as it was seen: which side sent it, when its first and
// last byte came, its bytes, and whether it was a whole block. The relays
// cut them, the capture writes and reads them, the replay plays them.
#pragma once

#include <cstdint>
#include <vector>

namespace decode {

struct TimedFrame {
    int64_t n = 0;          // its number in a capture, from 1; 0 while not numbered
    bool fromHost = true;
    int64_t startUs = 0;    // arrival of the first byte, on the relay's clock
    int64_t endUs = 0;      // arrival of the last byte
    std::vector<uint8_t> bytes;
    bool complete = true;   // false: cut short by silence, or by the line going away
};

}  // namespace decode
