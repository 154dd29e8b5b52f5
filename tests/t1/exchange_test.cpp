// SPDX-License-Identifier: BSD-3-Clause
// The exchange driver and its entry points: arguments and device numbers,
// routes and their time-outs, linkBroken, S-block requests, sequence pairs,
// reply bounds and silent lines.
#include "t1/retry_policy.h"
#include "t1_fixture.h"

namespace t1test {
namespace {

// ---- Arguments and device numbers ---------------------------------------------

struct ExchangeArgs {
    // The status tells two refusals apart: -11 for an argument that can't be right, -1 for a valid
    // device number whose port is not open.
    int32_t device;
    int32_t length;
    int32_t status;
};

TEST_F(T1Test, ExchangeRefusesArgumentsBeforeSendingAnything)
{
    // The device rows stand on both sides of the limits: 33 and 34 are accepted but 32 and 35 are
    // not, 49 to 56 ends before 57, 64 to 71 before 72, and 768 to 1020 before 1021. Device 33
    // with length 0 gives -11, so the length is judged before the port is looked at.
    const ExchangeArgs cases[] = {
        {5, 2, -11},   {0, 2, -11},    {-1, 2, -11},   {32, 2, -11},   {35, 2, -11},  {48, 2, -11},
        {57, 2, -11},  {63, 2, -11},   {72, 2, -11},   {767, 2, -11},  {1021, 2, -11},
        {33, 2, -1},   {34, 2, -1},    {49, 2, -1},    {50, 2, -1},    {56, 2, -1},   {64, 2, -1},
        {71, 2, -1},   {768, 2, -1},   {1020, 2, -1},
        {1, 0, -11},   {1, -3, -11},   {33, 0, -11},   {2, 2, -1},  // port 2 is not open
    };
    sim::ScriptedPeer peer;
    for (const auto &tc : cases) {
        // Sixteen bytes are more than any length in the table, so no row is refused for its buffer
        // size.
        std::vector<uint8_t> buf(16, 0xD0);
        int32_t len = tc.length;
        EXPECT_EQ(T1_Exchange(tc.device, &len, buf, ROUTE_READER), tc.status) << "device " << tc.device;
        // The length is also where a reply's length is returned, so a refused call must leave the
        // caller's value as it was.
        EXPECT_EQ(len, tc.length);
    }
    EXPECT_TRUE(sim::written(1).empty());
    // A refusal is not a line failure: were the link marked here, the next exchange would begin
    // with a needless RESYNCH.
    EXPECT_EQ(port().linkBroken, 0);
}

// The message is read from the caller's buffer, so it cannot be longer.
TEST_F(T1Test, ExchangeRefusesAMessageLongerThanItsBuffer)
{
    sim::ScriptedPeer peer;
    std::vector<uint8_t> buf(8, 0xD0);
    // One byte more than the buffer holds is the smallest length that must be refused.
    int32_t len = 9;
    EXPECT_EQ(T1_Exchange(1, &len, buf, ROUTE_READER), -11);
    EXPECT_TRUE(sim::written(1).empty());
}

struct ControlArgs {
    int32_t device, nad, request, ifs, status;
};

TEST_F(T1Test, ControlRefusesArgumentsBeforeSendingAnything)
{
    // Devices 49, 50 and 56, which an exchange accepts, get -12 here, but a NAD outside one byte
    // is found first: 50 with 256 gives -11. The high half of the NAD must be 0 or 1, so 0x20 and
    // 0x25 fail. An IFS of -254 has the low byte 0x02, so it has to be judged as a whole number.
    const ControlArgs cases[] = {
        {5, 0x10, REQ_RESYNCH, 0, -11},  {1021, 0x10, REQ_RESYNCH, 0, -11},
        {33, 0x10, REQ_RESYNCH, 0, -1},  {768, 0, REQ_IFS, 254, -1},
        {49, 0x10, REQ_RESYNCH, 0, -12}, {50, 0x10, REQ_RESYNCH, 0, -12}, {56, 0, REQ_ABORT, 0, -12},
        {50, 256, REQ_RESYNCH, 0, -11},  {1, 256, REQ_RESYNCH, 0, -11},   {1, -1, REQ_RESYNCH, 0, -11},
        {1, 0x25, REQ_RESYNCH, 0, -11},  {1, 0x20, REQ_IFS, 32, -11},
        {1, 0x10, 3, 0, -11},            {1, 0x10, -1, 0, -11},
        {1, 0, REQ_IFS, 0, -11},         {1, 0, REQ_IFS, 256, -11},       {1, 0x10, REQ_IFS, -254, -11},
        {2, 0x10, REQ_RESYNCH, 0, -1},  // port 2 is not open
    };
    sim::ScriptedPeer peer;
    for (const auto &tc : cases) {
        EXPECT_EQ(T1_Control(tc.device, tc.nad, tc.request, tc.ifs), tc.status)
            << "device " << tc.device << " nad " << tc.nad << " request " << tc.request << " ifs " << tc.ifs;
    }
    EXPECT_TRUE(sim::written(1).empty());
}

// ---- Routes ----------------------------------------------------------------------

struct RouteCase {
    const char *name;
    int32_t route;
    int32_t bwtMs;
    int32_t cwtMs;
    uint8_t nad;
    // The total and interval time-outs that the read must be given, as opposed to bwtMs and cwtMs,
    // which are what the port is set to.
    uint32_t totalMs;
    uint32_t intervalMs;
};

class Routes : public T1Test, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, ChooseTheNadAndTheTimeouts)
{
    const RouteCase &tc = GetParam();
    port().bwtMs = tc.bwtMs;
    port().cwtMs = tc.cwtMs;
    // The reader answers with its own NAD, in which the two halves are swapped, while the card
    // uses the same NAD both ways.
    const uint8_t answerNad = tc.nad == NAD_TO_READER ? NAD_FROM_READER : NAD_CARD;
    sim::ScriptedPeer peer({{block(tc.nad, 0x00, {0x01}), block(answerNad, I_NS0, {0x90, 0x00})}});
    EXPECT_EQ(exchange({0x01}, tc.route), 0);
    EXPECT_PEER_DONE(peer);
    // One block is awaited, so one pair of time-outs is expected. Comparing whole lists also shows
    // a time-out set too often.
    EXPECT_EQ(totalTimeouts(), std::vector<uint32_t>{tc.totalMs});
    EXPECT_EQ(intervalTimeouts(), std::vector<uint32_t>{tc.intervalMs});
    for (const auto &r : sim::records()) {
        // Setting up the line for a transfer must leave the speed alone, whichever route is taken.
        if (r.call == sim::Call::SetState) {
            EXPECT_EQ(r.settings.baudRate, 9600u);
        }
    }
}

// The reader routes have fixed times, 2000 or 5000 with an interval of 100, although the port says
// 3000 and 1000. The card route takes the port's values but raises an interval below 100: 50
// becomes 100, 101 stays. Routes 7 and -1 show that an unknown route is treated as the card.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(RouteCase{"Reader", ROUTE_READER, 3000, 1000, NAD_TO_READER, 2000, 100},
                      RouteCase{"ReaderLong", ROUTE_READER_LONG, 3000, 1000, NAD_TO_READER, 5000, 100},
                      RouteCase{"CardCwtRaised", ROUTE_CARD, 2000, 50, NAD_CARD, 2000, 100},
                      RouteCase{"CardCwt100", ROUTE_CARD, 1500, 100, NAD_CARD, 1500, 100},
                      RouteCase{"CardCwt101", ROUTE_CARD, 1500, 101, NAD_CARD, 1500, 101},
                      RouteCase{"CardDefaults", ROUTE_CARD, 2000, 1000, NAD_CARD, 2000, 1000},
                      RouteCase{"OtherRouteIsCard", 7, 2500, 300, NAD_CARD, 2500, 300},
                      RouteCase{"NegativeRouteIsCard", -1, 2500, 300, NAD_CARD, 2500, 300}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(T1Test, WtxMultiplierIsOneAfterEveryTransfer)
{
    {
        sim::ScriptedPeer peer({{block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})}});
        // A multiplier left over from an earlier extension would lengthen later waits, so it must
        // be back at 1 after success and, in the second block, after a failed write too.
        port().wtxMultiplier = 4;
        EXPECT_EQ(exchange({0xD0}), 0);
        EXPECT_EQ(port().wtxMultiplier, 1);
    }
    {
        sim::ScriptedPeer peer;
        port().wtxMultiplier = 4;
        sim::failNext(sim::Call::Write);
        EXPECT_EQ(exchange({0xD0}), -10);
        EXPECT_EQ(port().wtxMultiplier, 1);
    }
}

