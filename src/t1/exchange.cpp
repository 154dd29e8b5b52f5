// SPDX-License-Identifier: BSD-3-Clause
// The exchange driver: the loop that builds or restores a block, transfers it
// and steps the state machine, and the two entry points around it.
#include <algorithm>
#include <cstring>
#include <limits>

#include "t1/retry_policy.h"

std::array<T1Port, PORT_RECORDS> T1PortTable{};

T1Port &T1_PortOf(int32_t port)
{
    T1Port &t1 = T1PortTable[static_cast<size_t>(port)];
    t1.protocol.currentPort = port;
    return t1;
}

PortContext &T1_PortContext(const T1Port &t1) { return PortTable[static_cast<size_t>(t1.protocol.currentPort)]; }

const T1Result &T1_LastResult(int32_t port) { return T1PortTable[static_cast<size_t>(port)].last; }

void T1_ForgetResult(int32_t port) { T1PortTable[static_cast<size_t>(port)].last = T1Result{}; }

namespace {

enum class Device { Served, NotServed, ControlRefused, Invalid };

// Device numbers that pass the argument check; only 1 to 4 are served.
Device deviceOf(int32_t number)
{
    if (PORT_IsValid(number)) {
        return Device::Served;
    }
    if (number >= 49 && number <= 56) {
        return Device::ControlRefused;
    }
    if (number == 33 || number == 34 || (number >= 64 && number <= 71) || (number >= 768 && number <= 1020)) {
        return Device::NotServed;
    }
    return Device::Invalid;
}

PortContext &portContext(int32_t port) { return PortTable[static_cast<size_t>(port)]; }

uint8_t readerNad(const PortContext &port)
{
    return static_cast<uint8_t>((port.nodeAddress << 4) | T1_HOST_ADDRESS);
}

bool isReaderRoute(int32_t route) { return route == ROUTE_READER || route == ROUTE_READER_LONG; }

struct ReadTimeouts {
    int32_t totalMs;
    int32_t intervalMs;
};

// The card's waiting times on the card route, the reader's fixed ones else.
// An extension granted by an S(WTX response) reaches no further than the
// time the exchange gives the peer's requests (retry_policy.h).
ReadTimeouts timeoutsFor(const PortContext &port, int32_t route, const ExchangeContext *exchange = nullptr)
{
    if (route == ROUTE_READER) {
        return {T1_READER_TOTAL_MS, T1_INTERVAL_MS};
    }
    if (route == ROUTE_READER_LONG) {
        return {T1_READER_LONG_TOTAL_MS, T1_INTERVAL_MS};
    }
    // A multiplier of 0 (S(WTX request) with INF 0) would give a total
    // time-out of 0, which the serial API takes for "no total time-out": a
    // silent card would hold the read for ever. The extension counts at least
    // once, and the product saturates instead of overflowing.
    const int64_t multiplier = std::max(port.wtxMultiplier, 1);
    int64_t total = multiplier * port.bwtMs;
    if (multiplier > 1 && exchange != nullptr) {
        total = std::min(total, T1_ExtendedWaitMs(*exchange, PLAT_MonotonicMs(), port.bwtMs));
    }
    total = std::clamp<int64_t>(total, 0, std::numeric_limits<int32_t>::max());
    const int32_t interval = port.cwtMs <= T1_INTERVAL_MS ? T1_INTERVAL_MS : port.cwtMs;
    return {static_cast<int32_t>(total), interval};
}

// The INF limit of the route; a block never carries more than LEN can say.
int32_t ifsFor(const PortContext &port, int32_t route)
{
    const int32_t ifs = isReaderRoute(route) ? port.readerIfs : port.cardIfsc;
    return std::clamp(ifs, T1_IFS_MIN, T1_IFS_MAX);
}

bool isErrorRBlock(uint8_t pcb)
{
    return pcb == 0x81 || pcb == 0x82 || pcb == 0x91 || pcb == 0x92;
}

// The next block: savedBlock again, or a new one. An R-block reporting an
// error never replaces the block the peer may ask for again.
void prepareBlock(T1Port &t1, uint8_t nad, int32_t kind, int32_t &chunkIndex, int32_t ifs)
{
    ExchangeContext &exchange = t1.exchange;
    if (t1.protocol.resendPending) {
        T1_Resend(exchange);
        t1.protocol.resendPending = 0;
        return;
    }
    T1_BuildBlock(nad, kind, chunkIndex, t1, ifs);
    exchange.sentNad = (*exchange.blockBuffer)[T1_OFFSET_NAD];
    if (!isErrorRBlock((*exchange.blockBuffer)[T1_OFFSET_PCB])) {
        std::memcpy(exchange.savedBlock->data(), exchange.blockBuffer->data(),
                    static_cast<size_t>(exchange.blockLength));
        exchange.savedLength = exchange.blockLength;
    }
    T1_CountBuilt(exchange);
}

void loadSequence(ProtocolVariables &protocol, const PortContext &port, uint8_t nad)
{
    const bool toReader = (nad >> 4) == 1;
    protocol.sendSeq = toReader ? port.readerSendSeq : port.cardSendSeq;
    protocol.recvSeq = toReader ? port.readerRecvSeq : port.cardRecvSeq;
}

// After an exchange without a valid reply the addressee's pair starts from 0,
// chosen by the source nibble of the last NAD in the block buffer.
void resetSequence(PortContext &port, uint8_t lastNad)
{
    if ((lastNad & 0x0F) != 0) {
        port.readerSendSeq = 0;
        port.readerRecvSeq = 0;
    } else {
        port.cardSendSeq = 0;
        port.cardRecvSeq = 0;
    }
}

bool isLineFailure(int32_t status) { return status == STATUS_PORT || status == STATUS_LINE; }

void markLink(int32_t port, int32_t result) { portContext(port).linkBroken = result == STATUS_LINE ? 1 : 0; }

// A transfer that ended with fewer bytes than a whole block: the peer did not
// answer in time.
bool answerMissed(int32_t lineStatus) { return lineStatus == STATUS_EDC_OR_SILENCE || lineStatus == STATUS_BAD_BLOCK; }

// One bit of sequence cannot tell a late answer from a fresh one, but time
// can. A peer answers the blocks it gets in turn, each within the route's
// total read time-out of being able to; so when an answer is followed by that
// much silence, nothing of ours is left unanswered, and that answer is the
// one to our latest block. After an exchange that went without an answer the
// peer may be behind (stalled, working through what it was sent meanwhile):
// the next exchange then takes an answer for its own only once the line has
// stayed quiet behind it for the total read time-out. Bytes behind it make it
// an old one: it is discarded with them and counts as none. Once the line
// has been quiet for that long, behind an answer or behind the old bytes, the
// peer is in step and the exchange runs unwatched, so a missed answer costs
// one total read time-out, once.
enum class Behind { Quiet, Stale, StaleThenQuiet, Failed };

// How long old bytes are read away while they keep coming, in total read
// time-outs: a backlog is worked off without more blocks sent into it, and a
// peer that never stops sending is given up on.
constexpr int32_t T1_STALE_DRAIN_TOTALS = 1;

Behind quietBehindTheAnswer(int32_t port, const PortContext &context, int32_t route, int32_t &status)
{
    // The route's own waiting time: what an answer to a block behind this
    // one may take, an extension granted for this transfer aside.
    const ReadTimeouts timeouts = timeoutsFor(context, route);
    const DiscardTerms terms{timeouts.totalMs, timeouts.intervalMs, T1_STALE_DRAIN_TOTALS * timeouts.totalMs};
    DiscardResult look{};
    status = COM_Discard(port, context.baudRate, terms, &look);
    if (status != STATUS_OK) {
        return Behind::Failed;
    }
    if (look.discarded == 0) {
        return Behind::Quiet;
    }
    return look.fellQuiet ? Behind::StaleThenQuiet : Behind::Stale;
}

// What the loop knows of the peer being behind during one exchange.
struct LateWatch {
    bool watching;  // an answer counts once the line stays quiet behind it
    bool missed;    // a transfer since the peer was last known in step went without its answer
};

// The answer just read was an old one: it counts as no answer.
void discardAnswer(ExchangeContext &exchange)
{
    exchange.rejection = RW_REJECT_STALE;
    exchange.stepStatus = STATUS_EDC_OR_SILENCE;  // as a line without an answer
    exchange.blockLength = 0;
    (*exchange.blockBuffer)[T1_OFFSET_NAD] = exchange.sentNad;
}

// Filters a transfer's answer while the watch is on: a stale answer becomes
// a transfer without an answer, a failed look a failed transfer.
void filterStaleInput(T1Port &t1, const PortContext &context, int32_t route, LateWatch &watch)
{
    ExchangeContext &exchange = t1.exchange;
    if (watch.watching && exchange.stepStatus == STATUS_OK) {
        int32_t status = STATUS_OK;
        switch (quietBehindTheAnswer(t1.protocol.currentPort, context, route, status)) {
        case Behind::Quiet:
            watch = LateWatch{false, false};
            break;
        case Behind::StaleThenQuiet:
            discardAnswer(exchange);
            watch = LateWatch{false, false};
            return;  // in step now: this answer was an old one, not a missed one
        case Behind::Stale:
            discardAnswer(exchange);
            break;
        case Behind::Failed:
            exchange.stepStatus = status;  // -1 or -10: the exchange ends as on any line failure
            break;
        }
    }
    watch.missed = watch.missed || answerMissed(exchange.stepStatus);
}

// Sends the block and reads the answer into the block buffer.
void transferBlock(T1Port &t1, PortContext &context, int32_t route)
{
    ExchangeContext &exchange = t1.exchange;
    const ReadTimeouts timeouts = timeoutsFor(context, route, &exchange);
    exchange.stepStatus = COM_Transfer(t1.protocol.currentPort, &exchange.blockLength, exchange.blockBuffer->data(),
                                       context.baudRate, timeouts.totalMs, timeouts.intervalMs);
    exchange.clockMs = PLAT_MonotonicMs();
    // An extension granted by an S(WTX response) lasts for one transfer.
    context.wtxMultiplier = 1;
}

// One S-block request exchange, with the time-outs of the route.
int32_t runRequest(int32_t port, int32_t request, int32_t route = ROUTE_READER)
{
    int32_t scratchLength = 0;
    T1Block scratch{};
    return T1_Transceive(port, request + 1, &scratchLength, scratch, route);
}

// After a resynchronisation both sides count from 0, and a late I-block of
// the peer carries the very sequence bit the answer to the next message
// would: no rule of time can tell a reader that drops what it is sent while
// it waits for the card, then sends its late answer with silence behind it.
// The order of the peer's answers can. So the first message after a missed
// answer goes only once an S(RESYNCH request) to its addressee has been
// answered, on the message's route: a peer answers in turn, so whatever
// comes ahead of the S(RESYNCH response) is old and is never taken (the
// request exchange takes no I-block), and the response itself counts only
// with the line quiet behind it (the watch). When the peer does not answer
// it within the request's three tries, the message is not sent.
int32_t resynchBeforeMessage(T1Port &t1, const PortContext &context, int32_t route)
{
    t1.protocol.nadOverride = isReaderRoute(route) ? readerNad(context) : T1_NAD_CARD;
    const int32_t result = runRequest(t1.protocol.currentPort, REQ_RESYNCH, route);
    t1.protocol.nadOverride = 0;
    return result;
}

// A RESYNCH request to the reader ahead of a request on a broken link;
// returns whether the request itself still has to go.
bool resynchReaderFirst(T1Port &t1, int32_t request, uint8_t target, int32_t &result)
{
    const int32_t port = t1.protocol.currentPort;
    const uint8_t reader = readerNad(portContext(port));
    t1.protocol.nadOverride = reader;
    result = runRequest(port, REQ_RESYNCH);
    if (result != STATUS_OK) {
        return false;
    }
    if (target == reader && request == REQ_RESYNCH) {
        return false;  // that resynchronisation was the request
    }
    t1.protocol.nadOverride = target;
    return true;
}

}  // namespace

