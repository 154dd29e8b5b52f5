// SPDX-License-Identifier: BSD-3-Clause
// Internal statuses: the signed result of every internal operation. 0 is
// success, a non-negative value otherwise is a reader reply status (first
// status byte * 256 + second), and each failure below has one number and one
// name, whichever layer produces it.
#pragma once

#include <cstdint>

inline constexpr int32_t STATUS_OK = 0;
// The port is not open, setting up its line failed, or the device number is
// accepted but not served.
inline constexpr int32_t STATUS_PORT = -1;
// One number for two things, as the reader's protocol has it: at the line,
// fewer than 3 bytes of a reply came in time (silence; the engine takes it
// for no answer); from an exchange, the peer reported an EDC or parity error
// and the exchange did not recover. Also the reader's T=0 status 0xD5.
inline constexpr int32_t STATUS_EDC_OR_SILENCE = -2;
// The reader's T=0 transfer statuses without a meaning of their own here.
inline constexpr int32_t STATUS_T0_D4 = -3;
inline constexpr int32_t STATUS_T0_D3_DATA = -5;  // 0xD3 with response data: the exchange goes on
inline constexpr int32_t STATUS_T0_D7 = -6;
inline constexpr int32_t STATUS_T0_D9 = -8;
inline constexpr int32_t STATUS_T0_D8 = -9;
inline constexpr int32_t STATUS_T0_DE = -44;
// The reader answered a block meant for the card; its T=0 status 0xAB or 0xAD.
inline constexpr int32_t STATUS_CARD_MUTE = -4;
// At the line: the INF and LRC of a reply came incomplete. From an exchange: a
// damaged block it did not recover from. The reader's T=0 status 0xD6.
inline constexpr int32_t STATUS_BAD_BLOCK = -7;
// A serial write or read failed; the port's link counts as broken.
inline constexpr int32_t STATUS_LINE = -10;
// An argument out of range; a T=0 transfer status the reader should not give.
inline constexpr int32_t STATUS_ARGUMENT = -11;
// The reader refused D0 E4 or D0 23 with 0xA8; an S-block request on device
// numbers 49 to 56.
inline constexpr int32_t STATUS_REFUSED = -12;
// No answer in time, or a wrong NAD, after which a forced resynchronisation
// succeeded.
inline constexpr int32_t STATUS_NO_ANSWER = -21;
inline constexpr int32_t STATUS_SEQUENCE = -22;
// Aborted, by the peer or by the library's own ABORT request.
inline constexpr int32_t STATUS_ABORTED = -23;
// The peer asked for a block again, or sent an I-block during the library's chain.
inline constexpr int32_t STATUS_RESEND_ASKED = -24;
// A protocol error; also a reply too short to carry its reader status.
inline constexpr int32_t STATUS_PROTOCOL = -25;
// T1_RESYNCH_LIMIT S(RESYNCH request)s without a usable answer.
inline constexpr int32_t STATUS_RESYNCH_FAILED = -26;
// The peer's S(IFS response) is larger than requested.
inline constexpr int32_t STATUS_IFS_LARGER = -27;
inline constexpr int32_t STATUS_UNEXPECTED_ANSWER = -28;
// The INF of a reply block would pass the capacity of the caller's buffer.
// Nothing is written past the buffer and no part of that block is taken. The
// peer is then left mid-reply, so the exchange first sends an S(RESYNCH
// request) to the same NAD (its response puts that addressee's sequence pair
// back to 0) and only then ends: the next exchange cannot take the rest of the
// refused reply for its own answer. The result is -29 whatever the
// resynchronisation met, except -1 and -10 from the line, which pass through
// (so that a broken link is still marked).
inline constexpr int32_t STATUS_REPLY_TOO_LONG = -29;
// The collected T=0 response would pass the caller's buffer.
inline constexpr int32_t STATUS_RESPONSE_TOO_LONG = -30;
// A T=0 card still asked for GET RESPONSE after the most the library sends.
inline constexpr int32_t STATUS_TOO_MANY_GET_RESPONSE = -31;
// The peer answered with requests of its own (more time, a block size, an
// abort) past what an exchange answers (T1_PEER_REQUEST_LIMIT,
// T1_PEER_TIME_LIMIT_MS): it is stuck asking rather than silent. The exchange
// resynchronises before it ends, and ends with this whatever the
// resynchronisation met, except -1 and -10 from the line.
inline constexpr int32_t STATUS_PEER_KEPT_ASKING = -32;
