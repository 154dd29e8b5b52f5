// SPDX-License-Identifier: BSD-3-Clause
// Building and checking single blocks.
#include "t1_fixture.h"

namespace t1test {
namespace {

// ---- Building ----------------------------------------------------------------

using Building = T1Test;

// The lengths in infLengths add up to messageLength, as in 300 = 254 + 46, and their number is the
// number of frames the peer must have seen.
struct ChainCase {
    const char *name;
    int32_t route;
    int32_t ifs;
    int32_t messageLength;
    std::vector<int> infLengths;  // of the I-blocks on the wire, in order
};

class ChainingAtIfs : public T1Test, public ::testing::WithParamInterface<ChainCase> {};

// The peer acknowledges every chained block and answers the last one; the
// message must arrive cut at ifs, with M on all blocks but the last and N(S)
// alternating from 0.
TEST_P(ChainingAtIfs, CutsTheMessageIntoIfsSizedBlocks)
{
    const ChainCase &tc = GetParam();
    // Both limits get the same value, so a row gives the same cut whichever of the two its route
    // reads.
    port().readerIfs = tc.ifs;
    port().cardIfsc = tc.ifs;
    const uint8_t nad = tc.route == ROUTE_CARD ? NAD_CARD : NAD_TO_READER;
    const uint8_t answerNad = tc.route == ROUTE_CARD ? NAD_CARD : NAD_FROM_READER;
    // The peer works out each answer from the frame it has just got, so one lambda serves chains
    // of any length. Bit 6 of the PCB is N(S), bit 5 is M.
    sim::FunctionPeer peer([&](const Bytes &frame) -> sim::Step {
        const uint8_t ns = (frame[1] >> 6) & 1;
        if (frame[1] & 0x20) {
            // An acknowledgement names the block expected next, so N(R), in bit 4, is the opposite
            // of the N(S) received: N(S) 0 gives 0x90, N(S) 1 gives 0x80.
            return {{}, block(answerNad, static_cast<uint8_t>(0x80 | ((ns ^ 1) << 4)))};
        }
        // The peer numbers its own I-blocks apart from those it receives, so its first one carries
        // N(S) 0 even when the chain ended on N(S) 1.
        return {{}, block(answerNad, I_NS0, {0x90, 0x00})};
    });
    Bytes message;
    for (int i = 0; i < tc.messageLength; ++i) {
        // The pattern repeats after 256 bytes, and none of the block sizes in the table is 256, so
        // a block lost, doubled or swapped would show when the pieces are compared with the
        // message.
        message.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    ASSERT_EQ(exchange(message, tc.route), 0);
    // This has to be an ASSERT: the loop below indexes infLengths by frame number and would run
    // past its end if too many frames had been sent.
    ASSERT_EQ(peer.frames().size(), tc.infLengths.size());
    Bytes sent;
    for (size_t i = 0; i < peer.frames().size(); ++i) {
        const Bytes &frame = peer.frames()[i];
        const bool last = i + 1 == peer.frames().size();
        // For three blocks this gives 0x20, 0x60 and 0x00: N(S) goes 0, 1, 0 and M is missing on
        // the third.
        const uint8_t pcb = static_cast<uint8_t>(((i % 2) << 6) | (last ? 0x00 : 0x20));
        EXPECT_EQ(frame[0], nad) << "block " << i;
        EXPECT_EQ(frame[1], pcb) << "block " << i;
        EXPECT_EQ(frame[2], tc.infLengths[i]) << "block " << i;
        // The frame is exactly NAD PCB LEN INF LRC.
        EXPECT_EQ(frame, block(frame[0], frame[1], infOf(frame))) << "block " << i;
        const Bytes inf = infOf(frame);
        sent.insert(sent.end(), inf.begin(), inf.end());
    }
    EXPECT_EQ(sent, message);
    EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
}

// The rows sit on the edges of the cut. A message of 254 or 508 bytes at ifs 254 must not be
// followed by an empty block, one byte more than ifs must start a new block, and 255 is the
// largest value LEN can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainingAtIfs,
    ::testing::Values(ChainCase{"ReaderExactlyIfs", ROUTE_READER, 254, 254, {254}},
                      ChainCase{"ReaderIfsPlusOne", ROUTE_READER, 254, 255, {254, 1}},
                      ChainCase{"Reader300", ROUTE_READER, 254, 300, {254, 46}},
                      ChainCase{"ReaderTwiceIfs", ROUTE_READER, 254, 508, {254, 254}},
                      ChainCase{"CardOneByte", ROUTE_CARD, 32, 1, {1}},
                      ChainCase{"CardIfsPlusOne", ROUTE_CARD, 32, 33, {32, 1}},
                      ChainCase{"CardThreeBlocks", ROUTE_CARD, 32, 65, {32, 32, 1}},
                      ChainCase{"CardIfsOne", ROUTE_CARD, 1, 3, {1, 1, 1}},
                      ChainCase{"CardIfsLargest", ROUTE_CARD, 255, 256, {255, 1}}),
    [](const auto &p) { return std::string(p.param.name); });

// Frames written out by hand, so that the LRC is not checked against the
// tests' own block helper only.
TEST_F(Building, LrcIsTheXorOfAllBytesBeforeIt)
{
    // Worked out for the first frame: 0x12 ^ 0x00 ^ 0x02 ^ 0xD0 ^ 0xC0 = 0x00. Its answer gives
    // 0x21 ^ 0x00 ^ 0x01 ^ 0x55 = 0x75, and the card frame 0x00 ^ 0x40 ^ 0x01 ^ 0xA5 = 0xE4.
    sim::ScriptedPeer peer({
        {Bytes{0x12, 0x00, 0x02, 0xD0, 0xC0, 0x00}, Bytes{0x21, 0x00, 0x01, 0x55, 0x75}},
        {Bytes{0x00, 0x40, 0x01, 0xA5, 0xE4}, Bytes{0x00, 0x40, 0x01, 0x66, 0x27}},
    });
    EXPECT_EQ(exchange({0xD0, 0xC0}), 0);
    EXPECT_EQ(reply(), Bytes{0x55});
    // With the card's pair at 1 the second exchange goes out with PCB 0x40, and the answer with
    // PCB 0x40 carries the number expected. The first exchange used the reader's pair.
    port().cardSendSeq = 1;
    port().cardRecvSeq = 1;
    EXPECT_EQ(exchange({0xA5}, ROUTE_CARD), 0);
    EXPECT_EQ(reply(), Bytes{0x66});
    EXPECT_PEER_DONE(peer);
}

struct RBlockCase {
    uint8_t nextPcb;
    int32_t recvSeq;
    uint8_t pcb;
};

TEST_F(Building, RBlockCarriesRecvSeqAsNr)
{
    // N(R) is bit 4, so recvSeq 1 adds 0x10 to the PCB while the error code in the low bits stays:
    // 0x82 becomes 0x92.
    const RBlockCase cases[] = {
        {0x80, 0, 0x80}, {0x80, 1, 0x90}, {0x81, 0, 0x81}, {0x81, 1, 0x91}, {0x82, 0, 0x82}, {0x82, 1, 0x92},
    };
    for (const auto &tc : cases) {
        Bench bench;
        engine().protocol.protocolState = ST_AWAIT_REPLY_NS1;
        engine().protocol.recvSeq = tc.recvSeq;
        engine().exchange.nextPcb = tc.nextPcb;
        // Starting from 1 rather than 0 shows both a chunk counted for an R-block and a counter
        // put back to 0.
        int32_t chunk = 1;
        T1_BuildBlock(NAD_TO_READER, KIND_MESSAGE, chunk, engine(), 254);
        EXPECT_EQ(bench.built(), block(NAD_TO_READER, tc.pcb)) << std::hex << int(tc.nextPcb) << " " << tc.recvSeq;
        EXPECT_EQ(engine().protocol.protocolState, ST_AWAIT_REPLY_NS1) << "an R-block leaves the state";
        EXPECT_EQ(chunk, 1);
    }
}

TEST_F(Building, SResponsesEchoTheRequest)
{
    {
        // The S(IFS request) was received into the same buffer: its INF stays.
        Bench bench;
        bench.receive(block(NAD_FROM_READER, S_IFS_REQUEST, {0x47}));
        engine().protocol.protocolState = ST_AWAIT_REPLY_NS0;
        // The response is chosen by nextPcb alone here: the kind stays KIND_MESSAGE, because the
        // peer's request interrupts a message exchange that goes on afterwards. That is why the
        // state must come out unchanged.
        engine().exchange.nextPcb = 0xE1;
        int32_t chunk = 1;
        T1_BuildBlock(NAD_TO_READER, KIND_MESSAGE, chunk, engine(), 254);
        EXPECT_EQ(bench.built(), block(NAD_TO_READER, S_IFS_RESPONSE, {0x47}));
        EXPECT_EQ(engine().protocol.protocolState, ST_AWAIT_REPLY_NS0);
    }
    {
        Bench bench;
        port().wtxMultiplier = 0x105;  // only the low byte goes out
        engine().protocol.protocolState = ST_AWAIT_REPLY_NS0;
        engine().exchange.nextPcb = 0xE3;
        int32_t chunk = 1;
        T1_BuildBlock(NAD_CARD, KIND_MESSAGE, chunk, engine(), 32);
        EXPECT_EQ(bench.built(), block(NAD_CARD, S_WTX_RESPONSE, {0x05}));
        EXPECT_EQ(engine().protocol.protocolState, ST_AWAIT_REPLY_NS0);
    }
    {
        Bench bench;
        // Unlike the IFS and WTX responses, the ABORT response changes the state: the chain that
        // was waiting for an acknowledgement is given up, and the exchange moves to
        // ST_ABORT_ANSWERED.
        engine().protocol.protocolState = ST_AWAIT_ACK_NS1;
        engine().exchange.nextPcb = 0xE2;
        int32_t chunk = 1;
        T1_BuildBlock(NAD_TO_READER, KIND_MESSAGE, chunk, engine(), 254);
        EXPECT_EQ(bench.built(), block(NAD_TO_READER, S_ABORT_RESPONSE));
        EXPECT_EQ(engine().protocol.protocolState, ST_ABORT_ANSWERED);
    }
}

// The exchange tests have a different struct of the same name. The two do not clash because each
// is in an unnamed namespace of its own source file.
struct RequestCase {
    int32_t kind;
    int32_t retryCount;
    Bytes frame;
    int32_t state;
    uint8_t nextPcb;
    int32_t explicitResynch;
};

// Above two retries the next block is an S(RESYNCH request) whatever the
// exchange, and then it was not asked for.
TEST_F(Building, RequestsAndTheForcedResynch)
{
    // The limit lies between 2 and 3: KIND_IFS with two retries still builds its own request, with
    // three it builds the RESYNCH. KIND_RESYNCH shows the difference in explicitResynch: 1 when it
    // was asked for, 0 once the retries force it.
    const RequestCase cases[] = {
        {KIND_RESYNCH, 0, block(NAD_TO_READER, S_RESYNCH_REQUEST), ST_RESYNCH_REQUESTED, 0xC0, 1},
        {KIND_IFS, 2, block(NAD_TO_READER, S_IFS_REQUEST, {0xFE}), ST_IFS_REQUESTED, 0xC1, 0},
        {KIND_ABORT, 0, block(NAD_TO_READER, S_ABORT_REQUEST), ST_ABORT_REQUESTED, 0xC2, 0},
        {KIND_RESYNCH, 3, block(NAD_TO_READER, S_RESYNCH_REQUEST), ST_RESYNCH_REQUESTED, 0xC0, 0},
        {KIND_IFS, 3, block(NAD_TO_READER, S_RESYNCH_REQUEST), ST_RESYNCH_REQUESTED, 0xC0, 0},
        {KIND_ABORT, 4, block(NAD_TO_READER, S_RESYNCH_REQUEST), ST_RESYNCH_REQUESTED, 0xC0, 0},
        {KIND_MESSAGE, 3, block(NAD_TO_READER, S_RESYNCH_REQUEST), ST_RESYNCH_REQUESTED, 0xC0, 0},
    };
    for (const auto &tc : cases) {
        Bench bench;
        engine().protocol.ifsRequestValue = 0xFE;
        // The value 7 is neither of the two expected results, so the check passes only if the
        // build has written the field.
        engine().protocol.explicitResynch = 7;
        engine().protocol.protocolState = ST_AWAIT_REPLY_NS0;
        engine().exchange.retryCount = tc.retryCount;
        engine().exchange.nextPcb = 0x82;  // what a message exchange would send otherwise
        // The message exchange gets four bytes it could send, so the KIND_MESSAGE row shows that
        // the forced RESYNCH goes ahead of waiting data and leaves chunk at 0.
        engine().exchange.messageBuffer = bench.saved;
        engine().exchange.messageLength = 4;
        int32_t chunk = 0;
        T1_BuildBlock(NAD_TO_READER, tc.kind, chunk, engine(), 254);
        SCOPED_TRACE(testing::Message() << "kind " << tc.kind << " retry " << tc.retryCount);
        EXPECT_EQ(bench.built(), tc.frame);
        EXPECT_EQ(engine().protocol.protocolState, tc.state);
        EXPECT_EQ(engine().exchange.nextPcb, tc.nextPcb);
        if (tc.kind == KIND_RESYNCH || tc.retryCount > 2) {
            EXPECT_EQ(engine().protocol.explicitResynch, tc.explicitResynch);
        }
        EXPECT_EQ(chunk, 0) << "no chunk is used up";
    }
}

// On the wire: an IFS request answered three times with a damaged block
// turns into an S(RESYNCH request) on the fourth build.
TEST_F(Building, IfsRequestTurnsIntoResynchAfterThreeRetries)
{
    // The three IFS requests are built with 0, 1 and 2 retries behind them. The third damaged
    // answer makes it 3, which is above the limit, so the fourth build is the RESYNCH.
    const Bytes bad = damaged(block(NAD_FROM_READER, S_IFS_RESPONSE, {0xFE}));
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, S_IFS_REQUEST, {0xFE}), bad},
        {block(NAD_TO_READER, S_IFS_REQUEST, {0xFE}), bad},
        {block(NAD_TO_READER, S_IFS_REQUEST, {0xFE}), bad},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
    });
    // The errors forced the resynchronisation: the last error is the result.
    EXPECT_EQ(T1_Control(1, 0x10, REQ_IFS, 254), -7);
    EXPECT_PEER_DONE(peer);
}

