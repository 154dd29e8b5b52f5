// SPDX-License-Identifier: BSD-3-Clause
// ATR interpretation over arbitrary bytes, then the activation with arbitrary
// replies: the power-up reply carries the ATR the reader read, the PPS reply
// and the answers to the RESYNCH and IFS requests to a T=1 card follow.
//
// Tape: 40 ATR bytes (ATR_Interpret directly), failAt, mode, requested
// protocol, then chunks for CARD_Activate.
#include <algorithm>
#include <cstring>

#include "harness.h"
#include "link/link.h"
#include "reader/reader.h"

namespace fuzz {
namespace {

void checkCardParameters(const PortContext &p)
{
    check(p.protocol >= 0 && p.protocol <= 15, "protocol is a nibble", p.protocol);
    check(p.fi >= 0 && p.fi <= 15 && p.di >= 0 && p.di <= 15, "FI and DI are nibbles", p.fi * 16 + p.di);
    check(p.cardIfsc >= 1 && p.cardIfsc <= 255, "cardIfsc", p.cardIfsc);
    check(p.readerIfs == ATR_READER_IFS, "readerIfs", p.readerIfs);
    check(p.cwtMs >= 1 && p.cwtMs <= ATR_CwtMs(15), "cwtMs", p.cwtMs);
    check(p.bwtMs >= 1 && p.bwtMs <= ATR_BwtMs(9, p.clockMHz), "bwtMs", p.bwtMs);
}

void interpretDirectly(Tape &tape)
{
    // The ATR alone on the heap, so that a read past it is caught by the sanitizer.
    Bytes atr = tape.bytes(ATR_BUFFER_SIZE);
    atr.resize(ATR_BUFFER_SIZE, 0);
    atr.shrink_to_fit();
    ATR_Interpret(1, std::span<const uint8_t, ATR_BUFFER_SIZE>(atr.data(), ATR_BUFFER_SIZE));
    checkCardParameters(PortTable[1]);
    // Deterministic: the same bytes give the same record on another port.
    ATR_Interpret(2, std::span<const uint8_t, ATR_BUFFER_SIZE>(atr.data(), ATR_BUFFER_SIZE));
    check(std::memcmp(&PortTable[1], &PortTable[2], sizeof(PortContext)) == 0, "same ATR, same parameters");
    PortTable[1] = PORT_DEFAULTS;
    PortTable[2] = PORT_DEFAULTS;
}

}  // namespace

void runAtr(Tape &tape)
{
    freshLibrary();
    interpretDirectly(tape);

    ChunkPeer peer(tape);
    openPort();
    armFailure(tape.byte());
    const auto mode = static_cast<int32_t>(tape.byte());
    int32_t requested = tape.byte() % 3;
    const int32_t status = CARD_Activate(1, mode, &requested);
    check((isEngineStatus(status) && status != STATUS_IFS_LARGER) || (status >= 0 && status <= 0xFFFF),
          "CARD_Activate status", status);
    check(requested >= 0 && requested <= 15, "requested becomes a protocol", requested);

    const CardRecord &card = RD_PortOf(1).card;
    check(card.atrLength >= 0 && card.atrLength <= ATR_BUFFER_SIZE, "kept ATR length", card.atrLength);
    check(std::all_of(card.atr.begin() + card.atrLength, card.atr.end(), [](uint8_t b) { return b == 0; }),
          "the kept ATR is zero-filled behind its bytes");
    check(card.ppsSent == 0 || card.ppsSent == 1, "ppsSent", card.ppsSent);
    for (size_t i = 0; i < ReaderTable.size(); ++i) {
        if (i != 1) {
            check(ReaderTable[i].card.atrLength == 0 && ReaderTable[i].card.ppsSent == 0,
                  "the card record of another port");
        }
    }
    checkCardParameters(PortTable[1]);
    checkEngineAtRest();
    checkPortConsistent();
    check(peer.framesOnSilence() <= SILENT_FRAME_LIMIT, "frames on a silent line", peer.framesOnSilence());
}

}  // namespace fuzz
