// SPDX-License-Identifier: BSD-3-Clause
// The exchange state machine, on the wire: chains both ways, error recovery,
// retransmission, resynchronisation, ABORT, IFS and WTX from the peer.
#include "t1_fixture.h"

namespace t1test {
namespace {

// ---- The table ---------------------------------------------------------------

// The 180 action codes as numbers, one row per state, events 1 to 18.
constexpr uint8_t EXPECTED_TABLE[10][18] = {
    {1, 1, 2, 2, 25, 25, 15, 15, 81, 82, 83, 25, 25, 25, 6, 25, 31, 30},
    {1, 1, 2, 2, 25, 25, 15, 15, 81, 82, 83, 25, 25, 25, 6, 25, 31, 30},
    {5, 5, 5, 5, 12, 12, 16, 16, 81, 82, 83, 25, 25, 25, 6, 25, 31, 30},
    {5, 5, 5, 5, 12, 12, 16, 16, 81, 82, 83, 25, 25, 25, 6, 25, 31, 30},
    {3, 3, 4, 4, 23, 23, 17, 17, 81, 82, 83, 23, 23, 23, 24, 24, 32, 30},
    {3, 3, 4, 4, 23, 23, 17, 17, 81, 82, 83, 23, 23, 23, 24, 24, 32, 30},
    {20, 20, 21, 21, 22, 22, 70, 70, 81, 82, 83, 70, 70, 70, 6, 25, 31, 30},
    {92, 92, 92, 92, 92, 92, 92, 92, 92, 92, 92, 92, 92, 97, 99, 99, 31, 30},
    {91, 91, 91, 91, 91, 91, 91, 91, 91, 91, 91, 91, 96, 91, 98, 98, 31, 30},
    {90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 95, 90, 90, 93, 93, 31, 30},
};

TEST(TransitionTable, HoldsTheActionOfEveryStateAndEvent)
{
    static_assert(TransitionTable.size() == 180);
    for (int s = 1; s <= 10; ++s) {
        for (int e = 1; e <= 18; ++e) {
            EXPECT_EQ(TransitionTable[static_cast<size_t>((s - 1) * 18 + (e - 1))], EXPECTED_TABLE[s - 1][e - 1])
                << "state " << s << " event " << e;
            EXPECT_EQ(T1_Action(s, e), EXPECTED_TABLE[s - 1][e - 1]);
        }
    }
    EXPECT_EQ(T1_Action(ST_RESYNCH_REQUESTED, EV_RESYNCH_RESPONSE), ACT_END_RESYNCH);
    EXPECT_EQ(T1_Action(ST_AWAIT_ACK_NS1, EV_R_NR0), ACT_TAKE_CHAIN_ACK);
    EXPECT_EQ(T1_Action(0, 1), 0);
    EXPECT_EQ(T1_Action(1, 19), 0);
}

// ---- Chaining ------------------------------------------------------------------

// Sequence bits and state as the library sends each frame, i.e. after the
// step on the previous answer.
struct Snapshot {
    int32_t readerSend, readerRecv, cardSend, cardRecv, state;
    bool operator==(const Snapshot &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Snapshot &s)
{
    return os << "{reader " << s.readerSend << "/" << s.readerRecv << ", card " << s.cardSend << "/" << s.cardRecv
              << ", state " << s.state << "}";
}

// A scripted exchange that also notes the engine's state at every frame.
struct Recorder {
    std::vector<sim::Step> steps;
    std::vector<Snapshot> seen;
    std::vector<Bytes> frames;
    size_t next = 0;
    sim::FunctionPeer peer{[this](const Bytes &frame) {
        frames.push_back(frame);
        const PortContext &p = PortTable[1];
        seen.push_back({p.readerSendSeq, p.readerRecvSeq, p.cardSendSeq, p.cardRecvSeq, engine().protocol.protocolState});
        return next < steps.size() ? steps[next++] : sim::Step{};
    }};
    explicit Recorder(std::vector<sim::Step> s) : steps(std::move(s)) {}
    std::vector<Bytes> expected() const
    {
        std::vector<Bytes> out;
        for (const auto &s : steps) {
            out.push_back(s.expect);
        }
        return out;
    }
};

using Chaining = T1Test;

TEST_F(Chaining, ReplyInThreeChainedBlocksIsStoredInOnePiece)
{
    Recorder r({
        {block(NAD_TO_READER, I_NS0, {0xD0, 0x01}), block(NAD_FROM_READER, I_MORE_NS0, {0xA1, 0xA2})},
        {block(NAD_TO_READER, R_NR1), block(NAD_FROM_READER, I_MORE_NS1, {0xB1})},
        {block(NAD_TO_READER, R_NR0), block(NAD_FROM_READER, I_NS0, {0xC1, 0xC2, 0xC3})},
    });
    ASSERT_EQ(exchange({0xD0, 0x01}), 0);
    EXPECT_EQ(r.frames, r.expected());
    EXPECT_EQ(reply(), (Bytes{0xA1, 0xA2, 0xB1, 0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(length, 6);
    // recvSeq toggles on every block taken, sendSeq once when the reply
    // completes. The state is the one that the frame being sent set.
    const std::vector<Snapshot> expected = {
        {0, 0, 0, 0, ST_AWAIT_REPLY_NS0},
        {0, 1, 0, 0, ST_RECEIVE_CHAIN_NR1},
        {0, 0, 0, 0, ST_RECEIVE_CHAIN_NR0},
    };
    EXPECT_EQ(r.seen, expected);
    EXPECT_EQ(port().readerSendSeq, 1);
    EXPECT_EQ(port().readerRecvSeq, 1);
    EXPECT_EQ(port().cardSendSeq, 0);
}

TEST_F(Chaining, MessageInChunksTogglesSendSeqOnEachAcknowledgement)
{
    port().cardIfsc = 4;
    port().cardSendSeq = 1;
    Recorder r({
        {block(NAD_CARD, I_MORE_NS1, {1, 2, 3, 4}), block(NAD_CARD, R_NR0)},
        {block(NAD_CARD, I_MORE_NS0, {5, 6, 7, 8}), block(NAD_CARD, R_NR1)},
        {block(NAD_CARD, I_NS1, {9}), block(NAD_CARD, I_NS0, {0x90, 0x00})},
    });
    ASSERT_EQ(exchange({1, 2, 3, 4, 5, 6, 7, 8, 9}, ROUTE_CARD), 0);
    EXPECT_EQ(r.frames, r.expected());
    EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
    const std::vector<Snapshot> expected = {
        {0, 0, 1, 0, ST_AWAIT_ACK_NS1},
        {0, 0, 0, 0, ST_AWAIT_ACK_NS0},
        {0, 0, 1, 0, ST_AWAIT_REPLY_NS1},
    };
    EXPECT_EQ(r.seen, expected);
    EXPECT_EQ(port().cardSendSeq, 0);
    EXPECT_EQ(port().cardRecvSeq, 1);
}

// During the peer's chain a wrong N(S), a damaged block and a time-out are
// each answered with the acknowledging R-block that names the expected N(S);
// a chained block taken is progress, so the error count starts again.
TEST_F(Chaining, ErrorsWhileReceivingRepeatTheAcknowledgement)
{
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_MORE_NS0, {1})},
        {block(NAD_TO_READER, R_NR1), block(NAD_FROM_READER, I_MORE_NS0, {9})},  // N(S) 0 again
        {block(NAD_TO_READER, R_NR1), damaged(block(NAD_FROM_READER, I_MORE_NS1, {2}))},
        {block(NAD_TO_READER, R_NR1), block(NAD_FROM_READER, I_MORE_NS1, {2})},
        {block(NAD_TO_READER, R_NR0), {}},
        {block(NAD_TO_READER, R_NR0), truncated(block(NAD_FROM_READER, I_NS0, {3}), 3)},
        {block(NAD_TO_READER, R_NR0), block(NAD_FROM_READER, I_NS0, {3})},
    });
    EXPECT_EQ(exchange({0xD0}), 0);
    EXPECT_EQ(reply(), (Bytes{1, 2, 3}));
    EXPECT_PEER_DONE(peer);
}

// Three errors in a row also resynchronise in the middle of the peer's chain.
TEST_F(Chaining, ThreeErrorsWhileReceivingResynchronise)
{
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_MORE_NS0, {1})},
        {block(NAD_TO_READER, R_NR1), {}},
        {block(NAD_TO_READER, R_NR1), {}},
        {block(NAD_TO_READER, R_NR1), {}},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
    });
    EXPECT_EQ(exchange({0xD0}), -21);
    EXPECT_EQ(length, 1) << "the message length, not the partial reply";
    EXPECT_PEER_DONE(peer);
}