namespace {

// STATUS_OK when the exchange may run.
int32_t transceiveArguments(int32_t port, int32_t kind, const int32_t *length, std::span<uint8_t> buffer)
{
    const Device device = deviceOf(port);
    if (device == Device::Invalid || kind < KIND_MESSAGE || kind > KIND_ABORT || length == nullptr) {
        return STATUS_ARGUMENT;
    }
    if (device != Device::Served) {
        return STATUS_PORT;
    }
    // The message is read from the buffer: it cannot be longer than the buffer.
    if (kind == KIND_MESSAGE && (*length < 0 || static_cast<size_t>(*length) > buffer.size())) {
        return STATUS_ARGUMENT;
    }
    return STATUS_OK;
}

void beginExchange(ExchangeContext &exchange, int32_t length, std::span<uint8_t> buffer, T1Block &block,
                   T1Block &saved)
{
    exchange = ExchangeContext{};
    exchange.messageLength = length;
    exchange.messageBuffer = buffer;
    exchange.blockBuffer = &block;
    exchange.savedBlock = &saved;
    exchange.startedMs = PLAT_MonotonicMs();
    exchange.clockMs = exchange.startedMs;
}

// The NAD of the exchange, with the addressee's sequence bits loaded.
uint8_t addressExchange(T1Port &t1, const PortContext &context, int32_t kind, int32_t route)
{
    uint8_t nad = t1.protocol.nadOverride;
    if (kind == KIND_MESSAGE) {
        nad = isReaderRoute(route) ? readerNad(context) : T1_NAD_CARD;
    }
    if (kind == KIND_MESSAGE || kind == KIND_RESYNCH) {
        loadSequence(t1.protocol, context, nad);
    }
    return nad;
}

void stepExchange(T1Port &t1, int32_t kind)
{
    ExchangeContext &exchange = t1.exchange;
    exchange.stepStatus = T1_Step(t1, kind);
    if (exchange.stepStatus < 0) {
        exchange.done = 1;
    }
}

// The result of the exchange, recorded for the port; the buffers end with
// the call, so no pointer to them is left behind.
int32_t finishExchange(T1Port &t1, PortContext &context)
{
    ExchangeContext &exchange = t1.exchange;
    int32_t result = exchange.exchangeStatus != 0 ? exchange.exchangeStatus : exchange.stepStatus;
    if (result == STATUS_NO_ANSWER) {
        resetSequence(context, (*exchange.blockBuffer)[T1_OFFSET_NAD]);
    }
    if (exchange.replyRefused && !isLineFailure(result)) {
        result = STATUS_REPLY_TOO_LONG;
    }
    if (exchange.peerKeptAsking && !isLineFailure(result)) {
        result = STATUS_PEER_KEPT_ASKING;
    }
    t1.last = T1Result{result, t1.protocol.protocolEvent == EV_NO_ANSWER ? 1 : 0, exchange.rejection};
    exchange.messageBuffer = {};
    exchange.blockBuffer = nullptr;
    exchange.savedBlock = nullptr;
    return result;
}

// What has to come before a message on the port: a resynchronisation of the
// reader after a broken link, and the handshake after a missed answer.
// STATUS_OK when the message may go.
int32_t prepareForMessage(int32_t port, int32_t route)
{
    PortContext &context = portContext(port);
    if (context.linkBroken) {
        const int32_t resynch = T1_Control(port, context.nodeAddress << 4, REQ_RESYNCH, 0);
        if (context.linkBroken) {
            return resynch;
        }
        // Any other failure of the resynchronisation does not stop the
        // message, and that request stands for the handshake: a reader
        // behind it still has the answer watched (the line quiet behind it).
        if (resynch != STATUS_OK) {
            return STATUS_OK;
        }
    }
    if (context.peerBehind == PEER_IN_STEP) {
        return STATUS_OK;
    }
    const int32_t resynch = resynchBeforeMessage(T1_PortOf(port), context, route);
    if (resynch != STATUS_OK) {
        // The peer may be in step again, but with sequence bits nobody knows:
        // the next message goes after a handshake too.
        context.peerBehind = PEER_BEHIND;
        markLink(port, resynch);
    }
    return resynch;
}

}  // namespace

