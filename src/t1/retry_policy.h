// SPDX-License-Identifier: BSD-3-Clause
// The retry policy of an exchange, in one place: the counters of error
// answers, retransmissions, resynchronisations and the peer's own requests,
// and their limits. The counters are fields of the ExchangeContext; the block
// builder, the driver and the state machine change and judge them only
// through the functions below, so that a change of the policy is a change of
// this file.
#pragma once

#include <algorithm>

#include "t1/t1.h"

// The numbers of the policy. Everything else here, and every bound that
// follows from them (T1_SilentTransfers ... below), is computed from one
// T1RetryPolicy, so that a test can ask what a changed number would give.
struct T1RetryPolicy {
    // Error answers in a row after which the next block is an S(RESYNCH request).
    int32_t retryLimit;
    // Retransmissions of one block the peer may ask for before the same.
    int32_t resendsPerBlock;
    // S(RESYNCH request)s before the exchange gives up.
    int32_t resynchLimit;
    // S(IFS), S(ABORT) and S(WTX) requests of the peer answered in one
    // exchange. Nothing else counts them, and a peer that answers every block
    // with another request would hold the call for as long as it goes on. The
    // limit leaves room for a card that computes for two minutes and asks for
    // more time every 100 ms, ahead of the shortest block waiting time an ATR
    // gives (121 ms), and a quarter more. Past it the request is not
    // answered; the exchange resynchronises as after too many errors and ends
    // with STATUS_PEER_KEPT_ASKING.
    int32_t peerRequestLimit;
    // Counting alone does not bound the time: one S(WTX request) with INF 255
    // stretches the next wait 255-fold, and a peer asking again just before
    // each extension runs out would hold one exchange for days. So the peer's
    // requests are answered only within this time from the start of an
    // exchange (a card that computes for a few minutes keeps working), and no
    // extension reaches past it. Then a request is refused as past the count.
    int64_t peerTimeLimitMs;
};
inline constexpr T1RetryPolicy T1_POLICY = {
    .retryLimit = 2,
    .resendsPerBlock = 2,
    .resynchLimit = 3,
    .peerRequestLimit = 1500,
    .peerTimeLimitMs = 300000,
};
inline constexpr int32_t T1_RETRY_LIMIT = T1_POLICY.retryLimit;
inline constexpr int32_t T1_RESENDS_PER_BLOCK = T1_POLICY.resendsPerBlock;
inline constexpr int32_t T1_RESYNCH_LIMIT = T1_POLICY.resynchLimit;
inline constexpr int32_t T1_PEER_REQUEST_LIMIT = T1_POLICY.peerRequestLimit;
inline constexpr int64_t T1_PEER_TIME_LIMIT_MS = T1_POLICY.peerTimeLimitMs;

// ---- What follows from the policy ------------------------------------------
// Transfers of an exchange whose peer never answers: the block, an error
// answer for each silence until a resynchronisation is due, then the
// S(RESYNCH request)s.
constexpr int32_t T1_SilentTransfers(const T1RetryPolicy &p = T1_POLICY) { return 1 + p.retryLimit + p.resynchLimit; }
// Transfers of an exchange whose peer answers every block with a request:
// the block, one answer to each request up to the limit, then the
// S(RESYNCH request)s, each met with another request.
constexpr int32_t T1_AskingTransfers(const T1RetryPolicy &p = T1_POLICY)
{
    return 1 + p.peerRequestLimit + p.resynchLimit;
}

// The time a frame of the given bytes takes on the line: 11 bits a byte
// (start, 8 data, parity, stop), rounded up to the millisecond.
constexpr int64_t T1_FrameMs(int64_t bytes, int32_t baudRate)
{
    return baudRate > 0 ? (bytes * 11 * 1000 + baudRate - 1) / baudRate : 0;
}
// What one transfer may take beyond its frame and its total read time-out:
// a read wakes up to 10 ms after its time (read_plan.h, RP_LATE_MAX_NS),
// rounded up for the scheduler.
inline constexpr int64_t T1_TRANSFER_SLACK_MS = 20;