// ---- Checking ----------------------------------------------------------------

struct CheckCase {
    const char *name;
    uint8_t sentNad;
    Bytes received;
    // How the read ended: 0 for a complete read, -2 for a time-out, -7 for an incomplete block.
    // The table expects other failures, -10 and -1, to be handed on as they are.
    int32_t lineStatus;
    // 0 means the block can be used, 1 that it was rejected and an event says why, and a negative
    // value is the line's own failure.
    int32_t result;        // of T1_CheckBlock
    int32_t event;         // when rejected
    int32_t status;        // exchangeStatus afterwards
};

class Checking : public T1Test, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Checking, DecidesWhetherTheBlockCanBeUsed)
{
    const CheckCase &tc = GetParam();
    Bench bench;
    engine().exchange.sentNad = tc.sentNad;
    bench.receive(tc.received, tc.lineStatus);
    // The values 99 and 0x42 are not results of the check, so they show whether it wrote the
    // fields. A rejection must replace the PCB with 0xFF, so that the rejected block's type is not
    // acted on.
    engine().protocol.protocolEvent = 99;
    engine().exchange.receivedPcb = 0x42;
    EXPECT_EQ(T1_CheckBlock(engine()), tc.result);
    EXPECT_EQ(engine().exchange.exchangeStatus, tc.status);
    if (tc.result == 1) {
        EXPECT_EQ(engine().protocol.protocolEvent, tc.event);
        EXPECT_EQ(engine().exchange.receivedPcb, 0xFF);
    } else {
        EXPECT_EQ(engine().protocol.protocolEvent, 99) << "no event without a rejection";
    }
}