int32_t T1_Transceive(int32_t port, int32_t kind, int32_t *length, std::span<uint8_t> buffer, int32_t route)
{
    const int32_t refused = transceiveArguments(port, kind, length, buffer);
    if (refused != STATUS_OK) {
        return refused;
    }
    T1Port &t1 = T1_PortOf(port);
    PortContext &context = portContext(port);
    T1Block block{};
    T1Block saved{};
    beginExchange(t1.exchange, *length, buffer, block, saved);
    const uint8_t nad = addressExchange(t1, context, kind, route);
    const int32_t ifs = ifsFor(context, route);
    int32_t chunkIndex = 0;
    LateWatch watch{context.peerBehind != PEER_IN_STEP, false};
    while (!t1.exchange.done) {
        prepareBlock(t1, nad, kind, chunkIndex, ifs);
        transferBlock(t1, context, route);
        filterStaleInput(t1, context, route, watch);
        stepExchange(t1, kind);
    }
    context.peerBehind = watch.watching || watch.missed ? PEER_BEHIND : PEER_IN_STEP;
    *length = t1.exchange.messageLength;
    return finishExchange(t1, context);
}

int32_t T1_Exchange(int32_t port, int32_t *length, std::span<uint8_t> buffer, int32_t route)
{
    const Device device = deviceOf(port);
    if (device == Device::Invalid || length == nullptr || *length <= 0) {
        return STATUS_ARGUMENT;
    }
    if (device != Device::Served) {
        return STATUS_PORT;
    }
    if (static_cast<size_t>(*length) > buffer.size()) {
        return STATUS_ARGUMENT;
    }
    const int32_t ready = prepareForMessage(port, route);
    if (ready != STATUS_OK) {
        return ready;
    }
    const int32_t result = T1_Transceive(port, KIND_MESSAGE, length, buffer, route);
    markLink(port, result);
    return result;
}

