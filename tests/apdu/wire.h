// SPDX-License-Identifier: BSD-3-Clause
// The reader's and the card's side of the line, as the APDU tests script it:
// a message the library sends and the reply it gets become the T=1 blocks on
// the wire, with chaining both ways and the sequence bits of each addressee.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "peer.h"
#include "wire_vocabulary.h"

namespace apdu_test {

using namespace wire;
using sim::operator+;
using Script = std::vector<sim::Step>;

Script operator+(Script a, const Script &b);
// Scripts in order. Each part moves the sequence bits on, so the parts must be
// built left to right, which a braced list guarantees and `a() + b()` does not.
Script join(std::initializer_list<Script> parts);

// One addressee: the NADs both ways and the N(S) each end puts in its next
// I-block.
struct Addressee {
    uint8_t nadOut;
    uint8_t nadIn;
    int lib = 0;
    int peer = 0;
};

class Wire {
public:
    Addressee reader{NAD_TO_READER, NAD_FROM_READER};
    Addressee card{NAD_CARD, NAD_CARD};
    size_t readerIfs = 254;
    size_t cardIfsc = 32;
    size_t peerChunk = 254;  // how the far end cuts a long reply

    // The library's message cut at ifs, then the reply chained at peerChunk.
    // A reply block that passes capacity is refused: the library then
    // resynchronises that addressee instead of going on.
    Script message(Addressee &to, size_t ifs, const Bytes &msg, const Bytes &reply,
                   size_t capacity = SIZE_MAX);

    // D0 23 carrying tpdu; the reader answers with its four-byte head (status
    // bytes 00 status) and the card's bytes.
    Script t0(const Bytes &tpdu, const Bytes &cardBytes, uint8_t status = 0x00);
    // The same with the reader's whole reply given.
    Script t0Raw(const Bytes &tpdu, const Bytes &replyInf, size_t capacity = SIZE_MAX);

    // An APDU to a T=1 card and the card's answer.
    Script apdu(const Bytes &command, const Bytes &reply) { return message(card, cardIfsc, command, reply); }
};

// Distinct data bytes standing for "n x xx" in a reply.
Bytes xx(size_t n, uint8_t seed);

// A caller's reply buffer of 8192 bytes with a guard region behind it.
struct GuardedReply {
    static constexpr size_t SIZE = 8192;
    static constexpr size_t GUARD = 256;
    static constexpr uint8_t FILL = 0xA5;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(SIZE + GUARD, FILL);

    uint8_t *data() { return bytes.data(); }
    bool guardIntact() const;
    Bytes first(size_t n) const { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }
};

}  // namespace apdu_test