// A block whose LEN says 2 but which is 5 bytes long, with a correct LRC over
// what stands there.
Bytes lengthMismatch()
{
    // LEN 2 calls for 3 + 2 + 1 = 6 bytes. The LRC over the four bytes present is 0x32 and
    // correct, so the length is the one thing that can cause the rejection.
    Bytes b{0x21, 0x00, 0x02, 0x11};
    b.push_back(0x21 ^ 0x00 ^ 0x02 ^ 0x11);
    return b;
}

// A block sent to the reader may be answered from 0x21 or 0x00, one sent to the card from 0x00.
// The NAD is judged before the LRC, so a block wrong in both gives -25. A time-out counts as no
// answer even if some bytes came, unlike a block reported incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, Checking,
    ::testing::Values(
        CheckCase{"ReaderAnswer21", NAD_TO_READER, block(NAD_FROM_READER, I_NS0, {1}), 0, 0, 0, 0},
        CheckCase{"ReaderAnswer00", NAD_TO_READER, block(NAD_CARD, I_NS0, {1}), 0, 0, 0, 0},
        CheckCase{"ReaderAnswer20", NAD_TO_READER, block(0x20, I_NS0, {1}), 0, 1, EV_WRONG_NAD, -25},
        CheckCase{"ReaderAnswer12", NAD_TO_READER, block(NAD_TO_READER, I_NS0, {1}), 0, 1, EV_WRONG_NAD, -25},
        CheckCase{"CardAnswer00", NAD_CARD, block(NAD_CARD, I_NS1), 0, 0, 0, 0},
        CheckCase{"CardAnswer21", NAD_CARD, block(NAD_FROM_READER, I_NS0), 0, 1, EV_WRONG_NAD, -25},
        CheckCase{"WrongNadBeforeBadLrc", NAD_TO_READER, damaged(block(0x20, I_NS0)), 0, 1, EV_WRONG_NAD, -25},
        CheckCase{"BadLrc", NAD_TO_READER, damaged(block(NAD_FROM_READER, I_NS0, {1, 2})), 0, 1, EV_BAD_BLOCK, -7},
        CheckCase{"RBlockWithInf", NAD_TO_READER, block(NAD_FROM_READER, R_NR0, {0}), 0, 1, EV_BAD_BLOCK, -7},
        CheckCase{"RErrorBlockWithInf", NAD_TO_READER, block(NAD_FROM_READER, R_EDC_ERROR_NR1, {0}), 0, 1, EV_BAD_BLOCK,
                  -7},
        CheckCase{"SBlockWithInfIsSound", NAD_TO_READER, block(NAD_FROM_READER, S_RESYNCH_RESPONSE, {0}), 0, 0, 0, 0},
        CheckCase{"LengthMismatch", NAD_TO_READER, lengthMismatch(), 0, 1, EV_BAD_BLOCK, -7},
        CheckCase{"TimeoutNoBytes", NAD_TO_READER, Bytes{}, -2, 1, EV_NO_ANSWER, -21},
        CheckCase{"TimeoutPartialBytes", NAD_TO_READER, Bytes{0x21, 0x00}, -2, 1, EV_NO_ANSWER, -21},
        CheckCase{"Incomplete", NAD_TO_READER, Bytes{0x21, 0x00, 0x05, 1, 2}, -7, 1, EV_BAD_BLOCK, -7},
        CheckCase{"LineFailed", NAD_TO_READER, Bytes{}, -10, -10, 0, -10},
        CheckCase{"PortClosed", NAD_TO_READER, Bytes{}, -1, -1, 0, -1}),
    [](const auto &p) { return std::string(p.param.name); });