int32_t T1_Control(int32_t port, int32_t nad, int32_t request, int32_t ifs)
{
    const Device device = deviceOf(port);
    if (device == Device::Invalid || nad < 0 || nad > 0xFF) {
        return STATUS_ARGUMENT;
    }
    if (device == Device::ControlRefused) {
        return STATUS_REFUSED;
    }
    if (device != Device::Served) {
        return STATUS_PORT;
    }
    T1Port &t1 = T1_PortOf(port);
    PortContext &context = portContext(port);
    if ((nad >= 0x10 && (nad >> 4) != context.nodeAddress) || request < REQ_RESYNCH || request > REQ_ABORT ||
        (request == REQ_IFS && (ifs < T1_IFS_MIN || ifs > T1_IFS_MAX))) {
        return STATUS_ARGUMENT;
    }
    const uint8_t target =
        (nad >> 4) == 0 ? T1_NAD_CARD : static_cast<uint8_t>((nad & 0xF0) | T1_HOST_ADDRESS);
    t1.protocol.ifsRequestValue = static_cast<uint8_t>(ifs & 0xFF);
    t1.protocol.nadOverride = target;
    int32_t result = STATUS_OK;
    const bool send = context.linkBroken ? resynchReaderFirst(t1, request, target, result) : true;
    if (send) {
        result = runRequest(port, request);
    }
    t1.protocol.nadOverride = 0;
    t1.protocol.ifsRequestValue = 0;
    markLink(port, result);
    return result;
}