// An S(WTX request) with INF 0 would leave the next read without any total
// time-out; the extension counts at least once, so the wait is one BWT.
TEST_F(T1Test, WtxOfZeroWaitsOneBlockWaitingTime)
{
    // The second answer takes 1500, which fits into one bwtMs of 2000. The response still echoes
    // the 0x00 that the card asked for: the raised value is used for the wait, not put on the
    // wire.
    port().bwtMs = 2000;
    sim::ScriptedPeer peer({
        {block(NAD_CARD, I_NS0, {0x01}), block(NAD_CARD, S_WTX_REQUEST, {0x00})},
        {block(NAD_CARD, S_WTX_RESPONSE, {0x00}), block(NAD_CARD, I_NS0, {0x90, 0x00}), 1500},
    });
    EXPECT_EQ(exchange({0x01}, ROUTE_CARD), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(totalTimeouts(), (std::vector<uint32_t>{2000, 2000}));
}

// The INF limit of a block can never be more than LEN can say, nor less
// than one byte (a limit of 0 would chain empty blocks without end).
TEST_F(T1Test, IfsOutsideOneTo255IsHeldToTheBlockFormat)
{
    {
        // The limit 300 is held to 255, so 256 bytes go out as 255 + 1.
        port().cardIfsc = 300;
        sim::ScriptedPeer peer({
            {block(NAD_CARD, I_MORE_NS0, sim::repeat(0x5A, 255)), block(NAD_CARD, R_NR1)},
            {block(NAD_CARD, I_NS1, {0x5A}), block(NAD_CARD, I_NS0, {0x90, 0x00})},
        });
        // Two blocks sent bring the card's send number back to 0, and one block received moves the
        // receive number to 1. The second half depends on this order.
        EXPECT_EQ(exchange(sim::repeat(0x5A, 256), ROUTE_CARD), 0);
        EXPECT_PEER_DONE(peer);
    }
    {
        // The limit 0 is raised to 1, so two bytes need two blocks.
        port().cardIfsc = 0;
        // The card pair is 0/1 after the exchange above.
        sim::ScriptedPeer peer({
            {block(NAD_CARD, I_MORE_NS0, {0x01}), block(NAD_CARD, R_NR1)},
            {block(NAD_CARD, I_NS1, {0x02}), block(NAD_CARD, I_NS1, {0x90, 0x00})},
        });
        EXPECT_EQ(exchange({0x01, 0x02}, ROUTE_CARD), 0);
        EXPECT_PEER_DONE(peer);
    }
}

// ---- linkBroken --------------------------------------------------------------------

using LinkBroken = T1Test;

TEST_F(LinkBroken, SetByALineFailureAndResynchGoesFirst)
{
    {
        sim::ScriptedPeer peer;
        // The failing read stands for a line error, not for silence: it ends the exchange at once
        // with -10, without the retries a time-out would get.
        sim::failNext(sim::Call::Read);
        EXPECT_EQ(exchange({0xD0, 0x31}), -10);
        EXPECT_EQ(port().linkBroken, 1);
    }
    // The first peer is gone at the end of its block, before this one takes its place. The mark
    // left on the port is what makes the RESYNCH go ahead of the message.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
        {block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0, 0x31}), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().linkBroken, 0);
}

// A resynchronisation that fails, on answers that came or unanswered, does
// not stop the message (unanswered, the message's answer is watched).
TEST_F(LinkBroken, ResynchFailedOnAnswersDoesNotStopTheMessage)
{
    port().linkBroken = 1;
    const Bytes ack = block(NAD_FROM_READER, R_NR0);
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), ack},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), ack},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), ack},
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0}), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().linkBroken, 0);
}

