// SPDX-License-Identifier: BSD-3-Clause
// The handshake before the first message after a missed answer, against
// peers that answer its S(RESYNCH request) late or wrongly: nothing but the
// response lets the message go, and every such call ends within its bound.
#include <algorithm>

#include "t1_fixture.h"

namespace t1test {
namespace {

constexpr int64_t TOTAL = 2000;  // the reader route's total read time-out

struct AnswerCase {
    const char *name;
    Bytes answer;           // to every S(RESYNCH request)
    int64_t delayMs;        // before it
    int64_t gapMs;          // between its bytes
    bool endless;           // the peer never stops sending it
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class Handshake : public T1Test, public ::testing::WithParamInterface<AnswerCase> {};

// The command never goes, and what the peer sent never reaches the caller's
// buffer. Each of the three transfers of the handshake takes at most two
// reads of an answer and two total read time-outs of looking behind it.
TEST_P(Handshake, OnlyTheResponseLetsTheMessageGo)
{
    const AnswerCase &c = GetParam();
    port().peerBehind = PEER_BEHIND;
    sim::FunctionPeer peer([&c](const Bytes &) {
        return sim::Step{{}, c.endless ? sim::repeat(c.answer.empty() ? 0 : c.answer[0], 100000) : c.answer,
                         c.delayMs, c.gapMs};
    });
    const Bytes command{0xD0, 0x31};
    EXPECT_EQ(exchange(command), -26);
    const auto &sent = peer.frames();
    EXPECT_EQ(sent.size(), 3u);
    for (const Bytes &frame : sent) {
        EXPECT_EQ(frame, block(NAD_TO_READER, S_RESYNCH_REQUEST));
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2), command) << "the buffer holds the command only";
    EXPECT_TRUE(std::all_of(buffer.begin() + 2, buffer.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_LE(elapsed(), 3 * 4 * TOTAL);
    EXPECT_EQ(port().peerBehind, PEER_BEHIND) << "the next message waits for a handshake too";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Handshake,
    ::testing::Values(AnswerCase{"Silence", {}, 0, 0, false},
                      AnswerCase{"AnIBlockWithData", block(NAD_FROM_READER, I_NS0, {0x6A, 0x82}), 0, 0, false},
                      AnswerCase{"AnIBlockLate", block(NAD_FROM_READER, I_NS0, {0x6A, 0x82}), 2500, 0, false},
                      AnswerCase{"AnRBlock", block(NAD_FROM_READER, R_NR0), 0, 0, false},
                      AnswerCase{"AWtxRequest", block(NAD_FROM_READER, S_WTX_REQUEST, {0x02}), 0, 0, false},
                      AnswerCase{"AnIfsRequest", block(NAD_FROM_READER, S_IFS_REQUEST, {0xFE}), 0, 0, false},
                      AnswerCase{"AnIfsResponse", block(NAD_FROM_READER, S_IFS_RESPONSE, {0xFE}), 0, 0, false},
                      AnswerCase{"ADamagedResponse", damaged(block(NAD_FROM_READER, S_RESYNCH_RESPONSE)), 0, 0,
                                 false},
                      AnswerCase{"Junk", {0x5A, 0x01}, 0, 0, false},
                      AnswerCase{"EndlessJunk", {0x21}, 0, 1, true},
                      AnswerCase{"EndlessJunkFast", {0x00}, 0, 0, true}),
    [](const ::testing::TestParamInfo<AnswerCase> &p) { return std::string(p.param.name); });

// A reader that answers the first request late, after its read time-out, and
// the next one at once: both responses arrive together; the first has the
// second behind it and is old, the line then falls quiet, and the message
// goes after the response to a request of its own.
TEST_F(T1Test, AResponseThatComesLateIsNotTheOneTheMessageWaitsFor)
{
    port().peerBehind = PEER_BEHIND;
    const Bytes resynch = block(NAD_TO_READER, S_RESYNCH_REQUEST);
    const Bytes resynched = block(NAD_FROM_READER, S_RESYNCH_RESPONSE);
    const Bytes command{0xD0, 0x31};
    sim::ScriptedPeer peer({
        {resynch, resynched, TOTAL + 500},
        {resynch, resynched},
        {resynch, resynched},
        {block(NAD_TO_READER, I_NS0, command), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange(command), 0);
    EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
    EXPECT_PEER_DONE(peer);
    // The first wait, the old response with the other behind it, the quiet
    // time behind them.
    EXPECT_EQ(elapsed(), TOTAL + 500 + TOTAL);
}

}  // namespace
}  // namespace t1test
