// SPDX-License-Identifier: BSD-3-Clause
// One block: building the next one to send, checking the one received, and
// bringing back the last one sent.
#include <algorithm>
#include <cstring>

#include "t1/retry_policy.h"

namespace {

uint8_t lrcOf(const uint8_t *bytes, int32_t count)
{
    uint8_t lrc = 0;
    for (int32_t i = 0; i < count; ++i) {
        lrc ^= bytes[i];
    }
    return lrc;
}

// An S-block request exchange: its request, unless the errors call for a
// resynchronisation, whatever the kind. Returns LEN.
int32_t buildRequest(int32_t kind, T1Port &t1)
{
    ExchangeContext &exchange = t1.exchange;
    ProtocolVariables &protocol = t1.protocol;
    T1Block &block = *exchange.blockBuffer;
    const bool forced = T1_ResynchDue(exchange);
    if (forced || kind == KIND_RESYNCH) {
        block[T1_OFFSET_PCB] = T1_PCB_RESYNCH_REQUEST;
        protocol.protocolState = ST_RESYNCH_REQUESTED;
        exchange.nextPcb = T1_PCB_RESYNCH_REQUEST;
        protocol.explicitResynch = forced ? 0 : 1;
        return 0;
    }
    if (kind == KIND_IFS) {
        block[T1_OFFSET_PCB] = T1_PCB_IFS_REQUEST;
        block[T1_OFFSET_INF] = protocol.ifsRequestValue;
        protocol.protocolState = ST_IFS_REQUESTED;
        exchange.nextPcb = T1_PCB_IFS_REQUEST;
        return 1;
    }
    block[T1_OFFSET_PCB] = T1_PCB_ABORT_REQUEST;
    protocol.protocolState = ST_ABORT_REQUESTED;
    exchange.nextPcb = T1_PCB_ABORT_REQUEST;
    return 0;
}

// The next chunk of the message: chained (M = 1) while more than ifs bytes
// remain, else the last block. Returns LEN.
int32_t buildIBlock(int32_t &chunkIndex, T1Port &t1, int32_t ifs)
{
    ExchangeContext &exchange = t1.exchange;
    ProtocolVariables &protocol = t1.protocol;
    T1Block &block = *exchange.blockBuffer;
    const int32_t offset = chunkIndex * ifs;
    exchange.chunkRemaining = exchange.messageLength - offset;
    const uint8_t ns = static_cast<uint8_t>(protocol.sendSeq << T1_NS_SHIFT);
    int32_t len = 0;
    if (exchange.chunkRemaining > ifs) {
        exchange.nextPcb = T1_PCB_I_CHAINED;
        block[T1_OFFSET_PCB] = T1_PCB_I_CHAINED | ns;
        len = ifs;
        protocol.protocolState = ST_AWAIT_ACK_NS0 + protocol.sendSeq;
    } else {
        exchange.nextPcb = T1_PCB_I_LAST;
        block[T1_OFFSET_PCB] = T1_PCB_I_LAST | ns;
        len = std::max(exchange.chunkRemaining, 0);
        protocol.protocolState = ST_AWAIT_REPLY_NS0 + protocol.sendSeq;
    }
    // The message never passes its buffer: the driver refuses a length beyond it.
    const auto available = static_cast<int32_t>(exchange.messageBuffer.size()) - offset;
    const int32_t copied = std::clamp(available, 0, len);
    if (copied > 0) {
        std::memcpy(block.data() + T1_OFFSET_INF, exchange.messageBuffer.data() + offset,
                    static_cast<size_t>(copied));
    }
    ++chunkIndex;
    return len;
}

// An S-block of a message exchange: a forced RESYNCH request or the
// library's answer to the peer's request. Returns LEN.
int32_t buildSBlock(T1Port &t1)
{
    T1Block &block = *t1.exchange.blockBuffer;
    block[T1_OFFSET_PCB] = t1.exchange.nextPcb;
    switch (t1.exchange.nextPcb) {
    case T1_PCB_RESYNCH_REQUEST:
        t1.protocol.explicitResynch = 0;
        return 0;
    case T1_PCB_IFS_RESPONSE:
        // The request was received into this very buffer: its INF byte stays in
        // place, so the response echoes the requested value.
        return 1;
    case T1_PCB_ABORT_RESPONSE:
        t1.protocol.protocolState = ST_ABORT_ANSWERED;
        return 0;
    case T1_PCB_WTX_RESPONSE:
        block[T1_OFFSET_INF] = static_cast<uint8_t>(T1_PortContext(t1).wtxMultiplier & 0xFF);
        return 1;
    default:
        return 0;
    }
}

int32_t buildMessageBlock(int32_t &chunkIndex, T1Port &t1, int32_t ifs)
{
    const ExchangeContext &exchange = t1.exchange;
    const uint8_t type = exchange.nextPcb & T1_PCB_TYPE_MASK;
    if ((exchange.nextPcb & T1_PCB_R_TYPE) == 0) {
        return buildIBlock(chunkIndex, t1, ifs);
    }
    if (type == T1_PCB_R_TYPE) {
        // N(R) is the N(S) the library expects next.
        (*exchange.blockBuffer)[T1_OFFSET_PCB] =
            exchange.nextPcb | static_cast<uint8_t>(t1.protocol.recvSeq << T1_NR_SHIFT);
        return 0;
    }
    return buildSBlock(t1);
}

// Marks the block unusable with the event and status it stands for.
int32_t reject(T1Port &t1, int32_t status, int32_t event, T1Rejection why)
{
    if (why != RW_REJECT_NONE) {
        t1.exchange.rejection = why;
    }
    t1.exchange.exchangeStatus = status;
    t1.exchange.receivedPcb = T1_PCB_REJECTED;
    t1.protocol.protocolEvent = event;
    return 1;
}

// The NAD that answers sentNad: its nibbles exchanged.
uint8_t answeringNad(uint8_t sentNad) { return static_cast<uint8_t>((sentNad << 4) | (sentNad >> 4)); }

}  // namespace