TEST_F(LinkBroken, FailedResynchDoesNotStopTheMessage)
{
    port().linkBroken = 1;
    // After three unanswered RESYNCH requests the message is sent all the same. A control request
    // behaves differently: there the failed RESYNCH ends the call with -26.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(exchange({0xD0}), 0);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().linkBroken, 0);
}

TEST_F(LinkBroken, ResynchThatBreaksTheLineAgainEndsTheExchange)
{
    port().linkBroken = 1;
    sim::ScriptedPeer peer;
    // The write that fails is that of the RESYNCH. Silence lets the message follow, but a line
    // failure does not, and the mark has to stay for the next call.
    sim::failNext(sim::Call::Write);
    EXPECT_EQ(exchange({0xD0}), -10);
    EXPECT_EQ(sim::callCount(sim::Call::Write), 1) << "nothing more is sent";
    EXPECT_EQ(port().linkBroken, 1);
}

TEST_F(LinkBroken, AnyOtherResultClearsIt)
{
    port().linkBroken = 1;
    // The result -1 is not the -10 of a line failure, so the mark goes even though no RESYNCH
    // reached the wire.
    sim::failNext(sim::Call::SetTimeouts);  // the line set-up fails: -1, port closed
    sim::ScriptedPeer peer;
    EXPECT_EQ(T1_Control(1, 0x10, REQ_RESYNCH, 0), -1);
    EXPECT_EQ(port().linkBroken, 0);
    EXPECT_TRUE(sim::written(1).empty());
}

// The steps in wire cover the whole conversation, the RESYNCH to the reader as well as the request
// itself, while status is the one result the caller sees.
struct BrokenControlCase {
    const char *name;
    int32_t nad;
    int32_t request;
    int32_t ifs;
    std::vector<sim::Step> wire;
    int32_t status;
};

class BrokenControl : public T1Test, public ::testing::WithParamInterface<BrokenControlCase> {};

TEST_P(BrokenControl, ResynchronisesTheReaderFirst)
{
    const BrokenControlCase &tc = GetParam();
    port().linkBroken = 1;
    sim::ScriptedPeer peer(tc.wire);
    EXPECT_EQ(T1_Control(1, tc.nad, tc.request, tc.ifs), tc.status);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().linkBroken, 0);
    // The addressee and the IFS value are lent to the engine for one request. They must be cleared
    // on failure as well, or a later exchange could be built with them.
    EXPECT_EQ(engine().protocol.nadOverride, 0);
    EXPECT_EQ(engine().protocol.ifsRequestValue, 0);
}

// A RESYNCH asked of the reader is not sent twice: the one that mends the link is the request.
// Requests to the card wait until the reader has been resynchronised, and in the last row the card
// is not addressed at all because that step failed with -26.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenControl,
    ::testing::Values(
        BrokenControlCase{"ReaderResynchIsTheRequest", 0x10, REQ_RESYNCH, 0,
                          {{block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)}}, 0},
        BrokenControlCase{"CardResynchAfterTheReader", 0x00, REQ_RESYNCH, 0,
                          {{block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
                           {block(NAD_CARD, S_RESYNCH_REQUEST), block(NAD_CARD, S_RESYNCH_RESPONSE)}},
                          0},
        BrokenControlCase{"CardIfsAfterTheReader", 0x00, REQ_IFS, 254,
                          {{block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
                           {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), block(NAD_CARD, S_IFS_RESPONSE, {0xFE})}},
                          0},
        BrokenControlCase{"ReaderAbortAfterTheResynch", 0x10, REQ_ABORT, 0,
                          {{block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
                           {block(NAD_TO_READER, S_ABORT_REQUEST), block(NAD_FROM_READER, S_ABORT_RESPONSE)}},
                          -23},
        BrokenControlCase{"FailedResynchStopsTheRequest", 0x00, REQ_IFS, 254,
                          {{block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
                           {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
                           {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}}},
                          -26}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- S-block requests ---------------------------------------------------------------

struct RequestCase {
    // A row is a single step: the frame the request must produce, the answer to it and the status
    // that follows.
    const char *name;
    int32_t nad;
    int32_t request;
    int32_t ifs;
    Bytes sent;
    Bytes answer;
    int32_t status;
};

class Requests : public T1Test, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, GoToTheirNadAndEndWithTheirResponse)
{
    const RequestCase &tc = GetParam();
    sim::ScriptedPeer peer({{tc.sent, tc.answer}});
    EXPECT_EQ(T1_Control(1, tc.nad, tc.request, tc.ifs), tc.status);
    EXPECT_PEER_DONE(peer);
    // Both fields are checked after each row, so the rows ending in -23 and -27 show that they are
    // cleared on those results too.
    EXPECT_EQ(engine().protocol.nadOverride, 0);
    EXPECT_EQ(engine().protocol.ifsRequestValue, 0);
}

// The high half of the NAD picks the addressee, so 0x1F goes to the reader like 0x10 and 0x0F to
// the card like 0x00. An IFS answer may be lower than asked, 0x20 for 0xFE, but one more than
// asked, 0x21 for 0x20, gives -27. A confirmed ABORT reports -23, not 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(
        RequestCase{"Resynch10", 0x10, REQ_RESYNCH, 0, block(NAD_TO_READER, S_RESYNCH_REQUEST),
                    block(NAD_FROM_READER, S_RESYNCH_RESPONSE), 0},
        RequestCase{"Resynch1F", 0x1F, REQ_RESYNCH, 0, block(NAD_TO_READER, S_RESYNCH_REQUEST),
                    block(NAD_FROM_READER, S_RESYNCH_RESPONSE), 0},
        RequestCase{"ResynchCard0", 0x00, REQ_RESYNCH, 0, block(NAD_CARD, S_RESYNCH_REQUEST),
                    block(NAD_CARD, S_RESYNCH_RESPONSE), 0},
        RequestCase{"ResynchCard0F", 0x0F, REQ_RESYNCH, 0, block(NAD_CARD, S_RESYNCH_REQUEST),
                    block(NAD_CARD, S_RESYNCH_RESPONSE), 0},
        RequestCase{"IfsSame", 0x00, REQ_IFS, 254, block(NAD_CARD, S_IFS_REQUEST, {0xFE}),
                    block(NAD_CARD, S_IFS_RESPONSE, {0xFE}), 0},
        RequestCase{"IfsSmaller", 0x00, REQ_IFS, 254, block(NAD_CARD, S_IFS_REQUEST, {0xFE}),
                    block(NAD_CARD, S_IFS_RESPONSE, {0x20}), 0},
        RequestCase{"IfsLarger", 0x00, REQ_IFS, 0x20, block(NAD_CARD, S_IFS_REQUEST, {0x20}),
                    block(NAD_CARD, S_IFS_RESPONSE, {0x21}), -27},
        RequestCase{"IfsOne", 0x10, REQ_IFS, 1, block(NAD_TO_READER, S_IFS_REQUEST, {0x01}),
                    block(NAD_FROM_READER, S_IFS_RESPONSE, {0x01}), 0},
        RequestCase{"IfsLargest", 0x10, REQ_IFS, 255, block(NAD_TO_READER, S_IFS_REQUEST, {0xFF}),
                    block(NAD_FROM_READER, S_IFS_RESPONSE, {0xFF}),
                    0},
        RequestCase{"Abort", 0x10, REQ_ABORT, 0, block(NAD_TO_READER, S_ABORT_REQUEST),
                    block(NAD_FROM_READER, S_ABORT_RESPONSE), -23},
        RequestCase{"AbortCard", 0x00, REQ_ABORT, 0, block(NAD_CARD, S_ABORT_REQUEST),
                    block(NAD_CARD, S_ABORT_RESPONSE), -23}),
    [](const auto &p) { return std::string(p.param.name); });

