// SPDX-License-Identifier: BSD-3-Clause
// One step of the exchange: check the answer, turn it into an event, and
// perform the action that the TransitionTable gives for the state and event.
#include <cstring>

#include "t1/retry_policy.h"

namespace {

const T1Block &received(const T1Port &t1) { return *t1.exchange.blockBuffer; }
int32_t receivedLen(const T1Port &t1) { return t1.exchange.blockLength - T1_BLOCK_OVERHEAD; }

// The peer's I-block carries the N(S) that the library expects.
bool nsMatches(const T1Port &t1) { return ((t1.exchange.receivedPcb >> T1_NS_SHIFT) & 1) == t1.protocol.recvSeq; }
// The peer's R-block asks for the block that the library sent last.
bool nrIsOurs(const T1Port &t1) { return ((t1.exchange.receivedPcb >> T1_NR_SHIFT) & 1) == t1.protocol.sendSeq; }

void toggle(int32_t &bit) { bit ^= 1; }

// An error answer: the R-block (or retransmitted request) counts as a retry.
void answerR(T1Port &t1, uint8_t pcb)
{
    t1.exchange.nextPcb = pcb;
    T1_CountRetry(t1.exchange);
}

void endWith(T1Port &t1, int32_t status)
{
    t1.exchange.exchangeStatus = status;
    t1.exchange.done = 1;
}

// The peer asks for the last block again: T1_RESENDS_PER_BLOCK times, then
// resynchronise.
void resendStep(T1Port &t1)
{
    if (T1_MayResend(t1.exchange)) {
        t1.protocol.resendPending = 1;
    } else {
        t1.protocol.protocolState = ST_RESYNCH_REQUESTED;
        t1.exchange.nextPcb = T1_PCB_RESYNCH_REQUEST;
    }
}

// A reply too long for the caller's buffer is not taken. The peer is then
// somewhere in its reply: resynchronise it before the exchange ends. With the
// retries past their limit every block until the response is the RESYNCH
// request itself (a silent peer gets no R-block that would ask it to send
// the refused block again).
void refuseReply(T1Port &t1)
{
    t1.exchange.replyRefused = 1;
    t1.exchange.exchangeStatus = STATUS_REPLY_TOO_LONG;
    T1_DemandResynch(t1.exchange);
}

// Copies the received INF into the caller's buffer at position; false, and
// nothing written, when it would pass the buffer.
bool takeInf(T1Port &t1, int32_t position)
{
    const int32_t len = receivedLen(t1);
    const auto capacity = static_cast<int64_t>(t1.exchange.messageBuffer.size());
    if (position < 0 || len < 0 || static_cast<int64_t>(position) + len > capacity) {
        refuseReply(t1);
        return false;
    }
    if (len > 0) {
        std::memcpy(t1.exchange.messageBuffer.data() + position, received(t1).data() + T1_OFFSET_INF,
                    static_cast<size_t>(len));
    }
    return true;
}

// An I-block with the expected N(S) has its INF taken at position; any other
// is a sequence error, answered with nakPcb. True when the INF was taken.
bool takeInSequence(T1Port &t1, uint8_t nakPcb, int32_t position)
{
    if (!nsMatches(t1)) {
        t1.exchange.exchangeStatus = STATUS_SEQUENCE;
        answerR(t1, nakPcb);
        return false;
    }
    return takeInf(t1, position);
}

// The last reply block at replyOffset: the peer has our I-block and we have
// its reply, so both sequence bits move on.
void actTakeReply(T1Port &t1, uint8_t nakPcb)
{
    if (!takeInSequence(t1, nakPcb, t1.exchange.replyOffset)) {
        return;
    }
    t1.exchange.messageLength = t1.exchange.replyOffset + receivedLen(t1);
    endWith(t1, STATUS_OK);
    toggle(t1.protocol.sendSeq);
    toggle(t1.protocol.recvSeq);
}

// A chained reply block: append it and acknowledge it with an R-block
// carrying the next expected N(S).
void actTakeChained(T1Port &t1, uint8_t nakPcb)
{
    if (!takeInSequence(t1, nakPcb, t1.exchange.replyOffset)) {
        return;
    }
    T1_CountProgress(t1.exchange);
    t1.exchange.nextPcb = T1_PCB_R_ACK;
    t1.exchange.replyOffset += receivedLen(t1);
    toggle(t1.protocol.recvSeq);
    t1.protocol.protocolState = ST_RECEIVE_CHAIN_NR0 + t1.protocol.recvSeq;
}

// After the library answered the peer's ABORT, its next I-block is a new
// reply from position 0; our own I-block counts as done (sendSeq moved then).
void actTakeReplyAfterAbort(T1Port &t1)
{
    if (!takeInSequence(t1, T1_PCB_R_OTHER_ERROR, 0)) {
        return;
    }
    t1.exchange.messageLength = receivedLen(t1);
    endWith(t1, STATUS_OK);
    toggle(t1.protocol.recvSeq);
}

void actTakeChainedAfterAbort(T1Port &t1)
{
    if (!takeInSequence(t1, T1_PCB_R_OTHER_ERROR, 0)) {
        return;
    }
    t1.exchange.nextPcb = T1_PCB_R_ACK;
    t1.exchange.replyOffset = receivedLen(t1);
    toggle(t1.protocol.recvSeq);
    t1.protocol.protocolState = ST_RECEIVE_CHAIN_NR0 + t1.protocol.recvSeq;
}

// An I-block while the library is still sending its chain.
void actRejectIWhileSending(T1Port &t1)
{
    t1.exchange.exchangeStatus = nsMatches(t1) ? STATUS_RESEND_ASKED : STATUS_SEQUENCE;
    answerR(t1, T1_PCB_R_OTHER_ERROR);
}

void actNakBadBlock(T1Port &t1)
{
    t1.exchange.exchangeStatus = STATUS_BAD_BLOCK;
    answerR(t1, T1_PCB_R_EDC_ERROR);
}

// An R-block acknowledging a chained block asks for the next chunk; one with
// our own N(R) asks for the same chunk again.
void actTakeChainAck(T1Port &t1)
{
    if (!nrIsOurs(t1)) {
        T1_CountProgress(t1.exchange);
        t1.exchange.nextPcb = T1_PCB_I_LAST;
        toggle(t1.protocol.sendSeq);
        return;
    }
    t1.exchange.exchangeStatus = STATUS_RESEND_ASKED;
    resendStep(t1);
}

// The peer reports an error: if it names our last block, send it again
// (the status stays as the event set it); any other N(R) is out of sequence.
void actPeerNak(T1Port &t1, uint8_t nakPcb)
{
    if (nrIsOurs(t1)) {
        resendStep(t1);
        return;
    }
    t1.exchange.exchangeStatus = STATUS_SEQUENCE;
    answerR(t1, nakPcb);
}

// An R-block after the library answered the peer's ABORT ends the exchange.
void actEndAfterAbort(T1Port &t1)
{
    endWith(t1, nrIsOurs(t1) ? STATUS_ABORTED : STATUS_SEQUENCE);
}

// Silence or a wrong NAD: an error answer until T1_RESYNCH_LIMIT RESYNCH
// requests went unanswered.
void actNoAnswer(T1Port &t1, uint8_t nakPcb)
{
    t1.exchange.exchangeStatus = STATUS_NO_ANSWER;
    if (T1_ResynchExhausted(t1.exchange)) {
        endWith(t1, STATUS_RESYNCH_FAILED);
        return;
    }
    answerR(t1, nakPcb);
}

// Returns false when the reader answered a block meant for the card: the
// exchange ends at once, the stored sequence bits untouched.
bool actWrongNad(T1Port &t1, int32_t kind)
{
    const uint8_t nad = received(t1)[T1_OFFSET_NAD];
    const bool sentToCard = (t1.exchange.sentNad >> 4) == 0;
    if (sentToCard && (nad & 0x0F) == T1_READER_SOURCE_NIBBLE) {
        t1.exchange.exchangeStatus = STATUS_CARD_MUTE;
        return false;
    }
    t1.exchange.exchangeStatus = STATUS_NO_ANSWER;
    if (T1_ResynchExhausted(t1.exchange)) {
        endWith(t1, STATUS_RESYNCH_FAILED);
    } else if (kind == KIND_MESSAGE) {
        answerR(t1, T1_PCB_R_OTHER_ERROR);
    } else {
        T1_CountRetry(t1.exchange);
    }
    return true;
}

// A request of the peer is answered up to the limit; past it the peer is
// stuck in its requests, and the exchange resynchronises without answering
// and ends with STATUS_PEER_KEPT_ASKING.
bool takePeerRequest(ExchangeContext &exchange)
{
    if (T1_TakePeerRequest(exchange)) {
        return true;
    }
    exchange.exchangeStatus = STATUS_PEER_KEPT_ASKING;
    exchange.peerKeptAsking = 1;
    T1_DemandResynch(exchange);
    return false;
}

void actAnswerAbort(T1Port &t1)
{
    t1.exchange.nextPcb = T1_PCB_ABORT_RESPONSE;
    t1.exchange.exchangeStatus = STATUS_ABORTED;
    // While sending, the peer's ABORT takes our I-block as received.
    if (t1.protocol.protocolState >= ST_AWAIT_REPLY_NS0 && t1.protocol.protocolState <= ST_AWAIT_ACK_NS1) {
        toggle(t1.protocol.sendSeq);
    }
}

// The extension lasts for the next transfer only (the driver puts it back).
void actAnswerWtx(T1Port &t1)
{
    t1.exchange.nextPcb = T1_PCB_WTX_RESPONSE;
    T1_PortContext(t1).wtxMultiplier = received(t1)[T1_OFFSET_INF];
}

// An answer in state 10 that is not the RESYNCH response: send the request again.
void actResynchRepeat(T1Port &t1)
{
    if (T1_ResynchExhausted(t1.exchange)) {
        endWith(t1, STATUS_RESYNCH_FAILED);
        return;
    }
    t1.protocol.resendPending = 1;
}

// The RESYNCH response: both sides start again from N(S) 0. A forced
// resynchronisation keeps the status of the error that caused it.
void actEndResynch(T1Port &t1)
{
    t1.protocol.sendSeq = 0;
    t1.protocol.recvSeq = 0;
    if (t1.protocol.explicitResynch) {
        t1.exchange.exchangeStatus = STATUS_OK;
    }
    t1.exchange.done = 1;
}

void actEndIfs(T1Port &t1)
{
    const uint8_t announced = received(t1)[T1_OFFSET_INF];
    endWith(t1, announced > t1.protocol.ifsRequestValue ? STATUS_IFS_LARGER : STATUS_OK);
}

// Returns false when the exchange ends at once (-4).
bool perform(uint8_t action, T1Port &t1, int32_t kind)
{
    switch (action) {
    case ACT_TAKE_REPLY: actTakeReply(t1, T1_PCB_R_OTHER_ERROR); break;
    case ACT_TAKE_FIRST_CHAINED: actTakeChained(t1, T1_PCB_R_OTHER_ERROR); break;
    case ACT_TAKE_LAST_CHAINED: actTakeReply(t1, T1_PCB_R_ACK); break;
    case ACT_TAKE_NEXT_CHAINED: actTakeChained(t1, T1_PCB_R_ACK); break;
    case ACT_REJECT_I_WHILE_SENDING: actRejectIWhileSending(t1); break;
    case ACT_NAK_BAD_BLOCK: actNakBadBlock(t1); break;
    case ACT_TAKE_CHAIN_ACK: actTakeChainAck(t1); break;
    case ACT_PEER_NAK_REPLY:
    case ACT_PEER_NAK_CHAIN: actPeerNak(t1, T1_PCB_R_OTHER_ERROR); break;
    case ACT_PEER_NAK_RECEIVE: actPeerNak(t1, T1_PCB_R_ACK); break;
    case ACT_TAKE_REPLY_AFTER_ABORT: actTakeReplyAfterAbort(t1); break;
    case ACT_TAKE_CHAINED_AFTER_ABORT: actTakeChainedAfterAbort(t1); break;
    case ACT_END_AFTER_ABORT: actEndAfterAbort(t1); break;
    case ACT_NAK_PROTOCOL_RECEIVE:
        t1.exchange.exchangeStatus = STATUS_PROTOCOL;
        answerR(t1, T1_PCB_R_ACK);
        break;
    case ACT_NAK_RECEIVE: answerR(t1, T1_PCB_R_ACK); break;
    case ACT_NAK_PROTOCOL:
        t1.exchange.exchangeStatus = STATUS_PROTOCOL;
        answerR(t1, T1_PCB_R_OTHER_ERROR);
        break;
    case ACT_WRONG_NAD: return actWrongNad(t1, kind);
    case ACT_NO_ANSWER: actNoAnswer(t1, T1_PCB_R_OTHER_ERROR); break;
    case ACT_NO_ANSWER_RECEIVE: actNoAnswer(t1, T1_PCB_R_ACK); break;
    case ACT_ANSWER_IFS:
        if (takePeerRequest(t1.exchange)) {
            t1.exchange.nextPcb = T1_PCB_IFS_RESPONSE;
        }
        break;
    case ACT_ANSWER_ABORT:
        if (takePeerRequest(t1.exchange)) {
            actAnswerAbort(t1);
        }
        break;
    case ACT_ANSWER_WTX:
        if (takePeerRequest(t1.exchange)) {
            actAnswerWtx(t1);
        }
        break;
    case ACT_RESYNCH_UNEXPECTED:
        t1.exchange.exchangeStatus = STATUS_UNEXPECTED_ANSWER;
        actResynchRepeat(t1);
        break;
    case ACT_IFS_UNEXPECTED:
    case ACT_ABORT_UNEXPECTED:
        t1.exchange.exchangeStatus = STATUS_UNEXPECTED_ANSWER;
        T1_CountRetry(t1.exchange);
        break;
    case ACT_RESYNCH_REPEAT: actResynchRepeat(t1); break;
    case ACT_END_RESYNCH: actEndResynch(t1); break;
    case ACT_END_IFS: actEndIfs(t1); break;
    case ACT_END_ABORT: endWith(t1, STATUS_ABORTED); break;
    case ACT_IFS_RETRY:
    case ACT_ABORT_RETRY: T1_CountRetry(t1.exchange); break;
    case ACT_FAIL_PROTOCOL:
    default:
        // Also a state outside the table, which no exchange reaches.
        endWith(t1, STATUS_PROTOCOL);
        break;
    }
    return true;
}

// The event of a sound block, by its PCB; R-blocks with an error code also
// set the status they report.
int32_t classify(T1Port &t1)
{
    switch (t1.exchange.receivedPcb) {
    case 0x00: return EV_I_NS0;
    case 0x40: return EV_I_NS1;
    case 0x20: return EV_I_MORE_NS0;
    case 0x60: return EV_I_MORE_NS1;
    case 0x80: return EV_R_NR0;
    case 0x90: return EV_R_NR1;
    case 0x81: t1.exchange.exchangeStatus = STATUS_EDC_OR_SILENCE; return EV_R_ERROR_NR0;
    case 0x82: t1.exchange.exchangeStatus = STATUS_PROTOCOL; return EV_R_ERROR_NR0;
    case 0x91: t1.exchange.exchangeStatus = STATUS_EDC_OR_SILENCE; return EV_R_ERROR_NR1;
    case 0x92: t1.exchange.exchangeStatus = STATUS_PROTOCOL; return EV_R_ERROR_NR1;
    case T1_PCB_IFS_REQUEST: return EV_IFS_REQUEST;
    case T1_PCB_ABORT_REQUEST: return EV_ABORT_REQUEST;
    case T1_PCB_WTX_REQUEST: return EV_WTX_REQUEST;
    case T1_PCB_RESYNCH_RESPONSE: return EV_RESYNCH_RESPONSE;
    case T1_PCB_IFS_RESPONSE: return EV_IFS_RESPONSE;
    case T1_PCB_ABORT_RESPONSE: return EV_ABORT_RESPONSE;
    default: t1.exchange.exchangeStatus = STATUS_PROTOCOL; return EV_UNKNOWN_PCB;
    }
}

// The exchange's sequence bits go to the pair of the addressee that answered:
// the source nibble of the received NAD names it (0: the card).
void writeBackSequence(const T1Port &t1)
{
    PortContext &port = T1_PortContext(t1);
    if ((received(t1)[T1_OFFSET_NAD] & 0x0F) != 0) {
        port.readerSendSeq = t1.protocol.sendSeq;
        port.readerRecvSeq = t1.protocol.recvSeq;
    } else {
        port.cardSendSeq = t1.protocol.sendSeq;
        port.cardRecvSeq = t1.protocol.recvSeq;
    }
}

}  // namespace

int32_t T1_Step(T1Port &t1, int32_t kind)
{
    if (t1.exchange.stepStatus == 0) {
        t1.exchange.receivedPcb = received(t1)[T1_OFFSET_PCB];
    }
    const int32_t check = T1_CheckBlock(t1);
    if (check < 0) {
        return check;
    }
    if (check == 0) {
        t1.protocol.protocolEvent = classify(t1);
    }
    const uint8_t action = T1_Action(t1.protocol.protocolState, t1.protocol.protocolEvent);
    if (!perform(action, t1, kind)) {
        return t1.exchange.exchangeStatus;
    }
    // IFS and ABORT request exchanges keep the bits of no addressee, except
    // when a forced RESYNCH response just put the responder's pair to 0: the
    // peer starts again from 0, and so must the pair stored for it.
    const bool keepsSequence = kind == KIND_MESSAGE || kind == KIND_RESYNCH || action == ACT_END_RESYNCH;
    if (keepsSequence && t1.exchange.exchangeStatus != STATUS_NO_ANSWER) {
        writeBackSequence(t1);
    }
    return 0;
}
