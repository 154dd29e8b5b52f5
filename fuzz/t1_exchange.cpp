// SPDX-License-Identifier: BSD-3-Clause
// The T=1 engine through whole exchanges: messages on each route and each
// S-block request, one after the other on the same port, so that what one
// hostile exchange leaves behind (sequence bits, a broken link, a closed
// port) meets the next.
//
// Tape: failAt, then per operation
//   selector  params  [readerIfs] [cardIfsc] [bwt cwt]  operation bytes...  chunks...
// selector % 8: 0-2 a message on route 0-2, 3-5 request REQ_RESYNCH..REQ_ABORT,
// 6-7 a message on the card route; selector & 8: a request to the reader
// (else to the card). params bits: 1 readerIfs, 2 cardIfsc, 4 waiting times
// follow, 8 the link is marked broken.
// A message: length (2 bytes, 1 to 8200), capacity (2 bytes, at least the
// length), up to 16 leading message bytes. A request: its IFS byte.
#include <algorithm>
#include <cstring>

#include "harness.h"
#include "link/link.h"
#include "t1/t1.h"

namespace fuzz {
namespace {

constexpr int MAX_OPERATIONS = 6;
constexpr size_t MAX_MESSAGE = 8200;
constexpr size_t MAX_CAPACITY = 8300;

void setParameters(Tape &tape)
{
    PortContext &p = PortTable[1];
    const uint8_t params = tape.byte();
    if (params & 1) {
        p.readerIfs = tape.byte();
    }
    if (params & 2) {
        p.cardIfsc = tape.byte();
    }
    if (params & 4) {
        p.bwtMs = 1 + tape.byte() * 40;
        p.cwtMs = tape.byte() * 8;
    }
    if (params & 8) {
        p.linkBroken = 1;
    }
}

void afterExchange(int32_t status, bool ran = true)
{
    if (ran) {
        check(PortTable[1].linkBroken == (status == STATUS_LINE ? 1 : 0), "linkBroken follows -10", status);
    }
    checkEngineAtRest();
    checkPortConsistent();
}

void message(Tape &tape, int32_t route)
{
    const size_t length = 1 + tape.word() % MAX_MESSAGE;
    const size_t capacity = std::max<size_t>(length, tape.word() % MAX_CAPACITY);
    Guarded buffer(capacity);
    const Bytes head = tape.bytes(std::min<size_t>(length, 16));
    std::memset(buffer.data(), 0x5A, length);
    if (!head.empty()) {
        std::memcpy(buffer.data(), head.data(), head.size());
    }
    auto n = static_cast<int32_t>(length);
    const int32_t status = T1_Exchange(1, &n, buffer.span(), route);
    check(isEngineStatus(status) && status != STATUS_IFS_LARGER, "T1_Exchange status", status);
    check(n >= 0 && static_cast<size_t>(n) <= capacity, "reply length within the buffer", n);
    if (route != ROUTE_CARD) {
        check(status != STATUS_CARD_MUTE, "card mute on a reader route");
    }
    buffer.checkGuards();
    afterExchange(status);
}

void request(Tape &tape, int32_t request, bool toReader)
{
    const uint8_t ifs = tape.byte();
    const int32_t nad = toReader ? PortTable[1].nodeAddress << 4 : 0;
    const int32_t status = T1_Control(1, nad, request, ifs);
    const bool badIfs = request == REQ_IFS && ifs == 0;
    if (badIfs) {
        check(status == STATUS_ARGUMENT, "IFS 0 refused", status);
    } else {
        check(isEngineStatus(status), "T1_Control status", status);
        check(request == REQ_IFS || status != STATUS_IFS_LARGER, "-27 from a request other than IFS", status);
        check(status != STATUS_REPLY_TOO_LONG, "-29 from an S-block request", status);
    }
    afterExchange(status, !badIfs);
}

}  // namespace

void runT1Exchange(Tape &tape)
{
    freshLibrary();
    ChunkPeer peer(tape);
    openPort();
    armFailure(tape.byte());
    for (int op = 0; op < MAX_OPERATIONS && !tape.empty(); ++op) {
        const uint8_t selector = tape.byte();
        setParameters(tape);
        const int kind = selector % 8;
        if (kind <= 2) {
            message(tape, kind);
        } else if (kind <= 5) {
            request(tape, kind - 3, (selector & 8) != 0);
        } else {
            message(tape, ROUTE_CARD);
        }
    }
    check(peer.framesOnSilence() <= SILENT_FRAME_LIMIT, "frames on a silent line", peer.framesOnSilence());
}

}  // namespace fuzz
