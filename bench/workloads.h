// SPDX-License-Identifier: BSD-3-Clause
// What the benchmarks run: APDUs of 5 to 8192 bytes on a T=1 card with IFSC
// 32 and 254, READ BINARY of 256 bytes on both cards (on the T=0 card fetched
// with GET RESPONSE), and the standard session of rwtool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/reader_model.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

enum class Kind { Apdu, Session };

struct Workload {
    std::string group;     // e.g. "T=1 IFSC 32"
    std::string label;     // e.g. "261"
    Kind kind = Kind::Apdu;
    size_t apduBytes = 0;  // length of the measured command APDU (0 for a session)
    emu::Config config;    // the emulated reader and its card
    std::vector<Bytes> setup;  // APDUs sent once before the measured one
    Bytes apdu;
    size_t replyBytes = 0;     // the reply expected, with SW1 SW2
    uint16_t sw = 0x9000;
    int getResponses = 0;      // GET RESPONSE commands on the line per APDU
    int paced = 3;             // repetitions, paced
    int unpaced = 50;          // repetitions, unpaced
};

// The full set, or the short one for CI.
std::vector<Workload> workloads(bool quick);

// The standard session's APDUs (those of rwtool session).
const std::vector<Bytes> &sessionApdus();

// A command APDU of n bytes (5 to 8192) and the reply the card gives it.
Bytes commandOfSize(size_t n, size_t *replyBytes, uint16_t *sw);

}  // namespace bench