// An unexpected answer counts as a retry; the fourth build is a RESYNCH
// request, whose response then ends the exchange with -28.
TEST_F(T1Test, UnexpectedAnswersToARequest)
{
    // An I-block is sound in itself but does not answer a request. The ABORT response between the
    // two is the right block type for the wrong request, and it counts as a retry in the same way.
    const Bytes wrong = block(NAD_CARD, I_NS0, {0x90, 0x00});
    sim::ScriptedPeer peer({
        {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), wrong},
        {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), block(NAD_CARD, S_ABORT_RESPONSE)},
        {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), wrong},
        {block(NAD_CARD, S_RESYNCH_REQUEST), block(NAD_CARD, S_RESYNCH_RESPONSE)},
    });
    EXPECT_EQ(T1_Control(1, 0, REQ_IFS, 254), -28);
    EXPECT_PEER_DONE(peer);
}

// The answer in each row is the proper response to the request, so any change in the pairs comes
// from the kind of request and not from an error.
struct SequenceCase {
    const char *name;
    int32_t nad;
    int32_t request;
    Bytes sent;
    Bytes answer;
    std::array<int32_t, 4> pairs;  // reader send/recv, card send/recv afterwards
};

class RequestSequence : public T1Test, public ::testing::WithParamInterface<SequenceCase> {};

// A RESYNCH response puts the responder's pair to 0; IFS and ABORT requests
// leave both pairs alone.
TEST_P(RequestSequence, OnlyTheResynchResponseResetsAPair)
{
    const SequenceCase &tc = GetParam();
    // All four numbers start from 1, so a reset to 0 can be seen and a pair left alone keeps its
    // 1s.
    port().readerSendSeq = port().readerRecvSeq = 1;
    port().cardSendSeq = port().cardRecvSeq = 1;
    sim::ScriptedPeer peer({{tc.sent, tc.answer}});
    // The status is not looked at, since ABORT ends with -23 by design. The IFS value 32 is the
    // 0x20 expected in the IfsCard row.
    T1_Control(1, tc.nad, tc.request, 32);
    EXPECT_PEER_DONE(peer);
    const std::array<int32_t, 4> pairs = {port().readerSendSeq, port().readerRecvSeq, port().cardSendSeq,
                                          port().cardRecvSeq};
    EXPECT_EQ(pairs, tc.pairs);
}

// The two RESYNCH rows mirror each other: {0, 0, 1, 1} for the reader and {1, 1, 0, 0} for the
// card.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestSequence,
    ::testing::Values(
        SequenceCase{"ResynchReader", 0x10, REQ_RESYNCH, block(NAD_TO_READER, S_RESYNCH_REQUEST),
                     block(NAD_FROM_READER, S_RESYNCH_RESPONSE), {0, 0, 1, 1}},
        SequenceCase{"ResynchCard", 0x00, REQ_RESYNCH, block(NAD_CARD, S_RESYNCH_REQUEST),
                     block(NAD_CARD, S_RESYNCH_RESPONSE), {1, 1, 0, 0}},
        SequenceCase{"IfsCard", 0x00, REQ_IFS, block(NAD_CARD, S_IFS_REQUEST, {0x20}),
                     block(NAD_CARD, S_IFS_RESPONSE, {0x20}), {1, 1, 1, 1}},
        SequenceCase{"AbortReader", 0x10, REQ_ABORT, block(NAD_TO_READER, S_ABORT_REQUEST),
                     block(NAD_FROM_READER, S_ABORT_RESPONSE), {1, 1, 1, 1}}),
    [](const auto &p) { return std::string(p.param.name); });