// An I-block from the peer while the library is still sending its chain.
TEST_F(Chaining, IBlockDuringTheLibrarysChainIsRefused)
{
    port().readerIfs = 1;
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_MORE_NS0, {0xD0}), block(NAD_FROM_READER, I_NS0, {0x90})},  // N(S) matches: -24
        {block(NAD_TO_READER, R_OTHER_ERROR_NR0), block(NAD_FROM_READER, I_NS1, {0x90})},   // N(S) wrong: -22
        {block(NAD_TO_READER, R_OTHER_ERROR_NR0), block(NAD_FROM_READER, R_NR1)},           // acknowledges the chunk
        {block(NAD_TO_READER, I_NS1, {0x31}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0, 0x31}), 0);
    EXPECT_PEER_DONE(peer);
}

// ---- Retransmission and resynchronisation --------------------------------------

using Recovery = T1Test;

TEST_F(Recovery, ChainedBlockIsSentAtMostThreeTimesThenResynch)
{
    port().readerIfs = 2;
    const Bytes chunk = block(NAD_TO_READER, I_MORE_NS0, {0xD0, 0x01});
    sim::ScriptedPeer peer({
        {chunk, block(NAD_FROM_READER, R_NR0)},  // N(R) = N(S) sent: send it again
        {chunk, block(NAD_FROM_READER, R_NR0)},
        {chunk, block(NAD_FROM_READER, R_NR0)},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
    });
    EXPECT_EQ(exchange({0xD0, 0x01, 0x02}), -24);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().readerSendSeq, 0);
    EXPECT_EQ(port().readerRecvSeq, 0);
}