// The longest an exchange takes whose peer stops answering: every transfer
// waits its whole total read time-out from the end of its frame; the first
// block may be a whole one, the error answers and requests after it carry no
// INF.
constexpr int64_t T1_SilentExchangeMs(int64_t totalMs, int32_t baudRate, const T1RetryPolicy &p = T1_POLICY)
{
    const int64_t transfers = T1_SilentTransfers(p);
    return transfers * (totalMs + T1_TRANSFER_SLACK_MS) + T1_FrameMs(T1_IFS_MAX + T1_BLOCK_OVERHEAD, baudRate) +
           (transfers - 1) * T1_FrameMs(T1_BLOCK_OVERHEAD, baudRate);
}
// The longest any exchange takes, whatever the peer sends: its requests are
// answered within peerTimeLimitMs, no extension reaching past it; then come
// at most as many transfers as a silent exchange has, each of a whole block,
// and each may be followed by the look for a late answer behind it (one more
// total read time-out).
constexpr int64_t T1_WorstExchangeMs(int64_t totalMs, int32_t baudRate, const T1RetryPolicy &p = T1_POLICY)
{
    return p.peerTimeLimitMs +
           T1_SilentTransfers(p) *
               (2 * totalMs + T1_TRANSFER_SLACK_MS + T1_FrameMs(T1_IFS_MAX + T1_BLOCK_OVERHEAD, baudRate));
}

// After a missed answer the next message waits for an S(RESYNCH request) to
// its addressee to be answered (exchange.cpp). Silent, the handshake ends
// after its resynchLimit transfers and the message is never sent.
constexpr int64_t T1_HandshakeSilentMs(int64_t totalMs, int32_t baudRate, const T1RetryPolicy &p = T1_POLICY)
{
    return p.resynchLimit * (totalMs + T1_TRANSFER_SLACK_MS + T1_FrameMs(T1_BLOCK_OVERHEAD, baudRate));
}
// The longest the handshake takes whatever the peer sends: each of its
// transfers reads an answer, reads one again after old bytes, and looks
// behind each for the total read time-out.
constexpr int64_t T1_HandshakeWorstMs(int64_t totalMs, int32_t baudRate, const T1RetryPolicy &p = T1_POLICY)
{
    return p.resynchLimit * (4 * totalMs + T1_TRANSFER_SLACK_MS + 2 * T1_FrameMs(T1_BLOCK_OVERHEAD, baudRate));
}

// An error answer of the library (an R-block, or a request built again).
inline void T1_CountRetry(ExchangeContext &exchange) { ++exchange.retryCount; }
// Progress: a chained block taken, or one of ours acknowledged.
inline void T1_CountProgress(ExchangeContext &exchange) { exchange.retryCount = 0; }
// The next block built is an S(RESYNCH request), whatever was to come.
inline void T1_DemandResynch(ExchangeContext &exchange) { exchange.retryCount = T1_RETRY_LIMIT + 1; }
// Too many error answers in a row: the block to build is an S(RESYNCH request).
inline bool T1_ResynchDue(const ExchangeContext &exchange) { return exchange.retryCount > T1_RETRY_LIMIT; }

// A block was just built: it has not been sent again yet, and an S(RESYNCH
// request) counts towards the resynchronisations.
inline void T1_CountBuilt(ExchangeContext &exchange)
{
    exchange.resendCount = 0;
    if (exchange.nextPcb == T1_PCB_RESYNCH_REQUEST) {
        ++exchange.resynchCount;
    }
}
// savedBlock goes out again. Once a resynchronisation has begun, the block
// sent again is the S(RESYNCH request), and it counts as a further one.
inline void T1_CountResend(ExchangeContext &exchange)
{
    if (exchange.resynchCount > 0) {
        exchange.resendCount = 0;
        ++exchange.resynchCount;
    } else {
        ++exchange.resendCount;
    }
}
// The peer asks for the last block again: it may have it T1_RESENDS_PER_BLOCK
// times.
inline bool T1_MayResend(const ExchangeContext &exchange) { return exchange.resendCount < T1_RESENDS_PER_BLOCK; }
// T1_RESYNCH_LIMIT S(RESYNCH request)s have gone out: the next failure ends
// the exchange.
inline bool T1_ResynchExhausted(const ExchangeContext &exchange)
{
    return exchange.resynchCount >= T1_RESYNCH_LIMIT;
}
// One more request of the peer; false once it is past the limit and must not
// be answered.
inline bool T1_TakePeerRequest(ExchangeContext &exchange)
{
    return ++exchange.peerRequestCount <= T1_PEER_REQUEST_LIMIT &&
           exchange.clockMs - exchange.startedMs < T1_PEER_TIME_LIMIT_MS;
}
// The longest wait that a granted extension may still give a transfer
// starting at nowMs: up to the end of the time for the peer's requests, never
// less than the ordinary wait.
inline int64_t T1_ExtendedWaitMs(const ExchangeContext &exchange, int64_t nowMs, int64_t ordinaryMs)
{
    return std::max(ordinaryMs, T1_PEER_TIME_LIMIT_MS - (nowMs - exchange.startedMs));
}