// On the wire, a received block with a wrong NAD or a damaged block is never
// data: the exchange answers with an R-block and takes the next good reply.
TEST_F(Building, RejectedBlocksAreNeverTakenAsData)
{
    // Each rejection picks its own error code: the wrong NAD is answered with "other error", the
    // damaged block with "EDC error". N(R) stays 0 in both, because no block with N(S) 0 has been
    // accepted yet.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(0x20, I_NS0, {0xBA, 0xD0})},
        {block(NAD_TO_READER, R_OTHER_ERROR_NR0), damaged(block(NAD_FROM_READER, I_NS0, {0xBA, 0xD1}))},
        {block(NAD_TO_READER, R_EDC_ERROR_NR0), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0}), 0);
    EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
    EXPECT_PEER_DONE(peer);
}

TEST_F(Building, ResendBringsBackTheSavedBlockAndCounts)
{
    Bench bench;
    const Bytes saved = block(NAD_TO_READER, I_NS1, {1, 2, 3});
    std::copy(saved.begin(), saved.end(), bench.saved.begin());
    engine().exchange.savedLength = static_cast<int32_t>(saved.size());
    // The received R-block now lies where the next block is sent from, so the resend has to copy
    // the saved block back over it, length included.
    bench.receive(block(NAD_FROM_READER, R_EDC_ERROR_NR1));
    T1_Resend(engine().exchange);
    EXPECT_EQ(bench.built(), saved);
    EXPECT_EQ(engine().exchange.resendCount, 1);
    EXPECT_EQ(engine().exchange.resynchCount, 0);
    // Once a RESYNCH request was sent, a retransmission is a further one.
    engine().exchange.resynchCount = 1;
    // This time resendCount drops from 1 to 0 and resynchCount rises from 1 to 2: the two counters
    // limit different stages, and a repeat counts for the stage the exchange is in.
    T1_Resend(engine().exchange);
    EXPECT_EQ(engine().exchange.resendCount, 0);
    EXPECT_EQ(engine().exchange.resynchCount, 2);
}

}  // namespace
}  // namespace t1test