void T1_BuildBlock(uint8_t nad, int32_t kind, int32_t &chunkIndex, T1Port &t1, int32_t ifs)
{
    ExchangeContext &exchange = t1.exchange;
    T1Block &block = *exchange.blockBuffer;
    block[T1_OFFSET_NAD] = nad;
    // More error answers in a row than T1_RETRY_LIMIT: resynchronise, whatever was next.
    if (T1_ResynchDue(exchange)) {
        t1.protocol.protocolState = ST_RESYNCH_REQUESTED;
        exchange.nextPcb = T1_PCB_RESYNCH_REQUEST;
    }
    const int32_t len = kind == KIND_MESSAGE ? buildMessageBlock(chunkIndex, t1, ifs) : buildRequest(kind, t1);
    block[T1_OFFSET_LEN] = static_cast<uint8_t>(len);
    exchange.blockLength = len + T1_BLOCK_OVERHEAD;
    block[static_cast<size_t>(T1_OFFSET_INF + len)] = lrcOf(block.data(), T1_OFFSET_INF + len);
}

int32_t T1_CheckBlock(T1Port &t1)
{
    ExchangeContext &exchange = t1.exchange;
    const T1Block &block = *exchange.blockBuffer;
    switch (exchange.stepStatus) {
    case 0:
        break;
    case STATUS_EDC_OR_SILENCE:  // at the line: fewer than 3 bytes before the time-out
        return reject(t1, STATUS_NO_ANSWER, EV_NO_ANSWER,
                      exchange.blockLength > 0 ? RW_REJECT_TOO_SHORT : RW_REJECT_NONE);
    case STATUS_BAD_BLOCK:  // at the line: INF or LRC incomplete
        return reject(t1, STATUS_BAD_BLOCK, EV_BAD_BLOCK, RW_REJECT_INCOMPLETE);
    default:
        // -1 or -10: the line itself failed; no event.
        exchange.exchangeStatus = exchange.stepStatus;
        return exchange.stepStatus;
    }
    const uint8_t nad = block[T1_OFFSET_NAD];
    if (nad != answeringNad(exchange.sentNad) && nad != T1_NAD_CARD) {
        return reject(t1, STATUS_PROTOCOL, EV_WRONG_NAD, RW_REJECT_WRONG_NAD);
    }
    const int32_t length = exchange.blockLength;
    if (length < T1_BLOCK_OVERHEAD || length > FRAME_MAX) {
        return reject(t1, STATUS_BAD_BLOCK, EV_BAD_BLOCK,
                      length < T1_BLOCK_OVERHEAD ? RW_REJECT_TOO_SHORT : RW_REJECT_TOO_LONG);
    }
    if (lrcOf(block.data(), length - 1) != block[static_cast<size_t>(length - 1)]) {
        return reject(t1, STATUS_BAD_BLOCK, EV_BAD_BLOCK, RW_REJECT_WRONG_LRC);
    }
    // An R-block carries no INF.
    if ((block[T1_OFFSET_PCB] & T1_PCB_TYPE_MASK) == T1_PCB_R_TYPE && length != T1_BLOCK_OVERHEAD) {
        return reject(t1, STATUS_BAD_BLOCK, EV_BAD_BLOCK, RW_REJECT_R_WITH_INF);
    }
    if (length != block[T1_OFFSET_LEN] + T1_BLOCK_OVERHEAD) {
        return reject(t1, STATUS_BAD_BLOCK, EV_BAD_BLOCK, RW_REJECT_LEN_MISMATCH);
    }
    return 0;
}

void T1_Resend(ExchangeContext &exchange)
{
    const int32_t length = std::clamp(exchange.savedLength, 0, T1_BLOCK_BUFFER_SIZE);
    std::memcpy(exchange.blockBuffer->data(), exchange.savedBlock->data(), static_cast<size_t>(length));
    exchange.blockLength = length;
    T1_CountResend(exchange);
}
