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

// Error answers in a row after which the next block is an S(RESYNCH request);
// retransmissions of one block before the same; RESYNCH requests before the
// exchange gives up.
inline constexpr int32_t T1_RETRY_LIMIT = 2;
inline constexpr int32_t T1_RESEND_LIMIT = 1;
inline constexpr int32_t T1_RESYNCH_LIMIT = 3;
// S(IFS), S(ABORT) and S(WTX) requests of the peer answered in one exchange.
// Nothing else counts them, and a peer that answers every block with another
// request would hold the call for as long as it goes on. The limit leaves room
// for a card that computes for two minutes and asks for more time every
// 100 ms, ahead of the shortest block waiting time an ATR gives (121 ms):
// 1200 requests, and a quarter more. Past it the request is not answered; the
// exchange resynchronises as after three errors (S(RESYNCH request)) and ends
// with -25. On a 9600 bit/s line, where a request and its answer take
// 11.5 ms, an endless asker is stopped after about 17 s.
inline constexpr int32_t T1_PEER_REQUEST_LIMIT = 1500;
// Counting alone does not bound the time: one S(WTX request) with INF 255
// stretches the next wait 255-fold, and a peer asking again just before each
// extension runs out would hold one exchange for days. So the peer's requests
// are answered only within the first five minutes of an exchange (a card
// that computes for a few minutes keeps working), and no extension reaches
// past them. Then a request is refused as past the count; with the
// resynchronisation that follows, an exchange that the peer keeps asking in
// ends within these five minutes plus six transfers at the route's ordinary
// time-outs.
inline constexpr int64_t T1_PEER_TIME_LIMIT_MS = 300000;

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
// The peer asks for the last block again: it may have it, twice at most.
inline bool T1_MayResend(const ExchangeContext &exchange) { return exchange.resendCount <= T1_RESEND_LIMIT; }
// Three S(RESYNCH request)s have gone out: the next failure ends the exchange.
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
