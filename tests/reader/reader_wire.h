// SPDX-License-Identifier: BSD-3-Clause
// Wire steps of a conversation with the reader, for scripted peers.
//
// The library's I-blocks for the reader carry NAD 0x12, the reader's replies
// NAD 0x21. A reader command and its one-block reply each carry their side's
// N(S); a completed exchange toggles both, and a RESYNCH sets both to 0, so
// one bit follows the pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peer.h"
#include "wire_vocabulary.h"

namespace rdtest {

using namespace wire;
using sim::Step;

// A reader reply: the two leading bytes, the status bytes, then data.
Bytes reply(uint8_t sw1, uint8_t sw2, const Bytes &data = {});

class ReaderWire {
public:
    // S(RESYNCH request) to the reader and its response.
    Step resynch();
    // The I-block carrying command and the reader's I-block carrying answer
    // (any INF, also one too short for a reply).
    Step command(const Bytes &command, const Bytes &answer, int64_t delayMs = 0);
    // The I-block carrying command, which the reader leaves unanswered (or
    // never sees); the exchange fails and the bit stays.
    Step lost(const Bytes &command);
    int seq() const { return seq_; }

private:
    int seq_ = 0;
};

// S(RESYNCH request) and S(IFS request 254) to the card, answered.
Step cardResynch();
Step cardIfs();

// The opening a library does on a reader: RESYNCH, D0 C0 answered with
// status 00 00 and the identification, and for the model the three start-up
// commands answered 00 00.
std::vector<Step> openingSteps(ReaderWire &wire, const Bytes &identification);

// Every frame written on the port whose INF starts with the command bytes.
int countCommand(int port, const Bytes &command);

}  // namespace rdtest