// A RESYNCH that the errors of an IFS request forced also restarts the peer's
// numbering: the pair stored for it must follow, or the next exchange would
// start out of step.
TEST_F(T1Test, ForcedResynchInARequestResetsTheResponderPair)
{
    // Starting from 1 makes the reset visible on the wire: without it the exchange at the end
    // would send N(S) 1 to a card that expects 0.
    port().cardSendSeq = port().cardRecvSeq = 1;
    const Bytes bad = damaged(block(NAD_CARD, S_IFS_RESPONSE, {0xFE}));
    sim::ScriptedPeer peer({
        {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), bad},
        {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), bad},
        {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), bad},
        {block(NAD_CARD, S_RESYNCH_REQUEST), block(NAD_CARD, S_RESYNCH_RESPONSE)},
        {block(NAD_CARD, I_NS0, {0x00, 0xC0}), block(NAD_CARD, I_NS0, {0x90, 0x00})},
    });
    // The result is the last error, -7, although the RESYNCH was answered: the IFS request itself
    // was not fulfilled.
    EXPECT_EQ(T1_Control(1, 0, REQ_IFS, 254), -7);
    EXPECT_EQ(port().cardSendSeq, 0);
    EXPECT_EQ(port().cardRecvSeq, 0);
    EXPECT_EQ(exchange({0x00, 0xC0}, ROUTE_CARD), 0);
    EXPECT_PEER_DONE(peer);
}

// After -21 the addressee's pair starts from 0; other pairs stay.
TEST_F(T1Test, NoAnswerResetsTheAddresseesPair)
{
    port().readerSendSeq = port().readerRecvSeq = 1;
    port().cardSendSeq = port().cardRecvSeq = 1;
    // The I-block is followed by two R-blocks that ask for the missing answer, with N(R) 1 from
    // the card's receive number, and then by the RESYNCH. That one is answered, so the result is
    // -21 and not the -26 of a fully silent line. The message is not sent again.
    sim::ScriptedPeer peer({
        {block(NAD_CARD, I_NS1, {0x01}), {}},
        {block(NAD_CARD, R_OTHER_ERROR_NR1), {}},
        {block(NAD_CARD, R_OTHER_ERROR_NR1), {}},
        {block(NAD_CARD, S_RESYNCH_REQUEST), block(NAD_CARD, S_RESYNCH_RESPONSE)},
    });
    EXPECT_EQ(exchange({0x01}, ROUTE_CARD), -21);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().cardSendSeq, 0);
    EXPECT_EQ(port().cardRecvSeq, 0);
    // The reader's pair must still be 1: its numbering was not touched by a RESYNCH sent to the
    // card.
    EXPECT_EQ(port().readerSendSeq, 1);
    EXPECT_EQ(port().readerRecvSeq, 1);
}

// ---- Reply bounds ----------------------------------------------------------------------

class ReplyBounds : public T1Test {
protected:
    // None of the replies in these tests contains 0xEE, so a guard byte that was overwritten can't
    // look untouched.
    static constexpr uint8_t GUARD = 0xEE;
    static constexpr size_t GUARD_SIZE = 32;

    // An exchange into the first `capacity` bytes of a larger area whose tail
    // must stay untouched.
    int32_t bounded(const Bytes &message, size_t capacity, int32_t route = ROUTE_READER)
    {
        // Filling the area anew for each call wipes what an earlier reply left, so two calls in
        // one test do not disturb each other. The message must fit into capacity, as it is copied
        // to the front.
        area.assign(capacity + GUARD_SIZE, GUARD);
        std::copy(message.begin(), message.end(), area.begin());
        length = static_cast<int32_t>(message.size());
        // The library is told of capacity bytes only, while the vector is 32 bytes longer. A write
        // past the limit therefore lands in memory the test owns and can be looked at afterwards.
        return T1_Exchange(1, &length, std::span<uint8_t>(area).first(capacity), route);
    }
    bool guardIntact(size_t capacity) const
    {
        // The capacity must be the one given to bounded(), since that is where the guard begins.
        return std::all_of(area.begin() + static_cast<long>(capacity), area.end(),
                           [](uint8_t b) { return b == GUARD; });
    }
    // Kept as a member so that a test can look at the bytes after bounded() has returned.
    std::vector<uint8_t> area;
};

TEST_F(ReplyBounds, SingleBlockTooLongIsRefusedAndThePeerResynchronised)
{
    // Five bytes are offered for a buffer of four. The peer believes its reply was delivered, so
    // without the RESYNCH the two sides would number the next blocks differently.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), block(NAD_FROM_READER, I_NS0, sim::repeat(0xAA, 5))},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
        // The next exchange starts from N(S) 0 and gets its own answer.
        {block(NAD_TO_READER, I_NS0, {0xD0, 0x32}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(bounded({0xD0, 0x31}, 4), STATUS_REPLY_TOO_LONG);
    EXPECT_TRUE(guardIntact(4));
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 4), (Bytes{0xD0, 0x31, GUARD, GUARD})) << "no partial INF";
    // The length still holds the 2 of the message, as no reply was delivered.
    EXPECT_EQ(length, 2);
    EXPECT_EQ(port().readerSendSeq, 0);
    EXPECT_EQ(port().readerRecvSeq, 0);
    EXPECT_EQ(bounded({0xD0, 0x32}, 4), 0);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + length), (Bytes{0x90, 0x00}));
    EXPECT_PEER_DONE(peer);
}

// The block that would pass the buffer is the second of a chain: instead of
// acknowledging it (which would make the peer send the rest of its reply to
// the next exchange), the library resynchronises.
TEST_F(ReplyBounds, ChainPassingTheBufferIsRefused)
{
    // The first four bytes fit into five, but the next two would make six. The second block is
    // refused as a whole, although one of its bytes would still have fitted.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_MORE_NS0, {1, 2, 3, 4})},
        {block(NAD_TO_READER, R_NR1), block(NAD_FROM_READER, I_MORE_NS1, {5, 6})},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_NS0, {0x90, 0x00})},
    });
    EXPECT_EQ(bounded({0xD0}, 5), STATUS_REPLY_TOO_LONG);
    EXPECT_TRUE(guardIntact(5));
    EXPECT_EQ(area[4], GUARD) << "nothing of the refused block is taken";
    EXPECT_EQ(bounded({0xD0}, 5), 0);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + length), (Bytes{0x90, 0x00}));
    EXPECT_PEER_DONE(peer);
}

