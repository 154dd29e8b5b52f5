// SPDX-License-Identifier: BSD-3-Clause
// The T=0 collection on the host: a card that answers arbitrary card bytes
// (61xx, 6Cxx, 9Fxx or anything) under arbitrary reader statuses, through
// APDU_Route into a caller's buffer of any capacity, and RW_Transmit with the
// export's own 8192-byte reply. Some operations switch to a T=1 card, so the
// card route meets what the T=0 path left.
//
// Tape: failAt, then per operation
//   selector  [length(2)  capacity(2)  up to 16 command bytes]  chunks...
// selector & 4: an activation (CARD_Activate, protocol from the ATR) instead
// of a command; selector & 8: the card's protocol becomes (selector >> 1) & 1;
// selector & 1: the command goes through RW_Transmit, else APDU_Route.
// The length is 4 to 261 (T=0) or 4 to 8192; the capacity 1 to 8300.
#include <algorithm>

#include "apdu/apdu.h"
#include "harness.h"
#include "link/link.h"
#include "rwdriver.h"

namespace fuzz {
namespace {

constexpr int MAX_OPERATIONS = 4;

bool isT0Status(int32_t status)
{
    // The reader's transfer statuses, the engine's, and the T=0 path's own.
    return isEngineStatus(status) ||
           oneOf(status, {-3, -5, -6, -8, -9, STATUS_ARGUMENT, -12, -44, STATUS_RESPONSE_TOO_LONG,
                          STATUS_TOO_MANY_GET_RESPONSE});
}

Bytes command(Tape &tape, size_t length)
{
    Bytes c = tape.bytes(std::min<size_t>(length, 16));
    c.resize(length, 0x5A);
    return c;
}

void route(const Bytes &apdu, size_t capacity)
{
    Guarded buffer(capacity);
    std::copy_n(apdu.begin(), std::min(apdu.size(), capacity), buffer.data());
    auto n = static_cast<int32_t>(apdu.size());
    const int32_t status = APDU_Route(1, &n, buffer.span());
    if (apdu.size() > capacity) {
        check(status == STATUS_ARGUMENT, "a command longer than its buffer", status);
    } else {
        check(isT0Status(status), "APDU_Route status", status);
        check(status == STATUS_ARGUMENT || (n >= 0 && static_cast<size_t>(n) <= capacity),
              "response length within the buffer", n);
    }
    check(oneOf(APDU_ResultCode(status), {RW_OK, RW_ERR_NO_LINK, RW_ERR_CARD_STATE, RW_ERR_COMMUNICATION}),
          "result code of the status", status);
    buffer.checkGuards();
}

void transmit(const Bytes &apdu)
{
    Guarded reply(APDU_WORK_BUFFER_SIZE);
    uint32_t replyLength = 0xFFFFFFFF;
    const uint32_t result =
        RW_Transmit(1, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &replyLength, reply.data());
    check(oneOf(result, {RW_OK, RW_ERR_NO_LINK, RW_ERR_CARD_STATE, RW_ERR_COMMUNICATION}), "RW_Transmit result",
          result);
    check(replyLength <= APDU_WORK_BUFFER_SIZE, "reply length", replyLength);
    reply.checkGuards();
}

}  // namespace

void runT0(Tape &tape)
{
    freshLibrary();
    ChunkPeer peer(tape);
    openPort();
    armFailure(tape.byte());
    for (int op = 0; op < MAX_OPERATIONS && !tape.empty(); ++op) {
        const uint8_t selector = tape.byte();
        if (selector & 8) {
            PortTable[1].protocol = (selector >> 1) & 1;
        }
        if (selector & 4) {
            int32_t requested = PROTOCOL_FROM_ATR;
            (void)CARD_Activate(1, 0, &requested);
            checkEngineAtRest();
            checkPortConsistent();
            continue;
        }
        const bool t1 = PortTable[1].protocol != 0;
        const size_t maxLength = t1 ? APDU_MAX_COMMAND_T1 : APDU_MAX_COMMAND_T0_CASE4;
        const size_t length = 4 + tape.word() % (maxLength - 3);
        const size_t capacity = 1 + tape.word() % 8300;
        const Bytes apdu = command(tape, length);
        if (selector & 1) {
            transmit(apdu);
        } else {
            route(apdu, capacity);
        }
        checkEngineAtRest();
        checkPortConsistent();
    }
    check(peer.framesOnSilence() <= SILENT_FRAME_LIMIT, "frames on a silent line", peer.framesOnSilence());
}

}  // namespace fuzz
