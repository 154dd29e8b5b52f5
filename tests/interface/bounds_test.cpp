// SPDX-License-Identifier: BSD-3-Clause
// The bounds the library publishes (RW_CallBound, RW_RetryFigures) against
// what it does: each call runs in virtual time against an emulated reader
// that falls silent, or keeps asking, at every step of the call, and never
// takes longer than its bound; and a changed number of the retry policy
// moves every bound by what it adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator_peer.h"
#include "interface/interface.h"
#include "interface/query.h"
#include "reset.h"
#include "rwdriver.h"
#include "status.h"
#include "t1/retry_policy.h"

namespace {

constexpr uint32_t PORT = 1;
constexpr int32_t BAUD = 9600;

class Bounds : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        sim::setPeer(nullptr);
        sim::resetLibraryState();
    }
    void reset()
    {
        sim::setPeer(nullptr);
        sim::resetLibraryState();
        sim::addDevice(static_cast<int>(PORT));
    }
    size_t written() const { return sim::written(static_cast<int>(PORT)).size(); }

    uint32_t transmit(const std::vector<uint8_t> &apdu)
    {
        static std::vector<uint8_t> reply(RW_APDU_MAX);
        uint32_t length = 0;
        return RW_Transmit(PORT, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, reply.data());
    }
};

const std::vector<uint8_t> READ_BINARY{0x00, 0xB0, 0x00, 0x00, 0x10};

// A reader command to a reader that has stopped answering takes the silent
// exchange's transfers, each its whole read time-out, and stays within the
// bound.
TEST_F(Bounds, SilentReaderCommandTakesTheSilentExchangeWithinItsBound)
{
    emu::Config config;
    config.silentAfter = 5;  // the opening's five blocks are answered
    sim::EmulatorPeer peer(config);
    sim::setPeer(&peer);
    ASSERT_EQ(RW_Open(PORT), RW_OK);
    const size_t before = written();
    const int64_t start = sim::nowMs();
    uint32_t word = 0;
    uint32_t reserved = 0;
    EXPECT_EQ(RW_Sense(PORT, 1, &word, &reserved), RW_ERR_COMMUNICATION);
    const int64_t took = sim::nowMs() - start;
    EXPECT_EQ(written() - before, static_cast<size_t>(RW_RetryFigures().silentTransfers));
    EXPECT_EQ(RW_RetryFigures().silentTransfers, T1_SilentTransfers());
    EXPECT_GE(took, int64_t{T1_SilentTransfers()} * T1_READER_TOTAL_MS);
    EXPECT_LE(took, RW_CallBound(RW_CALL_READER_COMMAND).silentMs);
}

// The opening, with the reader falling silent at each of its blocks in
// turn, and with the reader asking for more time from its second block on.
TEST_F(Bounds, OpeningEndsWithinItsBoundWhereverTheReaderStops)
{
    const RwCallBound bound = RW_CallBound(RW_CALL_OPEN);
    int64_t longest = 0;
    for (int answered = 0; answered <= 4; ++answered) {
        SCOPED_TRACE(answered);
        reset();
        emu::Config config;
        config.silentAfter = answered;
        sim::EmulatorPeer peer(config);
        sim::setPeer(&peer);
        const int64_t start = sim::nowMs();
        EXPECT_EQ(RW_Open(PORT), RW_ERR_OPEN);
        const int64_t took = sim::nowMs() - start;
        EXPECT_LE(took, bound.silentMs);
        longest = std::max(longest, took);
    }
    // The failing step runs out, and the closing command after it waits for
    // a handshake that runs out too.
    EXPECT_GE(longest, int64_t{T1_SilentTransfers() + T1_RESYNCH_LIMIT} * T1_READER_TOTAL_MS);

    reset();
    emu::Config asking;
    asking.askForever = emu::Counted{1, -1};
    sim::EmulatorPeer peer(asking);
    sim::setPeer(&peer);
    const int64_t start = sim::nowMs();
    EXPECT_EQ(RW_Open(PORT), RW_ERR_OPEN);
    EXPECT_LE(sim::nowMs() - start, bound.askingMs);
    int32_t status = 0;
    ASSERT_TRUE(RW_QueryStatus(PORT, &status));
    EXPECT_EQ(status, STATUS_PEER_KEPT_ASKING);
    // The RESYNCH request, then the identification and the closing command,
    // each the asking exchange's transfers.
    EXPECT_EQ(written(), 1u + 2u * static_cast<size_t>(RW_RetryFigures().askingTransfers));
}

