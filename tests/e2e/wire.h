// SPDX-License-Identifier: BSD-3-Clause
// Reading the emulator's trace: the blocks that crossed the line, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/reader_model.h"
#include "wire_vocabulary.h"

namespace e2e {

using namespace wire;

struct Block {
    bool fromHost = false;
    int64_t atMs = 0;
    uint8_t nad = 0;
    uint8_t pcb = 0;
    Bytes inf;
    std::string text;

    bool isI() const { return wire::isI(pcb); }
    bool isR() const { return wire::isR(pcb); }
    bool isS() const { return wire::isS(pcb); }
    bool more() const { return hasMore(pcb); }
};

// Every whole block of the trace (fragments are left out).
std::vector<Block> blocksOf(const std::vector<emu::TraceEntry> &trace);

// The host's I-blocks to one addressee, each chain joined into one message.
std::vector<Bytes> hostMessages(const std::vector<Block> &blocks, uint8_t nad);

// The reader commands the host sent (messages to the reader that begin with D0).
std::vector<Bytes> readerCommands(const std::vector<Block> &blocks);

// The TPDUs the host sent inside D0 23 (without the D0 23).
std::vector<Bytes> t0Tpdus(const std::vector<Block> &blocks);

// "00 A4 04 00" and "00A40400" both give the four bytes.
Bytes hex(const std::string &text);
Bytes concat(Bytes a, const Bytes &b);
std::string show(const Bytes &bytes);
std::string show(const std::vector<Block> &blocks);

}  // namespace e2e
