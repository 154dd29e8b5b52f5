// SPDX-License-Identifier: BSD-3-Clause
// How long a call can take, computed from the retry policy, the routes' read
// time-outs and the line's pace. The sum follows the steps each call makes
// (open_close.cpp, card_control.cpp, power.cpp, t0.cpp): the steps before the
// one that fails are answered at once, the failing one runs out its policy,
// and the opening's closing command after it does the same.
#include <algorithm>

#include "apdu/apdu.h"
#include "interface/interface.h"
#include "interface/query.h"
#include "t1/retry_policy.h"

namespace {

constexpr int32_t BAUD = PORT_DEFAULTS.baudRate;
constexpr int32_t READER_IFS = PORT_DEFAULTS.readerIfs;
// The IFSD the library announces bounds every reply block.
constexpr int32_t REPLY_IFS = CARD_IFSD;

constexpr int64_t blocksOf(int64_t bytes, int32_t ifs) { return std::max<int64_t>(1, (bytes + ifs - 1) / ifs); }

// An exchange that is answered at once: its blocks out and the reply blocks
// in cross the line, with an R-block for every chained block either way.
constexpr int64_t answeredMs(int64_t messageBytes, int64_t replyBytes, int32_t ifs)
{
    const int64_t out = blocksOf(messageBytes, ifs);
    const int64_t in = blocksOf(replyBytes, REPLY_IFS);
    const int64_t bytes = messageBytes + replyBytes + T1_BLOCK_OVERHEAD * (2 * out + 2 * in - 2);
    return T1_FrameMs(bytes, BAUD) + (out + in - 1) * T1_TRANSFER_SLACK_MS;
}

// A reader command with a reply of up to one block (identification, ATR).
constexpr int64_t READER_ANSWERED_MS = answeredMs(8, REPLY_IFS, READER_IFS);

struct Tail {
    int64_t silentMs;
    int64_t askingMs;
};
// The exchange that fails, on a route with the given total read time-out.
constexpr Tail failing(const T1RetryPolicy &policy, int64_t totalMs)
{
    return {T1_SilentExchangeMs(totalMs, BAUD, policy), T1_WorstExchangeMs(totalMs, BAUD, policy)};
}

// After a call whose exchange missed an answer, the next call's first
// message goes only once an S(RESYNCH request) has been answered with the
// line quiet behind the response for the route's total read time-out: once
// a call. Answered at once, that is one total read time-out and two short
// frames; answered as late as a peer can, the handshake's worst.
RwCallBound bound(const T1RetryPolicy &policy, int64_t answered, Tail tail, int64_t totalMs, int64_t fixedMs = 0)
{
    const int64_t quick = totalMs + T1_TRANSFER_SLACK_MS + 2 * T1_FrameMs(T1_BLOCK_OVERHEAD, BAUD);
    const int64_t slow = T1_HandshakeWorstMs(totalMs, BAUD, policy);
    return {fixedMs + answered + quick + tail.silentMs, fixedMs + answered + slow + tail.askingMs};
}

RwCallBound transmitT1(const T1RetryPolicy &policy, int32_t bwtMs, int32_t ifsc, int32_t commandLength)
{
    const int32_t ifs = std::clamp(ifsc, T1_IFS_MIN, T1_IFS_MAX);
    const int64_t total = std::max(bwtMs, 0);
    const int64_t command = std::clamp<int64_t>(commandLength, APDU_MIN_COMMAND, APDU_MAX_COMMAND_T1);
    return bound(policy, answeredMs(command, APDU_WORK_BUFFER_SIZE, ifs), failing(policy, total), total);
}

RwCallBound transmitT0(const T1RetryPolicy &policy)
{
    // The command (sent again after a 6C length correction), then each GET
    // RESPONSE, with the reader's reply head around the card's bytes.
    constexpr int64_t command = answeredMs(T0_HEAD_SIZE + APDU_MAX_COMMAND_T0_CASE4, T0_BUFFER_SIZE, READER_IFS);
    constexpr int64_t getResponse = answeredMs(T0_HEAD_SIZE + 5, T0_BUFFER_SIZE, READER_IFS);
    return bound(policy, 2 * command + T0_MAX_GET_RESPONSE * getResponse, failing(policy, T1_READER_LONG_TOTAL_MS),
                 T1_READER_LONG_TOTAL_MS);
}

}  // namespace

RwCallBound RW_CallBoundUnder(const T1RetryPolicy &policy, RwCall call, int32_t bwtMs, int32_t ifsc,
                              int32_t commandLength)
{
    const Tail reader = failing(policy, T1_READER_TOTAL_MS);
    switch (call) {
    case RW_CALL_OPEN: {
        // The RESYNCH request, the identification and the start-up commands
        // answered, the last start-up command failing, and the closing
        // command after it: silent, its handshake ends it unsent; asking
        // (nothing was missed), it runs out as the step before it did.
        constexpr int64_t answered = 4 * READER_ANSWERED_MS;
        const Tail tail{reader.silentMs + T1_HandshakeSilentMs(T1_READER_TOTAL_MS, BAUD, policy),
                        2 * reader.askingMs};
        return bound(policy, answered, tail, T1_READER_TOTAL_MS, COM_OPEN_SETTLE_MS);
    }
    case RW_CALL_READER_COMMAND: return bound(policy, 0, reader, T1_READER_TOTAL_MS);
    case RW_CALL_ACTIVATE:
        // Power-up, PPS and the RESYNCH request to a T=1 card answered, its
        // IFS request failing. (RW_Activate takes the protocol of the ATR,
        // so the power-down after an ATR in another protocol never comes.)
        return bound(policy, 3 * READER_ANSWERED_MS, reader, T1_READER_TOTAL_MS);
    case RW_CALL_DEACTIVATE:
        // Busy answers until the limit has passed; the command that starts
        // just before it fails.
        return bound(policy, 0, reader, T1_READER_TOTAL_MS, RD_BUSY_LIMIT_MS);
    case RW_CALL_TRANSMIT_T0: return transmitT0(policy);
    case RW_CALL_TRANSMIT_T1: return transmitT1(policy, bwtMs, ifsc, commandLength);
    }
    return {0, 0};
}

RwCallBound RW_CallBound(RwCall call, int32_t bwtMs, int32_t ifsc, int32_t commandLength)
{
    return RW_CallBoundUnder(T1_POLICY, call, bwtMs, ifsc, commandLength);
}

RwRetryFigures RW_RetryFigures()
{
    return {T1_SilentTransfers(), T1_AskingTransfers(), T1_RESYNCH_LIMIT, T1_PEER_REQUEST_LIMIT,
            T1_PEER_TIME_LIMIT_MS};
}