// The peer's R-block with an error code naming our last block: the I-block
// goes again (twice), and the status is the one the R-block reported.
TEST_F(Recovery, PeerReportsErrorOnTheLastBlock)
{
    const Bytes iblock = block(NAD_TO_READER, I_NS0, {0xD0});
    for (uint8_t pcb : {uint8_t{0x81}, uint8_t{0x82}}) {
        sim::reset();
        sim::addDevice(1);
        sim::resetLinkState();
        ASSERT_EQ(COM_Open(1), 0);
        sim::ScriptedPeer peer({
            {iblock, block(NAD_FROM_READER, pcb)},
            {iblock, block(NAD_FROM_READER, pcb)},
            {iblock, block(NAD_FROM_READER, pcb)},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
        });
        EXPECT_EQ(exchange({0xD0}), pcb == 0x81 ? -2 : -25) << std::hex << int(pcb);
        EXPECT_PEER_DONE(peer);
    }
}

struct ErrorCase {
    const char *name;
    Bytes answer;       // the peer's answer, three times in a row
    uint8_t errorPcb;   // the library's R-block in between
    int32_t status;     // of the exchange after the resynchronisation
};

class ThreeErrors : public T1Test, public ::testing::WithParamInterface<ErrorCase> {};

// Three error answers in a row, then the S(RESYNCH request); once it is
// answered the exchange ends with the last error and the reader's pair is 0.
TEST_P(ThreeErrors, ForceAResynchAndKeepTheLastError)
{
    const ErrorCase &tc = GetParam();
    port().readerSendSeq = 1;
    port().readerRecvSeq = 1;
    const Bytes r = block(NAD_TO_READER, tc.errorPcb);
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS1, {0xD0, 0x31}), tc.answer},
        {r, tc.answer},
        {r, tc.answer},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
    });
    EXPECT_EQ(exchange({0xD0, 0x31}), tc.status);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(length, 2) << "length still holds the message length";
    EXPECT_EQ(port().readerSendSeq, 0);
    EXPECT_EQ(port().readerRecvSeq, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreeErrors,
    ::testing::Values(
        ErrorCase{"Silence", Bytes{}, 0x92, -21},
        ErrorCase{"PartialPrologue", Bytes{0x21, 0x40}, 0x92, -21},
        ErrorCase{"Damaged", damaged(block(NAD_FROM_READER, I_NS1, {0x90, 0x00})), 0x91, -7},
        ErrorCase{"Incomplete", truncated(block(NAD_FROM_READER, I_NS1, {0x90, 0x00}), 4), 0x91, -7},
        ErrorCase{"RBlockWithInf", block(NAD_FROM_READER, R_NR1, {0}), 0x91, -7},
        ErrorCase{"UnknownPcb", block(NAD_FROM_READER, S_RESYNCH_REQUEST), 0x92, -25},
        ErrorCase{"WrongNs", block(NAD_FROM_READER, I_NS0, {0x90, 0x00}), 0x92, -22},
        ErrorCase{"WrongNad", block(0x20, I_NS1, {0x90, 0x00}), 0x92, -21},
        ErrorCase{"AckInsteadOfReply", block(NAD_FROM_READER, R_NR0), 0x92, -25},
        ErrorCase{"PeerErrorOtherNr", block(NAD_FROM_READER, R_EDC_ERROR_NR0), 0x92, -22},
        ErrorCase{"UnexpectedSResponse", block(NAD_FROM_READER, S_IFS_RESPONSE, {0x20}), 0x92, -25}),
    [](const auto &p) { return std::string(p.param.name); });

