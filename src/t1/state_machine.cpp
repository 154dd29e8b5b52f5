// One step of the exchange: check the answer, turn it into an event, and
// perform the action that the TransitionTable gives for the state and event.
#include <cstring>

#include "t1/t1.h"

namespace {

PortContext &currentPort() { return PortTable[static_cast<size_t>(Protocol.currentPort)]; }

const T1Block &received(const ExchangeContext &c) { return *c.blockBuffer; }
int32_t receivedLen(const ExchangeContext &c) { return c.blockLength - T1_BLOCK_OVERHEAD; }

// The peer's I-block carries the N(S) that the library expects.
bool nsMatches(const ExchangeContext &c) { return ((c.receivedPcb >> T1_NS_SHIFT) & 1) == Protocol.recvSeq; }
// The peer's R-block asks for the block that the library sent last.
bool nrIsOurs(const ExchangeContext &c) { return ((c.receivedPcb >> T1_NR_SHIFT) & 1) == Protocol.sendSeq; }

void toggle(int32_t &bit) { bit ^= 1; }

// An error answer: the R-block (or retransmitted request) counts as a retry.
void answerR(ExchangeContext &c, uint8_t pcb)
{
    c.nextPcb = pcb;
    ++c.retryCount;
}

void endWith(ExchangeContext &c, int32_t status)
{
    c.exchangeStatus = status;
    c.done = 1;
}

// The peer asks for the last block again: twice at most, then resynchronise.
void resendStep(ExchangeContext &c)
{
    if (c.resendCount <= T1_RESEND_LIMIT) {
        Protocol.resendPending = 1;
    } else {
        Protocol.protocolState = ST_RESYNCH_REQUESTED;
        c.nextPcb = T1_PCB_RESYNCH_REQUEST;
    }
}

// A reply too long for the caller's buffer is not taken. The peer is then
// somewhere in its reply: resynchronise it before the exchange ends. With the
// retries past their limit every block until the response is the RESYNCH
// request itself (a silent peer gets no R-block that would ask it to send
// the refused block again).
void refuseReply(ExchangeContext &c)
{
    c.replyRefused = 1;
    c.exchangeStatus = T1_ERR_REPLY_TOO_LONG;
    c.retryCount = T1_RETRY_LIMIT + 1;
}

// Copies the received INF into the caller's buffer at position; false, and
// nothing written, when it would pass the buffer.
bool takeInf(ExchangeContext &c, int32_t position)
{
    const int32_t len = receivedLen(c);
    const auto capacity = static_cast<int64_t>(c.messageBuffer.size());
    if (position < 0 || len < 0 || static_cast<int64_t>(position) + len > capacity) {
        refuseReply(c);
        return false;
    }
    if (len > 0) {
        std::memcpy(c.messageBuffer.data() + position, received(c).data() + T1_OFFSET_INF,
                    static_cast<size_t>(len));
    }
    return true;
}

// An I-block with the expected N(S) has its INF taken at position; any other
// is a sequence error, answered with nakPcb. True when the INF was taken.
bool takeInSequence(ExchangeContext &c, uint8_t nakPcb, int32_t position)
{
    if (!nsMatches(c)) {
        c.exchangeStatus = T1_ERR_SEQUENCE;
        answerR(c, nakPcb);
        return false;
    }
    return takeInf(c, position);
}

// The last reply block at replyOffset: the peer has our I-block and we have
// its reply, so both sequence bits move on.
void actTakeReply(ExchangeContext &c, uint8_t nakPcb)
{
    if (!takeInSequence(c, nakPcb, c.replyOffset)) {
        return;
    }
    c.messageLength = c.replyOffset + receivedLen(c);
    endWith(c, T1_OK);
    toggle(Protocol.sendSeq);
    toggle(Protocol.recvSeq);
}

// A chained reply block: append it and acknowledge it with an R-block
// carrying the next expected N(S).
void actTakeChained(ExchangeContext &c, uint8_t nakPcb)
{
    if (!takeInSequence(c, nakPcb, c.replyOffset)) {
        return;
    }
    c.retryCount = 0;
    c.nextPcb = T1_PCB_R_ACK;
    c.replyOffset += receivedLen(c);
    toggle(Protocol.recvSeq);
    Protocol.protocolState = ST_RECEIVE_CHAIN_NR0 + Protocol.recvSeq;
}

// After the library answered the peer's ABORT, its next I-block is a new
// reply from position 0; our own I-block counts as done (sendSeq moved then).
void actTakeReplyAfterAbort(ExchangeContext &c)
{
    if (!takeInSequence(c, T1_PCB_R_OTHER_ERROR, 0)) {
        return;
    }
    c.messageLength = receivedLen(c);
    endWith(c, T1_OK);
    toggle(Protocol.recvSeq);
}

void actTakeChainedAfterAbort(ExchangeContext &c)
{
    if (!takeInSequence(c, T1_PCB_R_OTHER_ERROR, 0)) {
        return;
    }
    c.nextPcb = T1_PCB_R_ACK;
    c.replyOffset = receivedLen(c);
    toggle(Protocol.recvSeq);
    Protocol.protocolState = ST_RECEIVE_CHAIN_NR0 + Protocol.recvSeq;
}

// An I-block while the library is still sending its chain.
void actRejectIWhileSending(ExchangeContext &c)
{
    c.exchangeStatus = nsMatches(c) ? T1_ERR_RESEND_ASKED : T1_ERR_SEQUENCE;
    answerR(c, T1_PCB_R_OTHER_ERROR);
}

void actNakBadBlock(ExchangeContext &c)
{
    c.exchangeStatus = T1_ERR_BAD_BLOCK;
    answerR(c, T1_PCB_R_EDC_ERROR);
}

// An R-block acknowledging a chained block asks for the next chunk; one with
// our own N(R) asks for the same chunk again.
void actTakeChainAck(ExchangeContext &c)
{
    if (!nrIsOurs(c)) {
        c.retryCount = 0;
        c.nextPcb = T1_PCB_I_LAST;
        toggle(Protocol.sendSeq);
        return;
    }
    c.exchangeStatus = T1_ERR_RESEND_ASKED;
    resendStep(c);
}

// The peer reports an error: if it names our last block, send it again
// (the status stays as the event set it); any other N(R) is out of sequence.
void actPeerNak(ExchangeContext &c, uint8_t nakPcb)
{
    if (nrIsOurs(c)) {
        resendStep(c);
        return;
    }
    c.exchangeStatus = T1_ERR_SEQUENCE;
    answerR(c, nakPcb);
}

// An R-block after the library answered the peer's ABORT ends the exchange.
void actEndAfterAbort(ExchangeContext &c)
{
    endWith(c, nrIsOurs(c) ? T1_ERR_ABORTED : T1_ERR_SEQUENCE);
}

// Silence or a wrong NAD: an error answer until three RESYNCH requests went
// unanswered.
void actNoAnswer(ExchangeContext &c, uint8_t nakPcb)
{
    c.exchangeStatus = T1_ERR_NO_ANSWER;
    if (c.resynchCount >= T1_RESYNCH_LIMIT) {
        endWith(c, T1_ERR_RESYNCH_FAILED);
        return;
    }
    answerR(c, nakPcb);
}

// Returns false when the reader answered a block meant for the card: the
// exchange ends at once, the stored sequence bits untouched.
bool actWrongNad(ExchangeContext &c, int32_t kind)
{
    const uint8_t nad = received(c)[T1_OFFSET_NAD];
    const bool sentToCard = (c.sentNad >> 4) == 0;
    if (sentToCard && (nad & 0x0F) == T1_READER_SOURCE_NIBBLE) {
        c.exchangeStatus = T1_ERR_CARD_MUTE;
        return false;
    }
    c.exchangeStatus = T1_ERR_NO_ANSWER;
    if (c.resynchCount >= T1_RESYNCH_LIMIT) {
        endWith(c, T1_ERR_RESYNCH_FAILED);
    } else if (kind == KIND_MESSAGE) {
        answerR(c, T1_PCB_R_OTHER_ERROR);
    } else {
        ++c.retryCount;
    }
    return true;
}

// A request of the peer is answered up to the limit; past it the peer is
// stuck in its requests, and the exchange resynchronises and ends as after
// three errors, without answering.
bool takePeerRequest(ExchangeContext &c)
{
    if (++c.peerRequestCount <= T1_PEER_REQUEST_LIMIT) {
        return true;
    }
    c.exchangeStatus = T1_ERR_PROTOCOL;
    c.retryCount = T1_RETRY_LIMIT + 1;
    return false;
}

void actAnswerAbort(ExchangeContext &c)
{
    c.nextPcb = T1_PCB_ABORT_RESPONSE;
    c.exchangeStatus = T1_ERR_ABORTED;
    // While sending, the peer's ABORT takes our I-block as received.
    if (Protocol.protocolState >= ST_AWAIT_REPLY_NS0 && Protocol.protocolState <= ST_AWAIT_ACK_NS1) {
        toggle(Protocol.sendSeq);
    }
}

// The extension lasts for the next transfer only (the driver puts it back).
void actAnswerWtx(ExchangeContext &c)
{
    c.nextPcb = T1_PCB_WTX_RESPONSE;
    currentPort().wtxMultiplier = received(c)[T1_OFFSET_INF];
}

// An answer in state 10 that is not the RESYNCH response: send the request again.
void actResynchRepeat(ExchangeContext &c)
{
    if (c.resynchCount >= T1_RESYNCH_LIMIT) {
        endWith(c, T1_ERR_RESYNCH_FAILED);
        return;
    }
    Protocol.resendPending = 1;
}

// The RESYNCH response: both sides start again from N(S) 0. A forced
// resynchronisation keeps the status of the error that caused it.
void actEndResynch(ExchangeContext &c)
{
    Protocol.sendSeq = 0;
    Protocol.recvSeq = 0;
    if (Protocol.explicitResynch) {
        c.exchangeStatus = T1_OK;
    }
    c.done = 1;
}

void actEndIfs(ExchangeContext &c)
{
    const uint8_t announced = received(c)[T1_OFFSET_INF];
    endWith(c, announced > Protocol.ifsRequestValue ? T1_ERR_IFS_LARGER : T1_OK);
}

// Returns false when the exchange ends at once (-4).
bool perform(uint8_t action, ExchangeContext &c, int32_t kind)
{
    switch (action) {
    case ACT_TAKE_REPLY: actTakeReply(c, T1_PCB_R_OTHER_ERROR); break;
    case ACT_TAKE_FIRST_CHAINED: actTakeChained(c, T1_PCB_R_OTHER_ERROR); break;
    case ACT_TAKE_LAST_CHAINED: actTakeReply(c, T1_PCB_R_ACK); break;
    case ACT_TAKE_NEXT_CHAINED: actTakeChained(c, T1_PCB_R_ACK); break;
    case ACT_REJECT_I_WHILE_SENDING: actRejectIWhileSending(c); break;
    case ACT_NAK_BAD_BLOCK: actNakBadBlock(c); break;
    case ACT_TAKE_CHAIN_ACK: actTakeChainAck(c); break;
    case ACT_PEER_NAK_REPLY:
    case ACT_PEER_NAK_CHAIN: actPeerNak(c, T1_PCB_R_OTHER_ERROR); break;
    case ACT_PEER_NAK_RECEIVE: actPeerNak(c, T1_PCB_R_ACK); break;
    case ACT_TAKE_REPLY_AFTER_ABORT: actTakeReplyAfterAbort(c); break;
    case ACT_TAKE_CHAINED_AFTER_ABORT: actTakeChainedAfterAbort(c); break;
    case ACT_END_AFTER_ABORT: actEndAfterAbort(c); break;
    case ACT_NAK_PROTOCOL_RECEIVE:
        c.exchangeStatus = T1_ERR_PROTOCOL;
        answerR(c, T1_PCB_R_ACK);
        break;
    case ACT_NAK_RECEIVE: answerR(c, T1_PCB_R_ACK); break;
    case ACT_NAK_PROTOCOL:
        c.exchangeStatus = T1_ERR_PROTOCOL;
        answerR(c, T1_PCB_R_OTHER_ERROR);
        break;
    case ACT_WRONG_NAD: return actWrongNad(c, kind);
    case ACT_NO_ANSWER: actNoAnswer(c, T1_PCB_R_OTHER_ERROR); break;
    case ACT_NO_ANSWER_RECEIVE: actNoAnswer(c, T1_PCB_R_ACK); break;
    case ACT_ANSWER_IFS:
        if (takePeerRequest(c)) {
            c.nextPcb = T1_PCB_IFS_RESPONSE;
        }
        break;
    case ACT_ANSWER_ABORT:
        if (takePeerRequest(c)) {
            actAnswerAbort(c);
        }
        break;
    case ACT_ANSWER_WTX:
        if (takePeerRequest(c)) {
            actAnswerWtx(c);
        }
        break;
    case ACT_RESYNCH_UNEXPECTED:
        c.exchangeStatus = T1_ERR_UNEXPECTED_ANSWER;
        actResynchRepeat(c);
        break;
    case ACT_IFS_UNEXPECTED:
    case ACT_ABORT_UNEXPECTED:
        c.exchangeStatus = T1_ERR_UNEXPECTED_ANSWER;
        ++c.retryCount;
        break;
    case ACT_RESYNCH_REPEAT: actResynchRepeat(c); break;
    case ACT_END_RESYNCH: actEndResynch(c); break;
    case ACT_END_IFS: actEndIfs(c); break;
    case ACT_END_ABORT: endWith(c, T1_ERR_ABORTED); break;
    case ACT_IFS_RETRY:
    case ACT_ABORT_RETRY: ++c.retryCount; break;
    case ACT_FAIL_PROTOCOL:
    default:
        // Also a state outside the table, which no exchange reaches.
        endWith(c, T1_ERR_PROTOCOL);
        break;
    }
    return true;
}

// The event of a sound block, by its PCB; R-blocks with an error code also
// set the status they report.
int32_t classify(ExchangeContext &c)
{
    switch (c.receivedPcb) {
    case 0x00: return EV_I_NS0;
    case 0x40: return EV_I_NS1;
    case 0x20: return EV_I_MORE_NS0;
    case 0x60: return EV_I_MORE_NS1;
    case 0x80: return EV_R_NR0;
    case 0x90: return EV_R_NR1;
    case 0x81: c.exchangeStatus = T1_ERR_EDC; return EV_R_ERROR_NR0;
    case 0x82: c.exchangeStatus = T1_ERR_PROTOCOL; return EV_R_ERROR_NR0;
    case 0x91: c.exchangeStatus = T1_ERR_EDC; return EV_R_ERROR_NR1;
    case 0x92: c.exchangeStatus = T1_ERR_PROTOCOL; return EV_R_ERROR_NR1;
    case T1_PCB_IFS_REQUEST: return EV_IFS_REQUEST;
    case T1_PCB_ABORT_REQUEST: return EV_ABORT_REQUEST;
    case T1_PCB_WTX_REQUEST: return EV_WTX_REQUEST;
    case T1_PCB_RESYNCH_RESPONSE: return EV_RESYNCH_RESPONSE;
    case T1_PCB_IFS_RESPONSE: return EV_IFS_RESPONSE;
    case T1_PCB_ABORT_RESPONSE: return EV_ABORT_RESPONSE;
    default: c.exchangeStatus = T1_ERR_PROTOCOL; return EV_UNKNOWN_PCB;
    }
}

// The exchange's sequence bits go to the pair of the addressee that answered:
// the source nibble of the received NAD names it (0: the card).
void writeBackSequence(const ExchangeContext &c)
{
    PortContext &port = currentPort();
    if ((received(c)[T1_OFFSET_NAD] & 0x0F) != 0) {
        port.readerSendSeq = Protocol.sendSeq;
        port.readerRecvSeq = Protocol.recvSeq;
    } else {
        port.cardSendSeq = Protocol.sendSeq;
        port.cardRecvSeq = Protocol.recvSeq;
    }
}

}  // namespace

int32_t T1_Step(ExchangeContext &context, int32_t kind)
{
    if (context.stepStatus == 0) {
        context.receivedPcb = received(context)[T1_OFFSET_PCB];
    }
    const int32_t check = T1_CheckBlock(context);
    if (check < 0) {
        return check;
    }
    if (check == 0) {
        Protocol.protocolEvent = classify(context);
    }
    const uint8_t action = T1_Action(Protocol.protocolState, Protocol.protocolEvent);
    if (!perform(action, context, kind)) {
        return context.exchangeStatus;
    }
    // IFS and ABORT request exchanges keep the bits of no addressee, except
    // when a forced RESYNCH response just put the responder's pair to 0: the
    // peer starts again from 0, and so must the pair stored for it.
    const bool keepsSequence = kind == KIND_MESSAGE || kind == KIND_RESYNCH || action == ACT_END_RESYNCH;
    if (keepsSequence && context.exchangeStatus != T1_ERR_NO_ANSWER) {
        writeBackSequence(context);
    }
    return 0;
}
