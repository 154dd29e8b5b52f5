// SPDX-License-Identifier: BSD-3-Clause
// Why the block checker turned an answer away: one enumeration with one text
// each, for the engine that records it, the query interface that reports it
// and the tools that show it. A reason is added here, with its text, and
// nowhere else.
#pragma once

#include <cstdint>

// X(name, text)
#define RW_REJECTIONS(X)                                                                        \
    X(RW_REJECT_NONE, "no answer was turned away")                                              \
    /* 1 or 2 bytes at the line, or any whole read shorter than NAD PCB LEN LRC */              \
    X(RW_REJECT_TOO_SHORT, "fewer than the four bytes of the shortest block")                   \
    X(RW_REJECT_INCOMPLETE, "the INF and LRC that LEN announced did not all come")              \
    X(RW_REJECT_TOO_LONG, "more bytes than a block can have")                                   \
    X(RW_REJECT_WRONG_LRC, "the LRC does not match the block")                                  \
    X(RW_REJECT_LEN_MISMATCH, "LEN does not match the bytes received")                          \
    X(RW_REJECT_R_WITH_INF, "an R-block carrying information bytes")                            \
    X(RW_REJECT_WRONG_NAD, "not from the addressee of the block sent")                          \
    X(RW_REJECT_STALE, "a late answer: more bytes came behind it")

enum RwRejection : int32_t {
#define RW_REJECTION_ENUMERATOR(name, text) name,
    RW_REJECTIONS(RW_REJECTION_ENUMERATOR)
#undef RW_REJECTION_ENUMERATOR
};

#define RW_REJECTION_ONE(name, text) +1
inline constexpr int RW_REJECTION_COUNT = 0 RW_REJECTIONS(RW_REJECTION_ONE);
#undef RW_REJECTION_ONE