// A sound block with PCB 0xC0 gives R(0x82) also after an earlier error, and
// a wrong N(S) is answered with R(0x82) naming the expected one; a good reply
// afterwards still ends the exchange with 0.
TEST_F(Recovery, RecoversWhenTheGoodReplyFollows)
{
    {
        sim::ScriptedPeer peer({
            {block(NAD_TO_READER, I_NS0, {0xD0}), {}},
            {block(NAD_TO_READER, R_OTHER_ERROR_NR0), block(NAD_FROM_READER, S_RESYNCH_REQUEST)},
            {block(NAD_TO_READER, R_OTHER_ERROR_NR0), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
        });
        EXPECT_EQ(exchange({0xD0}), 0);
        EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
        EXPECT_PEER_DONE(peer);
    }
    {
        // An answer went missing in that exchange: this one begins with the
        // handshake, after which the reader pair is 0/0.
        sim::ScriptedPeer peer({
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
            {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_NS1, {0x6A, 0x82})},
            {block(NAD_TO_READER, R_OTHER_ERROR_NR0), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
        });
        EXPECT_EQ(exchange({0xD0}), 0);
        EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
        EXPECT_PEER_DONE(peer);
    }
}

// In state 10 an answer other than the RESYNCH response sends the request
// again; a third unusable answer to it ends the exchange with -26.
TEST_F(Recovery, UnusableAnswersToTheResynchRequest)
{
    {
        sim::ScriptedPeer peer({
            {block(NAD_TO_READER, I_NS0, {0xD0}), {}},
            {block(NAD_TO_READER, R_OTHER_ERROR_NR0), {}},
            {block(NAD_TO_READER, R_OTHER_ERROR_NR0), {}},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},  // unexpected: -28
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
        });
        EXPECT_EQ(exchange({0xD0}), -28);
        EXPECT_PEER_DONE(peer);
    }
    {
        SetUp();  // a port in step: the exchange above left the reader behind
        const Bytes bad = damaged(block(NAD_FROM_READER, S_RESYNCH_RESPONSE));
        sim::ScriptedPeer peer({
            {block(NAD_TO_READER, I_NS0, {0xD0}), {}},
            {block(NAD_TO_READER, R_OTHER_ERROR_NR0), {}},
            {block(NAD_TO_READER, R_OTHER_ERROR_NR0), {}},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), bad},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), bad},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), bad},
        });
        EXPECT_EQ(exchange({0xD0}), -26);
        EXPECT_PEER_DONE(peer);
    }
}

