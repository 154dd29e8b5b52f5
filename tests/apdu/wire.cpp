// SPDX-License-Identifier: BSD-3-Clause
#include "wire.h"

#include <algorithm>

namespace apdu_test {

// Turns a message and its reply into the host blocks the tests expect, each paired with the peer's
// answer. The T=0 helpers wrap a TPDU as a reader command and pass it to `message`, which chains
// both directions and advances the addressee's sequence bits. Those bits carry over between calls,
// so scripts must be built in playing order.
Script operator+(Script a, const Script &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Script join(std::initializer_list<Script> parts)
{
    Script all;
    for (const Script &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

namespace {

Bytes slice(const Bytes &bytes, size_t offset, size_t count)
{
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + count));
}

}  // namespace

Script Wire::message(Addressee &to, size_t ifs, const Bytes &msg, const Bytes &reply, size_t capacity)
{
    Script script;
    size_t offset = 0;
    // Each chained block is acknowledged with an R-block asking for the next.
    while (msg.size() - offset > ifs) {
        script.push_back({block(to.nadOut, pcbI(to.lib, true), slice(msg, offset, ifs)),
                          block(to.nadIn, pcbR(to.lib ^ 1))});
        to.lib ^= 1;
        offset += ifs;
    }
    // A message of exactly `ifs` bytes, or an empty one, goes out here as a single unchained
    // block.
    Bytes expect = block(to.nadOut, pcbI(to.lib, false), slice(msg, offset, msg.size() - offset));
    to.lib ^= 1;
    size_t replied = 0;
    for (;;) {
        // With `peerChunk` 254, a 258-byte reply becomes 254 bytes with the more bit, then 4.
        // `peerChunk` must be above zero, or a non-empty reply never ends.
        const size_t count = std::min(peerChunk, reply.size() - replied);
        const bool more = reply.size() - replied > peerChunk;
        script.push_back({expect, block(to.nadIn, pcbI(to.peer, more), slice(reply, replied, count))});
        to.peer ^= 1;
        replied += count;
        if (replied > capacity) {
            // S(RESYNCH request) and response: both sequence bits back to 0.
            script.push_back({block(to.nadOut, S_RESYNCH_REQUEST), block(to.nadIn, S_RESYNCH_RESPONSE)});
            to.lib = 0;
            to.peer = 0;
            return script;
        }
        if (!more) {
            return script;
        }
        // `peer` is already flipped, so this acknowledgement names the next block.
        expect = block(to.nadOut, pcbR(to.peer));
    }
}

Script Wire::t0Raw(const Bytes &tpdu, const Bytes &replyInf, size_t capacity)
{
    // The two command bytes count towards `readerIfs`, and `capacity` covers the reply's head too.
    return message(reader, readerIfs, Bytes{0xD0, 0x23} + tpdu, replyInf, capacity);
}

Script Wire::t0(const Bytes &tpdu, const Bytes &cardBytes, uint8_t status)
{
    return t0Raw(tpdu, Bytes{0x00, 0x00, 0x00, status} + cardBytes);
}

Bytes xx(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The step 7 is odd, so values repeat only after 256 bytes; seed 1 gives 32, 39, 46.
        b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    }
    return b;
}

bool GuardedReply::guardIntact() const
{
    return std::all_of(bytes.begin() + SIZE, bytes.end(), [](uint8_t b) { return b == FILL; });
}

}  // namespace apdu_test
