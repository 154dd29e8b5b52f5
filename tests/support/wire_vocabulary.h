// SPDX-License-Identifier: BSD-3-Clause
// The line as every test spells it: node addresses, protocol control bytes
// and whole T=1 blocks. Written out here rather than taken from the library,
// so that a test compares the library with the protocol and not with itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

// NAD: destination node in the high nibble, source in the low one. The host
// is node 2, the reader node 1, the card node 0.
inline constexpr uint8_t NAD_TO_READER = 0x12;
inline constexpr uint8_t NAD_FROM_READER = 0x21;
inline constexpr uint8_t NAD_CARD = 0x00;

// I-block PCBs: N(S) is bit 6, M (more blocks follow) bit 5.
inline constexpr uint8_t I_NS0 = 0x00;
inline constexpr uint8_t I_NS1 = 0x40;
inline constexpr uint8_t I_MORE_NS0 = 0x20;
inline constexpr uint8_t I_MORE_NS1 = 0x60;

// R-block PCBs: N(R) is bit 4, the error code bits 0 and 1 (1: EDC or
// parity, 2: other).
inline constexpr uint8_t R_NR0 = 0x80;
inline constexpr uint8_t R_NR1 = 0x90;
inline constexpr uint8_t R_EDC_ERROR_NR0 = 0x81;
inline constexpr uint8_t R_EDC_ERROR_NR1 = 0x91;
inline constexpr uint8_t R_OTHER_ERROR_NR0 = 0x82;
inline constexpr uint8_t R_OTHER_ERROR_NR1 = 0x92;

// S-block PCBs.
inline constexpr uint8_t S_RESYNCH_REQUEST = 0xC0;
inline constexpr uint8_t S_IFS_REQUEST = 0xC1;
inline constexpr uint8_t S_ABORT_REQUEST = 0xC2;
inline constexpr uint8_t S_WTX_REQUEST = 0xC3;
inline constexpr uint8_t S_RESYNCH_RESPONSE = 0xE0;
inline constexpr uint8_t S_IFS_RESPONSE = 0xE1;
inline constexpr uint8_t S_ABORT_RESPONSE = 0xE2;
inline constexpr uint8_t S_WTX_RESPONSE = 0xE3;

// The PCB of an I-block with sequence bit ns, and of an R-block naming nr
// with an error code.
constexpr uint8_t pcbI(int ns, bool more = false)
{
    return static_cast<uint8_t>((ns & 1) << 6 | (more ? 0x20 : 0x00));
}
constexpr uint8_t pcbR(int nr, int error = 0) { return static_cast<uint8_t>(0x80 | (nr & 1) << 4 | (error & 3)); }

constexpr bool isI(uint8_t pcb) { return (pcb & 0x80) == 0; }
constexpr bool isR(uint8_t pcb) { return (pcb & 0xC0) == 0x80; }
constexpr bool isS(uint8_t pcb) { return (pcb & 0xC0) == 0xC0; }
constexpr bool hasMore(uint8_t pcb) { return isI(pcb) && (pcb & 0x20) != 0; }

// A T=1 block with its LRC. Filled by index: GCC 12 warns falsely about
// inserting into a small vector, and this header is compiled everywhere.
inline Bytes block(uint8_t nad, uint8_t pcb, const Bytes &inf = {})
{
    Bytes b(inf.size() + 4);
    b[0] = nad;
    b[1] = pcb;
    b[2] = static_cast<uint8_t>(inf.size());
    std::copy(inf.begin(), inf.end(), b.begin() + 3);
    uint8_t lrc = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        lrc ^= b[i];
    }
    b.back() = lrc;
    return b;
}

// The same block with its last (LRC) byte flipped.
inline Bytes damaged(Bytes frame)
{
    if (!frame.empty()) {
        frame.back() ^= 0xFF;
    }
    return frame;
}

// The first n bytes only.
inline Bytes truncated(Bytes frame, size_t n)
{
    frame.resize(std::min(n, frame.size()));
    return frame;
}

// The bytes of a text, as a reader's identification or a card's name.
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// a, then b.
inline Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The INF of a whole block.
inline Bytes infOf(const Bytes &frame)
{
    return frame.size() < 4 ? Bytes{} : Bytes(frame.begin() + 3, frame.end() - 1);
}

// At least a prologue and an LRC, and the LRC matches.
inline bool lrcOk(const Bytes &frame)
{
    uint8_t x = 0;
    for (uint8_t v : frame) {
        x ^= v;
    }
    return frame.size() >= 4 && x == 0;
}

}  // namespace wire