// ---- ABORT from the peer --------------------------------------------------------

using PeerAbort = T1Test;

TEST_F(PeerAbort, WhileSendingTheNextIBlockIsTheReply)
{
    port().readerIfs = 2;
    Recorder r({
        {block(NAD_TO_READER, I_MORE_NS0, {0xD0, 0x01}), block(NAD_FROM_READER, S_ABORT_REQUEST)},
        {block(NAD_TO_READER, S_ABORT_RESPONSE), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0, 0x01, 0x02}), 0);
    EXPECT_EQ(r.frames, r.expected());
    EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
    // The abort took our chained block as received: sendSeq moved on then.
    EXPECT_EQ(r.seen[1], (Snapshot{1, 0, 0, 0, ST_ABORT_ANSWERED}));
    EXPECT_EQ(engine().protocol.protocolState, ST_ABORT_ANSWERED);
    EXPECT_EQ(port().readerSendSeq, 1);
    EXPECT_EQ(port().readerRecvSeq, 1);
}

TEST_F(PeerAbort, WhileReceivingTheNewReplyStartsAtPositionZero)
{
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_MORE_NS0, {0xA1, 0xA2, 0xA3})},
        {block(NAD_TO_READER, R_NR1), block(NAD_FROM_READER, S_ABORT_REQUEST)},
        {block(NAD_TO_READER, S_ABORT_RESPONSE), block(NAD_FROM_READER, I_MORE_NS1, {0xB1})},   // chained again, N(S) 1
        {block(NAD_TO_READER, R_NR0), block(NAD_FROM_READER, I_NS0, {0xB2})},
    });
    EXPECT_EQ(exchange({0xD0}), 0);
    EXPECT_EQ(reply(), (Bytes{0xB1, 0xB2}));
    EXPECT_PEER_DONE(peer);
}

struct AfterAbortCase {
    const char *name;
    Bytes answer;
    int32_t status;
};

class AfterAbort : public T1Test, public ::testing::WithParamInterface<AfterAbortCase> {};

// After the S(ABORT response) sent in state 1 (sendSeq is then 1), a block
// other than an I-block ends the exchange.
TEST_P(AfterAbort, EndsTheExchange)
{
    const AfterAbortCase &tc = GetParam();
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, S_ABORT_REQUEST)},
        {block(NAD_TO_READER, S_ABORT_RESPONSE), tc.answer},
    });
    EXPECT_EQ(exchange({0xD0}), tc.status);
    EXPECT_PEER_DONE(peer);
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterAbort,
                         ::testing::Values(AfterAbortCase{"RBlockNamingSendSeq", block(NAD_FROM_READER, R_NR1), -23},
                                           AfterAbortCase{"RBlockOtherNr", block(NAD_FROM_READER, R_NR0), -22},
                                           AfterAbortCase{"RErrorBlock", block(NAD_FROM_READER, R_EDC_ERROR_NR1), -25},
                                           AfterAbortCase{"SResponse", block(NAD_FROM_READER, S_RESYNCH_RESPONSE),
                                                          -25}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- IFS and WTX requests from the peer -------------------------------------------

using PeerRequests = T1Test;

// Answered in place with the very byte requested; the library's own INF limit
// stays, so the next chunk is still readerIfs long.
TEST_F(PeerRequests, IfsRequestIsEchoedAndChangesNothing)
{
    port().readerIfs = 2;
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_MORE_NS0, {0xD0, 0x01}), block(NAD_FROM_READER, S_IFS_REQUEST, {0x10})},
        {block(NAD_TO_READER, S_IFS_RESPONSE, {0x10}), block(NAD_FROM_READER, R_NR1)},
        {block(NAD_TO_READER, I_NS1, {0x02, 0x03}), block(NAD_FROM_READER, S_IFS_REQUEST, {0xFE})},
        {block(NAD_TO_READER, S_IFS_RESPONSE, {0xFE}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0, 0x01, 0x02, 0x03}), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().readerIfs, 2);
}