// The activation with the reader silent at each of its steps (power-up,
// PPS, RESYNCH and IFS requests to the T=1 card); an APDU to a T=1 and to a
// T=0 card whose reader stops answering.
TEST_F(Bounds, CardCallsEndWithinTheirBounds)
{
    for (int answered = 5; answered <= 8; ++answered) {
        SCOPED_TRACE(answered);
        reset();
        emu::Config config;
        config.silentAfter = answered;
        sim::EmulatorPeer peer(config);
        sim::setPeer(&peer);
        ASSERT_EQ(RW_Open(PORT), RW_OK);
        const int64_t start = sim::nowMs();
        (void)RW_Activate(PORT, 1, 1, 0x10, 0);
        EXPECT_LE(sim::nowMs() - start, RW_CallBound(RW_CALL_ACTIVATE).silentMs);
    }

    reset();
    emu::Config t1;
    t1.silentAfter = 9;
    sim::EmulatorPeer t1Peer(t1);
    sim::setPeer(&t1Peer);
    ASSERT_EQ(RW_Open(PORT), RW_OK);
    ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
    RwCardInfo card{};
    ASSERT_TRUE(RW_QueryCard(PORT, &card));
    int64_t start = sim::nowMs();
    EXPECT_EQ(transmit(READ_BINARY), RW_ERR_COMMUNICATION);
    int64_t took = sim::nowMs() - start;
    EXPECT_GE(took, int64_t{T1_SilentTransfers()} * card.bwtMs);
    EXPECT_LE(took, RW_CallBound(RW_CALL_TRANSMIT_T1, card.bwtMs, card.cardIfsc,
                                 static_cast<int32_t>(READ_BINARY.size()))
                        .silentMs);

    reset();
    emu::Config t0;
    t0.card = emu::CardType::T0;
    t0.silentAfter = 6;
    sim::EmulatorPeer t0Peer(t0);
    sim::setPeer(&t0Peer);
    ASSERT_EQ(RW_Open(PORT), RW_OK);
    ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
    start = sim::nowMs();
    EXPECT_EQ(transmit(READ_BINARY), RW_ERR_COMMUNICATION);
    took = sim::nowMs() - start;
    EXPECT_GE(took, int64_t{T1_SilentTransfers()} * T1_READER_LONG_TOTAL_MS);
    EXPECT_LE(took, RW_CallBound(RW_CALL_TRANSMIT_T0).silentMs);
}

// A card asking for time without end on an APDU: within the asking bound.
TEST_F(Bounds, AskingCardEndsWithinTheAskingBound)
{
    sim::EmulatorPeer peer;
    sim::setPeer(&peer);
    ASSERT_EQ(RW_Open(PORT), RW_OK);
    ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
    RwCardInfo card{};
    ASSERT_TRUE(RW_QueryCard(PORT, &card));
    peer.config().askForever = emu::Counted::always();
    const int64_t start = sim::nowMs();
    EXPECT_EQ(transmit(READ_BINARY), RW_ERR_COMMUNICATION);
    EXPECT_LE(sim::nowMs() - start, RW_CallBound(RW_CALL_TRANSMIT_T1, card.bwtMs, card.cardIfsc,
                                                 static_cast<int32_t>(READ_BINARY.size()))
                                        .askingMs);
    int32_t status = 0;
    ASSERT_TRUE(RW_QueryStatus(PORT, &status));
    EXPECT_EQ(status, STATUS_PEER_KEPT_ASKING);
}

// A power-down that the reader answers busy for longer than the library
// lets it: the call ends within its bound.
TEST_F(Bounds, BusyPowerDownEndsWithinItsBound)
{
    emu::Config config;
    config.busyMs = 2 * RD_BUSY_LIMIT_MS;
    sim::EmulatorPeer peer(config);
    sim::setPeer(&peer);
    ASSERT_EQ(RW_Open(PORT), RW_OK);
    ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
    const int64_t start = sim::nowMs();
    (void)RW_Deactivate(PORT, 1, 1);
    const int64_t took = sim::nowMs() - start;
    // The wall clock counts whole seconds: the limit may pass up to one early.
    EXPECT_GE(took, RD_BUSY_LIMIT_MS - 1000);
    EXPECT_LE(took, RW_CallBound(RW_CALL_DEACTIVATE).silentMs);
}