TEST_F(ReplyBounds, ReplyFillingTheBufferExactlyIsTaken)
{
    // Four and two bytes fill the six exactly, so the limit refuses what is longer than the buffer
    // and not what reaches its end.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_MORE_NS0, {1, 2, 3, 4})},
        {block(NAD_TO_READER, R_NR1), block(NAD_FROM_READER, I_NS1, {5, 6})},
    });
    EXPECT_EQ(bounded({0xD0}, 6), 0);
    EXPECT_EQ(length, 6);
    EXPECT_TRUE(guardIntact(6));
    EXPECT_PEER_DONE(peer);
}

// The T=0 path's 264-byte buffer on route 1, and a card reply: the
// resynchronisation goes to the NAD of the exchange.
TEST_F(ReplyBounds, OnEveryRoute)
{
    {
        // 254 + 11 = 265 is one byte more than the 264 available.
        sim::ScriptedPeer peer({
            {block(NAD_TO_READER, I_NS0, {0xD0, 0x23}), block(NAD_FROM_READER, I_MORE_NS0, sim::repeat(0x61, 254))},
            {block(NAD_TO_READER, R_NR1), block(NAD_FROM_READER, I_MORE_NS1, sim::repeat(0x62, 11))},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
        });
        EXPECT_EQ(bounded({0xD0, 0x23}, 264, ROUTE_READER_LONG), STATUS_REPLY_TOO_LONG);
        EXPECT_TRUE(guardIntact(264));
        EXPECT_PEER_DONE(peer);
    }
    {
        // The card's pair starts from 1 so that its reset by the RESYNCH can be seen in the checks
        // at the end of the block.
        port().cardSendSeq = port().cardRecvSeq = 1;
        sim::ScriptedPeer peer({
            {block(NAD_CARD, I_NS1, {0x00, 0xB0}), block(NAD_CARD, I_NS1, sim::repeat(0x77, 20))},
            {block(NAD_CARD, S_RESYNCH_REQUEST), block(NAD_CARD, S_RESYNCH_RESPONSE)},
        });
        EXPECT_EQ(bounded({0x00, 0xB0}, 16, ROUTE_CARD), STATUS_REPLY_TOO_LONG);
        EXPECT_TRUE(guardIntact(16));
        EXPECT_PEER_DONE(peer);
        EXPECT_EQ(port().cardSendSeq, 0);
        EXPECT_EQ(port().cardRecvSeq, 0);
    }
}

// The refusal stands whatever the resynchronisation meets, except a line
// failure, which must still mark the link.
TEST_F(ReplyBounds, StatusWhenTheResynchFails)
{
    {
        sim::ScriptedPeer peer({
            {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_NS0, sim::repeat(0xAA, 8))},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
            {block(NAD_TO_READER, S_RESYNCH_REQUEST), {}},
        });
        EXPECT_EQ(bounded({0xD0}, 4), STATUS_REPLY_TOO_LONG);
        EXPECT_PEER_DONE(peer);
        EXPECT_EQ(elapsed(), 3 * 2000) << "three silent RESYNCH requests, one time-out each";
        // Three time-outs are silence, not a line failure, so the link keeps its good mark and the
        // caller is still told that the reply was too long.
        EXPECT_EQ(port().linkBroken, 0);
    }
    {
        sim::ScriptedPeer peer(
            {{block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, I_NS0, sim::repeat(0xAA, 8))}});
        // The count of 1 lets the write of the I-block pass and fails the one after it, which is
        // the RESYNCH.
        sim::failNext(sim::Call::Write, 1);
        // Here -10 takes the place of the refusal, because the caller and the next exchange need
        // to know that the line itself failed.
        EXPECT_EQ(bounded({0xD0}, 4), -10);
        EXPECT_EQ(port().linkBroken, 1);
        EXPECT_TRUE(guardIntact(4));
    }
}

// A new reply after the peer's ABORT is taken from position 0, bounded alike.
TEST_F(ReplyBounds, ReplyAfterAbortIsBoundedToo)
{
    // The ABORT response goes out first and the peer then sends its reply, five bytes for a buffer
    // of four. It meets the same refusal and RESYNCH as a reply that came directly.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, I_NS0, {0xD0}), block(NAD_FROM_READER, S_ABORT_REQUEST)},
        {block(NAD_TO_READER, S_ABORT_RESPONSE), block(NAD_FROM_READER, I_NS0, sim::repeat(0xAB, 5))},
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
    });
    EXPECT_EQ(bounded({0xD0}, 4), STATUS_REPLY_TOO_LONG);
    EXPECT_TRUE(guardIntact(4));
    EXPECT_PEER_DONE(peer);
}

// ---- Silent lines ------------------------------------------------------------------------

struct SilenceCase {
    const char *name;
    // A function instead of arguments lets one table hold exchanges and control requests. It runs
    // inside the test body, so it sees the port values set there.
    std::function<int32_t()> call;
    std::vector<Bytes> frames;
    int64_t elapsedMs;  // every frame waits one full total time-out
};

class SilentLine : public T1Test, public ::testing::WithParamInterface<SilenceCase> {};

Bytes msg() { return {0xD0, 0x31}; }

int32_t exchangeOn(int32_t route)
{
    std::vector<uint8_t> buf(8200);
    // The iterator comes from a temporary that lives until the end of this statement. The count
    // form needs just one call of msg(); a begin and an end from two calls would belong to
    // different vectors.
    std::copy_n(msg().begin(), 2, buf.begin());
    int32_t len = 2;
    return T1_Exchange(1, &len, buf, route);
}

std::vector<Bytes> times(const Bytes &frame, int n) { return std::vector<Bytes>(static_cast<size_t>(n), frame); }