// The extension holds for the one transfer after the S(WTX response).
TEST_F(PeerRequests, WtxOnTheCardRouteLengthensOneWait)
{
    port().bwtMs = 2000;
    port().cwtMs = 50;
    sim::ScriptedPeer peer({
        {block(NAD_CARD, I_NS0, {0x00, 0xB0}), block(NAD_CARD, S_WTX_REQUEST, {0x05})},
        {block(NAD_CARD, S_WTX_RESPONSE, {0x05}), block(NAD_CARD, I_NS0, {0x90, 0x00}), 9500},
        {block(NAD_CARD, I_NS1, {0x00, 0xB0}), block(NAD_CARD, I_NS1, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0x00, 0xB0}, ROUTE_CARD), 0);
    EXPECT_EQ(port().wtxMultiplier, 1);
    EXPECT_EQ(exchange({0x00, 0xB0}, ROUTE_CARD), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(totalTimeouts(), (std::vector<uint32_t>{2000, 10000, 2000}));
    EXPECT_EQ(intervalTimeouts(), (std::vector<uint32_t>{100, 100, 100}));
}

TEST_F(PeerRequests, WtxOnTheReaderRouteIsAnsweredButWaitsAsEver)
{
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, S_WTX_REQUEST, {0x03})},
        {block(NAD_TO_READER, S_WTX_RESPONSE, {0x03}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0}), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(totalTimeouts(), (std::vector<uint32_t>{2000, 2000}));
    EXPECT_EQ(port().wtxMultiplier, 1);
}

// ---- The card answered by the reader ------------------------------------------------

TEST_F(Recovery, CardAnsweredByTheReaderEndsAtOnce)
{
    for (uint8_t nad : {uint8_t{0x21}, uint8_t{0x01}}) {
        sim::reset();
        sim::addDevice(1);
        sim::resetLinkState();
        ASSERT_EQ(COM_Open(1), 0);
        port().cardSendSeq = 1;
        port().cardRecvSeq = 1;
        sim::ScriptedPeer peer({{block(NAD_CARD, I_NS1, {0x00, 0xA4}), block(nad, I_NS0, {0x6F, 0x00})}});
        EXPECT_EQ(exchange({0x00, 0xA4}, ROUTE_CARD), -4) << std::hex << int(nad);
        EXPECT_PEER_DONE(peer);
        EXPECT_EQ(sim::written(1).size(), 1u);
        EXPECT_EQ(port().cardSendSeq, 1);
        EXPECT_EQ(port().cardRecvSeq, 1);
        EXPECT_EQ(port().readerSendSeq, 0);
        EXPECT_EQ(port().readerRecvSeq, 0);
    }
}

// A reply to a reader command with NAD 0x00 is accepted and, by its source
// nibble, stores the bits into the card pair.
TEST_F(Chaining, SequenceBitsGoToThePairOfTheAnsweringNad)
{
    sim::ScriptedPeer peer({{block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_CARD, I_NS0, {0x90, 0x00})}});
    EXPECT_EQ(exchange({0xD0}), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().readerSendSeq, 0);
    EXPECT_EQ(port().readerRecvSeq, 0);
    EXPECT_EQ(port().cardSendSeq, 1);
    EXPECT_EQ(port().cardRecvSeq, 1);
}

}  // namespace
}  // namespace t1test