// One more resynchronisation, one more error answer, or more requests of
// the peer: every figure and every bound follows by what that adds, and
// nothing else moves.
TEST(RetryPolicy, EveryBoundFollowsAChangedNumber)
{
    const int64_t oneMoreTransfer = T1_READER_TOTAL_MS + T1_TRANSFER_SLACK_MS + T1_FrameMs(T1_BLOCK_OVERHEAD, BAUD);
    const int64_t oneMoreWorst =
        2 * T1_READER_TOTAL_MS + T1_TRANSFER_SLACK_MS + T1_FrameMs(T1_IFS_MAX + T1_BLOCK_OVERHEAD, BAUD);
    struct Calls {
        RwCall call;
        int exchangesRunningOut;  // exchanges of the call that run out their policy
    };
    const Calls calls[] = {{RW_CALL_OPEN, 2},       {RW_CALL_READER_COMMAND, 1}, {RW_CALL_ACTIVATE, 1},
                           {RW_CALL_DEACTIVATE, 1}, {RW_CALL_TRANSMIT_T0, 1},   {RW_CALL_TRANSMIT_T1, 1}};
    for (int change = 0; change < 2; ++change) {
        SCOPED_TRACE(change == 0 ? "resynchLimit + 1" : "retryLimit + 1");
        T1RetryPolicy changed = T1_POLICY;
        (change == 0 ? changed.resynchLimit : changed.retryLimit) += 1;
        EXPECT_EQ(T1_SilentTransfers(changed), T1_SilentTransfers() + 1);
        EXPECT_EQ(T1_AskingTransfers(changed), T1_AskingTransfers() + (change == 0 ? 1 : 0));
        for (const Calls &c : calls) {
            SCOPED_TRACE(c.call);
            // The T=1 card's waiting time is the reader route's, so that one
            // transfer costs the same everywhere but on the T=0 route.
            const RwCallBound now = RW_CallBoundUnder(T1_POLICY, c.call, T1_READER_TOTAL_MS, 32, 5);
            const RwCallBound then = RW_CallBoundUnder(changed, c.call, T1_READER_TOTAL_MS, 32, 5);
            const int64_t longer = c.call == RW_CALL_TRANSMIT_T0
                                       ? oneMoreTransfer - T1_READER_TOTAL_MS + T1_READER_LONG_TOTAL_MS
                                       : oneMoreTransfer;
            const int64_t longerWorst = c.call == RW_CALL_TRANSMIT_T0
                                            ? oneMoreWorst + 2 * (T1_READER_LONG_TOTAL_MS - T1_READER_TOTAL_MS)
                                            : oneMoreWorst;
            // Silent, the opening's closing command ends in its handshake,
            // which is one S(RESYNCH request) longer with one more allowed;
            // asking, every call's handshake after a missed answer is.
            const int64_t total = c.call == RW_CALL_TRANSMIT_T0 ? T1_READER_LONG_TOTAL_MS : T1_READER_TOTAL_MS;
            const int64_t handshakeLonger = change == 0 ? T1_HandshakeWorstMs(total, BAUD, changed) -
                                                              T1_HandshakeWorstMs(total, BAUD)
                                                        : 0;
            const int silentRunningOut = c.call == RW_CALL_OPEN && change == 1 ? 1 : c.exchangesRunningOut;
            EXPECT_EQ(then.silentMs - now.silentMs, silentRunningOut * longer);
            EXPECT_EQ(then.askingMs - now.askingMs, c.exchangesRunningOut * longerWorst + handshakeLonger);
        }
    }
    T1RetryPolicy longer = T1_POLICY;
    longer.peerTimeLimitMs += 1000;
    EXPECT_EQ(RW_CallBoundUnder(longer, RW_CALL_OPEN).askingMs - RW_CallBound(RW_CALL_OPEN).askingMs, 2000);
    EXPECT_EQ(RW_CallBoundUnder(longer, RW_CALL_OPEN).silentMs, RW_CallBound(RW_CALL_OPEN).silentMs);
    T1RetryPolicy moreRequests = T1_POLICY;
    moreRequests.peerRequestLimit += 10;
    EXPECT_EQ(T1_AskingTransfers(moreRequests), T1_AskingTransfers() + 10);
}

}  // namespace