// The first list is taken by value, so it can be extended in place and returned, and several lists
// can be joined in one expression.
std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A message: the I-block, two R-blocks with error code 2, three S(RESYNCH
// request)s, -26 after the sixth time-out.
std::vector<Bytes> silentMessage(uint8_t nad)
{
    // The R-blocks carry N(R) 0 because nothing has been received. With the I-block and the three
    // RESYNCH requests this makes 1 + 2 + 3 = 6 frames.
    return std::vector<Bytes>{block(nad, I_NS0, msg())} + times(block(nad, R_OTHER_ERROR_NR0), 2) +
           times(block(nad, S_RESYNCH_REQUEST), 3);
}

TEST_P(SilentLine, EndsEveryExchangeWithinItsTimeouts)
{
    const SilenceCase &tc = GetParam();
    // The value 3000 differs from the reader's fixed 2000 and 5000, so the elapsed time shows
    // which time-out a row has used.
    port().bwtMs = 3000;
    port().cwtMs = 50;
    sim::ScriptedPeer peer;
    EXPECT_EQ(tc.call(), -26);
    // The whole list is compared, so the order of the stages counts as well as the number of
    // frames.
    EXPECT_EQ(sim::written(1), tc.frames);
    EXPECT_EQ(elapsed(), tc.elapsedMs);
}

// A broken link puts three RESYNCH requests in front of a message, 3 + 6 = 9 frames or 18000 ms. A
// control request stops after those three. Requests wait 2000 per frame even when they go to the
// card, whose bwtMs is 3000. A request for RESYNCH has no further stage to fall back on and ends
// after three.
INSTANTIATE_TEST_SUITE_P(
    Cases, SilentLine,
    ::testing::Values(
        SilenceCase{"Reader", [] { return exchangeOn(ROUTE_READER); }, silentMessage(NAD_TO_READER), 6 * 2000},
        SilenceCase{"ReaderLong", [] { return exchangeOn(ROUTE_READER_LONG); }, silentMessage(NAD_TO_READER), 6 * 5000},
        SilenceCase{"Card", [] { return exchangeOn(ROUTE_CARD); }, silentMessage(NAD_CARD), 6 * 3000},
        SilenceCase{"BrokenLinkThenMessage",
                    [] {
                        // The mark is set within the call, right before the exchange that has to
                        // notice it.
                        PortTable[1].linkBroken = 1;
                        return exchangeOn(ROUTE_READER);
                    },
                    times(block(NAD_TO_READER, S_RESYNCH_REQUEST), 3) + silentMessage(NAD_TO_READER), 9 * 2000},
        SilenceCase{"ResynchRequest", [] { return T1_Control(1, 0x10, REQ_RESYNCH, 0); },
                    times(block(NAD_TO_READER, S_RESYNCH_REQUEST), 3), 3 * 2000},
        SilenceCase{"IfsRequestToTheCard", [] { return T1_Control(1, 0, REQ_IFS, 254); },
                    times(block(NAD_CARD, S_IFS_REQUEST, {0xFE}), 3) + times(block(NAD_CARD, S_RESYNCH_REQUEST), 3),
                    6 * 2000},
        SilenceCase{"AbortRequest", [] { return T1_Control(1, 0x10, REQ_ABORT, 0); },
                    times(block(NAD_TO_READER, S_ABORT_REQUEST), 3) + times(block(NAD_TO_READER, S_RESYNCH_REQUEST), 3),
                    6 * 2000},
        SilenceCase{"BrokenLinkThenCardRequest",
                    [] {
                        PortTable[1].linkBroken = 1;
                        return T1_Control(1, 0, REQ_IFS, 254);
                    },
                    times(block(NAD_TO_READER, S_RESYNCH_REQUEST), 3), 3 * 2000}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- A peer that is behind ---------------------------------------------------------

// After an exchange that went without an answer in time, the next message
// goes only once an S(RESYNCH request) has been answered, and that answer
// counts only when the line stays quiet behind it for the route's total read
// time-out (2000 ms on the reader's route). Whatever comes ahead of it is old
// and never taken, with or without bytes behind it; once the line has been
// quiet that long the peer is in step again, and the exchange after it costs
// nothing. Old bytes are read away until they pause; the quiet time counts
// from the last of them.
TEST_F(T1Test, APeerBehindIsResynchronisedBeforeTheMessage)
{
    constexpr int64_t QUIET = 2000;
    const Bytes command{0xD0, 0x31};
    const Bytes resynch = block(NAD_TO_READER, S_RESYNCH_REQUEST);
    const Bytes resynched = block(NAD_FROM_READER, S_RESYNCH_RESPONSE);
    const Bytes sent = block(NAD_TO_READER, I_NS0, command);
    const Bytes fresh = block(NAD_FROM_READER, I_NS0, {0x90, 0x00});
    const Bytes old = block(NAD_FROM_READER, I_NS0, {0x6A, 0x82});
    struct Case {
        const char *name;
        std::vector<sim::Step> steps;
        Bytes lateBefore;  // arrives 30 ms into the call, before any answer
        std::vector<Bytes> written;
        int64_t elapsedMs;
    };
    const std::vector<Case> cases = {
        {"quiet behind the response", {{resynch, resynched}, {sent, fresh}}, {}, {resynch, sent}, QUIET},
        {"an old answer with the response behind it",
         {{resynch, sim::operator+(old, resynched)}, {resynch, resynched}, {sent, fresh}},
         {},
         {resynch, resynch, sent},
         QUIET},
        {"an old answer with silence behind it", {{resynch, old}, {resynch, resynched}, {sent, fresh}}, {},
         {resynch, resynch, sent}, QUIET},
        {"late bytes before the response",
         {{resynch, resynched}, {resynch, resynched}, {sent, fresh}},
         old,
         {resynch, resynch, sent},
         30 + QUIET},
        {"a response to an earlier request ahead of it",
         {{resynch, sim::operator+(resynched, resynched)}, {resynch, resynched}, {sent, fresh}},
         {},
         {resynch, resynch, sent},
         QUIET},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        port().peerBehind = PEER_BEHIND;
        port().readerSendSeq = 1;
        port().readerRecvSeq = 1;
        sim::ScriptedPeer peer(tc.steps);
        if (!tc.lateBefore.empty()) {
            sim::queue(1, tc.lateBefore, 30);
        }
        EXPECT_EQ(exchange(command), 0);
        EXPECT_EQ(reply(), (Bytes{0x90, 0x00}));
        EXPECT_EQ(sim::written(1), tc.written);
        EXPECT_EQ(elapsed(), tc.elapsedMs);
        EXPECT_EQ(port().peerBehind, PEER_IN_STEP);
        EXPECT_PEER_DONE(peer);
        // In step: the next exchange costs no handshake and no watch.
        sim::ScriptedPeer next({{block(NAD_TO_READER, I_NS1, command), block(NAD_FROM_READER, I_NS1, {0x90, 0x00})}});
        const int64_t before = sim::nowMs();
        EXPECT_EQ(exchange(command), 0);
        EXPECT_EQ(sim::nowMs() - before, 0);
        EXPECT_PEER_DONE(next);
    }
}

// The single late block: a reader busy for 12.1 s with the first command
// answers it then, and nothing of what it was sent meanwhile. The library
// gave up on it at 12 s (-26); the next call, already waiting, sends its
// S(RESYNCH request) and takes the late answer for what it is, an old one,
// whether the reader answers the request 150 or 1500 ms later.
TEST_F(T1Test, TheSingleLateBlockIsNotTheNextCallsAnswer)
{
    const Bytes first{0xD0, 0x31};
    const Bytes second{0xD0, 0xC0};
    const Bytes firstReply = block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x90, 0x01});
    const Bytes secondReply = block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x90, 0x02});
    for (const int64_t replyMs : {150, 1500}) {
        SCOPED_TRACE(replyMs);
        SetUp();
        sim::ScriptedPeer peer({{block(NAD_TO_READER, I_NS0, first), firstReply, 12100}});
        for (int i = 0; i < 2; ++i) {
            peer.add({block(NAD_TO_READER, R_OTHER_ERROR_NR0), {}});
        }
        for (int i = 0; i < 3; ++i) {
            peer.add({block(NAD_TO_READER, S_RESYNCH_REQUEST), {}});
        }
        // The late answer, then the response behind it: both old by then.
        peer.add({block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE), replyMs});
        peer.add({block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE), replyMs});
        peer.add({block(NAD_TO_READER, I_NS0, second), secondReply, replyMs});
        ASSERT_EQ(exchange(first), -26);
        EXPECT_EQ(port().peerBehind, PEER_BEHIND);
        ASSERT_EQ(exchange(second), 0);
        EXPECT_EQ(reply(), (Bytes{0xA5, 0x5A, 0x90, 0x02})) << "not the late reply to the first command";
        EXPECT_EQ(port().peerBehind, PEER_IN_STEP);
        EXPECT_PEER_DONE(peer);
    }
}

// A card that asks for the most time there is, WTX 255, again and again:
// within its plain waiting time, just before each 255-fold extension would
// run out, or at once. Every exchange ends within the time the peer's
// requests are given plus a silent exchange's transfers at the ordinary
// waiting time (T1_WorstExchangeMs), and
// the responses on the wire still grant what was asked.
TEST_F(T1Test, APeerRepeatingWtx255EndsWithinTheTimeBound)
{
    constexpr int32_t BWT_MS = 1757;
    const Bytes ask = block(NAD_CARD, S_WTX_REQUEST, {0xFF});
    const Bytes grant = block(NAD_CARD, S_WTX_RESPONSE, {0xFF});
    struct Case {
        const char *name;
        int64_t afterBlockMs;  // the request after any block but our grant
        int64_t afterGrantMs;  // the request after our S(WTX response)
        bool byTime;           // the time bound, not the count, ends it
    };
    const Case cases[] = {
        {"inside the plain waiting time", BWT_MS - 1, BWT_MS - 1, true},
        {"just before each extension runs out", BWT_MS - 1, 255LL * BWT_MS - 1, true},
        {"at once", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        port().bwtMs = BWT_MS;
        port().cwtMs = 5;
        sim::FunctionPeer peer([&](const Bytes &frame) {
            return sim::Step{{}, ask, frame == grant ? c.afterGrantMs : c.afterBlockMs, 0};
        });
        EXPECT_LT(exchange({0x00, 0xB0, 0x00, 0x00, 0x10}, ROUTE_CARD), 0);
        EXPECT_LE(elapsed(), T1_WorstExchangeMs(BWT_MS, port().baudRate));
        if (c.byTime) {
            EXPECT_GE(elapsed(), T1_PEER_TIME_LIMIT_MS);
        }
        const auto grants = std::count(peer.frames().begin(), peer.frames().end(), grant);
        EXPECT_GT(grants, 0);
        EXPECT_LE(grants, T1_PEER_REQUEST_LIMIT);
        EXPECT_EQ(port().wtxMultiplier, 1);
    }
}

// A read that fails while the line is watched ends the exchange as any line
// failure does: -10, and the link counts as broken.
TEST_F(T1Test, AFailedReadWhileWatchingForLateBytesBreaksTheLink)
{
    port().peerBehind = PEER_BEHIND;
    sim::ScriptedPeer peer({{block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)}});
    sim::failNext(sim::Call::Read, 2);  // the prologue and the rest of the answer come first
    EXPECT_EQ(exchange({0xD0, 0x31}), -10);
    EXPECT_EQ(port().linkBroken, 1);
    EXPECT_PEER_DONE(peer);
}

// A peer that trickles an endless stream of bytes never holds a transfer
// longer than its two reads: the exchange still ends.
TEST_F(T1Test, TricklingPeerStillEndsTheExchange)
{
    // A gap of 99 stays just below the interval time-out of 100, so the total time-out has to end
    // the read. The LEN byte is 0x21, or 33, which calls for 37 bytes in all, and at this pace
    // they do not arrive within the two reads.
    sim::FunctionPeer peer([](const Bytes &) { return sim::Step{{}, sim::repeat(0x21, 259), 0, 99}; });
    // Every answer is an incomplete block: R(0x81) twice, then three RESYNCH
    // requests, none of them answered usably.
    EXPECT_EQ(exchange({0xD0}), -26);
    // Six frames again, as on a silent line: the I-block, two R-blocks and three RESYNCH requests.
    EXPECT_EQ(peer.frames().size(), 6u);
    // Each answer may take two reads, the prologue and the rest, of at most 2000 ms each, which
    // gives 6 * 2 * 2000 = 24000 ms as the upper bound.
    EXPECT_LE(elapsed(), static_cast<int64_t>(peer.frames().size()) * 2 * 2000);
}

}  // namespace
}  // namespace t1test
