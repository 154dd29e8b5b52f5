// SPDX-License-Identifier: BSD-3-Clause
// Card power-up with PPS, the activation's paths, and power-down.
#include <tuple>

#include "reader_fixture.h"

using namespace rdtest;
using sim::Bytes;
using sim::operator+;

namespace {

// Runs card power-up, PPS and power-down against a scripted peer that holds the expected frames
// and their answers, then checks the result, the port and card state, and that the script was
// followed. The sequence bit is handed out while steps are built, so they must be built in the
// order the library sends them. Table tests call SetUp and replace wire for a new case, because a
// reset link starts at bit 0 again. An accepted power-up leads to a PPS if the ATR calls for one,
// then to RESYNCH and IFS blocks for a T=1 card.
const Bytes POWER_ON{0xD0, 0xE6, 0x00, 0x32};
const Bytes POWER_OFF{0xD0, 0xE1};
Bytes ppsCommand(const Bytes &request) { return Bytes{0xD0, 0xE7} + request; }

// ATR of the worked example: T=1, TA1 13, TA3 FE, TB3 45, nine historical bytes and TCK.
const Bytes ATR_T1 = Bytes{0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45} + sim::repeat(0x31, 9) + Bytes{0x5A};
// The last byte is the XOR of the ones before it: FF ^ 11 = EE, EE ^ 13 = FD. The low digit of 11
// asks for T=1, its high digit announces one parameter byte, and 13 repeats TA1.
const Bytes PPS_T1{0xFF, 0x11, 0x13, 0xFD};
const Bytes ATR_T0_PLAIN{0x3B, 0x00};
// T0 91 announces TA1, TD1 and one historical byte. TA1 11 names the default rate, so there is
// nothing to negotiate and no PPS goes out.
const Bytes ATR_T1_TA11{0x3B, 0x91, 0x11, 0x81, 0x31, 0xFE, 0x45, 0x00, 0x00};
const Bytes ATR_T0_TA01{0x3B, 0x10, 0x01};
const Bytes PPS_T0_TA01{0xFF, 0x10, 0x01, 0xEE};

using Activation = ReaderTest;

TEST_F(Activation, WorkedExampleOnTheWire)
{
    // The braced list is evaluated left to right, so the power-up takes sequence bit 0 and the PPS
    // bit 1. The two card steps use no bit of the reader link.
    sim::ScriptedPeer peer({
        wire.command(POWER_ON, reply(0, 0, ATR_T1)),
        wire.command(ppsCommand(PPS_T1), reply(0, 0, PPS_T1)),
        cardResynch(),
        cardIfs(),
    });
    int32_t requested = PROTOCOL_FROM_ATR;
    EXPECT_EQ(CARD_Activate(1, 0, &requested), 0);
    EXPECT_TRUE(peer.done()) << peer.report();
    EXPECT_EQ(requested, 1);
    const PortContext &p = PortTable[1];
    EXPECT_EQ(p.protocol, 1);
    // TA1 13 splits into its digits, 1 for fi and 3 for di; cardIfsc is TA3, FE = 254.
    EXPECT_EQ(p.fi, 1);
    EXPECT_EQ(p.di, 3);
    EXPECT_EQ(p.cardIfsc, 254);
    EXPECT_EQ(p.cwtMs, 5);
    EXPECT_EQ(p.bwtMs, 1757);
    const CardRecord &card = RD_PortOf(1).card;
    EXPECT_EQ(card.atrLength, static_cast<int32_t>(ATR_T1.size()));
    EXPECT_EQ(Bytes(card.atr.begin(), card.atr.begin() + card.atrLength), ATR_T1);
    // The rest of the buffer has to be zero: the ATR is 19 bytes long, and everything after it is
    // counted.
    EXPECT_EQ(std::count(card.atr.begin() + card.atrLength, card.atr.end(), 0), ATR_BUFFER_SIZE - card.atrLength);
    EXPECT_EQ(card.ppsSent, 1);
}

struct ActivationCase {
    const char *name;
    int32_t requestedIn;
    Bytes powerOnReply;
    Bytes ppsRequest;   // empty: no D0 E7 may be sent
    Bytes ppsReply;
    bool powerOff;      // D0 E1 follows
    bool cardBlocks;    // S(RESYNCH) and S(IFS 254) to the card follow
    // The first status byte is the high byte and the second the low one, so 12 E2 gives 0x12E2.
    // The codes the activation carries on after, 01 and E9, are dropped from the low byte: 90 01
    // gives 0x9000.
    int32_t result;
    // Stays as passed in when the power-up is refused; once an ATR has been accepted it becomes
    // the card's protocol. A card that does not match the request under status 01 also leaves it
    // alone.
    int32_t requestedOut;
};

TEST_F(Activation, PathsOfTheActivation)
{
    const std::vector<ActivationCase> cases = {
        {"T=0 without TA1", 2, reply(0, 0, ATR_T0_PLAIN), {}, {}, false, false, 0, 0},
        {"TA1 11: no PPS", 2, reply(0, 0, ATR_T1_TA11), {}, {}, false, true, 0, 1},
        {"TA1 01: PPS", 2, reply(0, 0, ATR_T0_TA01), PPS_T0_TA01, reply(0, 0, PPS_T0_TA01), false, false, 0, 0},
        {"PPS E9", 2, reply(0, 0, ATR_T1), PPS_T1, reply(0, 0xE9), false, true, 0, 1},
        {"PPS 62 00", 2, reply(0, 0, ATR_T1), PPS_T1, reply(0x62, 0x00), false, true, 0x6200, 1},
        {"PPS E8", 2, reply(0, 0, ATR_T1), PPS_T1, reply(0, 0xE8, PPS_T1), true, false, 0x00E8, 1},
        {"PPS AD", 2, reply(0, 0, ATR_T1), PPS_T1, reply(0, 0xAD), false, false, 0x00AD, 1},
        // The PPS asks for what was requested; the output follows the ATR.
        {"PPS asks for T=0", 0, reply(0, 0, ATR_T1), {0xFF, 0x10, 0x13, 0xFC}, reply(0, 0), false, true, 0, 1},
        {"01, requested 0, card T=1", 0, reply(0, 0x01, ATR_T1), {}, {}, true, false, 0x00E8, 0},
        {"01, requested 2", 2, reply(0, 0x01, ATR_T1), {}, {}, false, true, 0, 1},
        {"01, requested 1", 1, reply(0x90, 0x01, ATR_T1), {}, {}, false, true, 0x9000, 1},
        {"01, requested 2, T=0", 2, reply(0, 0x01, ATR_T0_PLAIN), {}, {}, false, false, 0, 0},
        {"power-up E9", 2, reply(0, 0xE9, ATR_T1), {}, {}, false, false, 0, 2},
        {"power-up E9, requested 1", 1, reply(0, 0xE9), {}, {}, false, true, 0, 1},
        {"power-up E0", 2, reply(0, 0xE0), {}, {}, true, false, 0x00E0, 2},
        {"power-up E2", 2, reply(0x12, 0xE2), {}, {}, true, false, 0x12E2, 2},
        {"power-up AD", 2, reply(0, 0xAD), {}, {}, false, false, 0x00AD, 2},
        {"power-up B1", 2, reply(0, 0xB1), {}, {}, false, false, 0x00B1, 2},
        {"power-up DA", 2, reply(0x12, 0xDA), {}, {}, false, false, 0x12DA, 2},
        {"power-up E8", 2, reply(0, 0xE8), {}, {}, false, false, 0x00E8, 2},
    };
    for (const ActivationCase &c : cases) {
        SetUp();
        // The previous case may have left the bit at 1, as a lone power-up does, while the
        // reopened port expects 0.
        wire = ReaderWire{};
        sim::ScriptedPeer peer({wire.command(POWER_ON, c.powerOnReply)});
        if (!c.ppsRequest.empty()) {
            peer.add(wire.command(ppsCommand(c.ppsRequest), c.ppsReply));
        }
        if (c.powerOff) {
            peer.add(wire.command(POWER_OFF, reply(0, 0)));
        }
        // The card blocks follow protocol 1, not a good power-up alone: E9 with 1 requested sends
        // them although no ATR was read, E9 with 2 requested does not.
        if (c.cardBlocks) {
            peer.add(cardResynch());
            peer.add(cardIfs());
        }
        int32_t requested = c.requestedIn;
        EXPECT_EQ(CARD_Activate(1, 0, &requested), c.result) << c.name;
        EXPECT_EQ(requested, c.requestedOut) << c.name;
        // Counts a PPS that was sent, whatever the answer; the rows with E9, 62 00, E8 and AD
        // expect 1 as well.
        EXPECT_EQ(RD_PortOf(1).card.ppsSent, c.ppsRequest.empty() ? 0 : 1) << c.name;
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

TEST_F(Activation, RefusedOrUninterpretedPowerUpLeavesThePortFieldsAlone)
{
    for (uint8_t sw2 : {0xE0, 0xE2, 0xE9, 0xAD, 0x05}) {
        SetUp();
        wire = ReaderWire{};
        // The reply carries a complete ATR with these statuses too, so any interpretation of it
        // would show up as changed port fields.
        sim::ScriptedPeer peer({wire.command(POWER_ON, reply(0, sw2, ATR_T1))});
        // Of the five statuses, E0 and E2 alone make the library switch the card off again.
        if (sw2 == 0xE0 || sw2 == 0xE2) {
            peer.add(wire.command(POWER_OFF, reply(0, 0)));
        }
        int32_t requested = PROTOCOL_FROM_ATR;
        (void)CARD_Activate(1, 0, &requested);
        const PortContext &p = PortTable[1];
        const PortContext &d = PORT_DEFAULTS;
        EXPECT_EQ(std::tie(p.protocol, p.fi, p.di, p.readerIfs, p.cardIfsc, p.cwtMs, p.bwtMs),
                  std::tie(d.protocol, d.fi, d.di, d.readerIfs, d.cardIfsc, d.cwtMs, d.bwtMs))
            << int(sw2);
        // The cast to int makes the message show a number; a uint8_t would be printed as a
        // character.
        EXPECT_EQ(RD_PortOf(1).card.atrLength, 0) << int(sw2);
        EXPECT_TRUE(peer.done()) << int(sw2) << ": " << peer.report();
    }
}

TEST_F(Activation, ExchangeFailuresStopTheActivationWithoutPowerDown)
{
    // At the power-up: nothing is interpreted, the requested protocol stays.
    sim::failNext(sim::Call::Write);
    int32_t requested = PROTOCOL_FROM_ATR;
    EXPECT_EQ(CARD_Activate(1, 0, &requested), -10);
    EXPECT_EQ(requested, PROTOCOL_FROM_ATR);
    // The failed write leaves no frame behind, and no power-down is tried after it.
    EXPECT_TRUE(sim::written(1).empty());

    // At the PPS: the requested protocol has become the card's.
    SetUp();
    wire = ReaderWire{};
    sim::ScriptedPeer peer({wire.command(POWER_ON, reply(0, 0, ATR_T1))});
    // The second argument lets one write through first, so the power-up succeeds and the PPS is
    // the write that fails.
    sim::failNext(sim::Call::Write, 1);
    requested = PROTOCOL_FROM_ATR;
    EXPECT_EQ(CARD_Activate(1, 0, &requested), -10);
    EXPECT_EQ(requested, 1);
    // The mark is set although the PPS never reached the reader, so it tells of an attempt and not
    // of an agreed rate.
    EXPECT_EQ(RD_PortOf(1).card.ppsSent, 1);
    EXPECT_TRUE(peer.done()) << peer.report();
}

TEST_F(Activation, ACardThatDoesNotResynchroniseGetsNoIfsRequestAndTheActivationStands)
{
    sim::ScriptedPeer peer({wire.command(POWER_ON, reply(0, 0, ATR_T1_TA11))});
    // The card stays silent: only RESYNCH requests may follow, however often
    // the engine retries.
    for (int i = 0; i < 8; ++i) {
        peer.add({block(NAD_CARD, S_RESYNCH_REQUEST), {}});
    }
    int32_t requested = PROTOCOL_FROM_ATR;
    EXPECT_EQ(CARD_Activate(1, 0, &requested), 0);
    EXPECT_EQ(requested, 1);
    // The script holds more RESYNCH steps than need be used, so done() cannot be asked for. An IFS
    // request would not match the next step and would be reported as a problem.
    EXPECT_TRUE(peer.problems().empty()) << peer.report();
    // The power-up and at least one RESYNCH request.
    EXPECT_GE(peer.used(), 2u);
}

TEST_F(Activation, PowerUpModeGoesIntoTheCommand)
{
    // The second argument of RD_PowerOn becomes the third command byte. Status AD ends the call
    // without a power-down, which keeps the script to one step.
    sim::ScriptedPeer peer({wire.command({0xD0, 0xE6, 0x01, 0x32}, reply(0, 0xAD))});
    EXPECT_EQ(RD_PowerOn(1, 1), 0x00AD);
    EXPECT_TRUE(peer.done()) << peer.report();
}

// ---- Bounds of the copies -------------------------------------------------

TEST_F(Activation, AnAtrReplyLongerThanTheBufferKeepsItsFirst40Bytes)
{
    // 19 bytes plus 41 make 60, more than the buffer holds. The filler differs from the ATR bytes,
    // so a wrong cut is visible.
    const Bytes longAtr = ATR_T1 + sim::repeat(0xAB, 41);
    sim::ScriptedPeer peer({wire.command(POWER_ON, reply(0, 0, longAtr))});
    EXPECT_EQ(RD_PowerOn(1, 0), 0);
    EXPECT_TRUE(peer.done()) << peer.report();
    const CardRecord &card = RD_PortOf(1).card;
    EXPECT_EQ(card.atrLength, ATR_BUFFER_SIZE);
    EXPECT_EQ(Bytes(card.atr.begin(), card.atr.end()), Bytes(longAtr.begin(), longAtr.begin() + ATR_BUFFER_SIZE));
    // The interface bytes all lie before the cut, so the shortened ATR is still interpreted as in
    // the worked example.
    EXPECT_EQ(PortTable[1].cardIfsc, 254);
    EXPECT_EQ(PortTable[1].di, 3);
}

TEST_F(Activation, AnAtrWalkRunningPastTheBufferEndsAtItsEnd)
{
    // 60 bytes, every group announcing a further T=1 group.
    const Bytes endless = Bytes{0x3B, 0x80} + sim::repeat(0xF1, 58);
    // T0 80 announces TD1 only. TD1 F1 then announces four more bytes, the last again a TD of F1,
    // and so on; the walk must stop where the stored bytes end, not where the reply does.
    sim::ScriptedPeer peer({wire.command(POWER_ON, reply(0, 0, endless))});
    EXPECT_EQ(RD_PowerOn(1, 0), 0);
    EXPECT_EQ(RD_PortOf(1).card.atrLength, ATR_BUFFER_SIZE);
    EXPECT_EQ(PortTable[1].protocol, 1);
    // The third group's TA is F1 like the rest, giving 241.
    EXPECT_EQ(PortTable[1].cardIfsc, 0xF1);
    EXPECT_EQ(PortTable[1].cwtMs, 2);  // TB3 F1: BWI 15 falls back to 4, CWI 1
    EXPECT_EQ(PortTable[1].bwtMs, 1757);
}

struct PpsCase {
    const char *name;
    Bytes answer;
    int32_t result;
    // Goes in as 4 and comes back as the number of bytes copied; it stays 4 when nothing is
    // copied.
    int32_t length;
    Bytes buffer;     // the 4-byte area afterwards
    bool powerOff;
};

TEST_F(Activation, PpsResponseIsCopiedBoundedByTheRequestBuffer)
{
    const Bytes request{0xFF, 0x11, 0x13, 0xFD};
    // Statuses 00 and E8 copy the answer, cut to the four bytes of the request; 62 00 and AD leave
    // buffer and length alone. A three-byte answer overwrites three bytes, so the fourth is still
    // FD from the request.
    const std::vector<PpsCase> cases = {
        {"same response", reply(0, 0, request), 0, 4, request, false},
        {"short response", reply(0, 0, {0xFF, 0x01, 0xFE}), 0, 3, {0xFF, 0x01, 0xFE, 0xFD}, false},
        {"12 bytes keep 4", reply(0, 0, sim::repeat(0x77, 12)), 0, 4, sim::repeat(0x77, 4), false},
        {"E8 long", reply(0, 0xE8, sim::repeat(0x66, 9)), 0x00E8, 4, sim::repeat(0x66, 4), true},
        {"62 00 copies nothing", reply(0x62, 0x00, sim::repeat(0x55, 4)), 0x6200, 4, request, false},
        {"AD copies nothing", reply(0x00, 0xAD, sim::repeat(0x55, 4)), 0x00AD, 4, request, false},
    };
    for (const PpsCase &c : cases) {
        SetUp();
        wire = ReaderWire{};
        sim::ScriptedPeer peer({wire.command(ppsCommand(request), c.answer)});
        if (c.powerOff) {
            peer.add(wire.command(POWER_OFF, reply(0, 0)));
        }
        // Only the first four bytes are handed over. The four behind them hold EE as a guard that
        // a longer copy would overwrite.
        std::array<uint8_t, 8> buffer;
        buffer.fill(0xEE);
        std::copy(request.begin(), request.end(), buffer.begin());
        int32_t length = 4;
        EXPECT_EQ(RD_Pps(1, &length, std::span(buffer).first(4)), c.result) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), c.buffer) << c.name;
        EXPECT_EQ(std::count(buffer.begin() + 4, buffer.end(), 0xEE), 4) << c.name;
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

// ---- Power-down -----------------------------------------------------------

struct PowerOffCase {
    const char *name;
    // One answer for each power-off command: after B0 the library sends the command again, so
    // three answers mean three commands.
    std::vector<Bytes> answers;
    int32_t result;
};

using PowerDown = ReaderTest;

TEST_F(PowerDown, RepliesAndTheirResult)
{
    // AA counts as done only after a B0, and its low byte is then dropped: 12 AA gives 0x1200
    // after a busy reply but 0x12AA at once.
    const std::vector<PowerOffCase> cases = {
        {"done", {reply(0, 0)}, 0},
        {"B0 B0 AA", {reply(0, 0xB0), reply(0, 0xB0), reply(0, 0xAA)}, 0},
        {"AA at once", {reply(0, 0xAA)}, 0x00AA},
        {"12 AA at once", {reply(0x12, 0xAA)}, 0x12AA},
        {"B0 then 12 AA", {reply(0, 0xB0), reply(0x12, 0xAA)}, 0x1200},
        {"B0 then done", {reply(0, 0xB0), reply(0x34, 0x00)}, 0x3400},
        {"B0 then B1", {reply(0, 0xB0), reply(0, 0xB1)}, 0x00B1},
        {"B0 then short", {reply(0, 0xB0), {0, 0}}, STATUS_PROTOCOL},
    };
    for (const PowerOffCase &c : cases) {
        SetUp();
        wire = ReaderWire{};
        sim::ScriptedPeer peer;
        for (const Bytes &answer : c.answers) {
            peer.add(wire.command(POWER_OFF, answer, 100));
        }
        EXPECT_EQ(RD_PowerOff(1), c.result) << c.name;
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

TEST_F(PowerDown, AnExchangeFailureAfterBusyIsReturnedAtOnce)
{
    sim::ScriptedPeer peer({wire.command(POWER_OFF, reply(0, 0xB0), 100)});
    sim::failNext(sim::Call::Write, 1);
    EXPECT_EQ(RD_PowerOff(1), -10);
    EXPECT_TRUE(peer.done()) << peer.report();
    // The failed write is counted too: one answered with B0, one that failed, and no third
    // attempt.
    EXPECT_EQ(sim::callCount(sim::Call::Write), 2);
}

TEST_F(PowerDown, AReaderBusyForThirtySecondsEndsWithBusy)
{
    // Every busy reply takes one virtual second.
    sim::ScriptedPeer peer;
    // Forty steps are more than thirty seconds can use up, so the library's time limit ends the
    // loop and not the end of the script.
    for (int i = 0; i < 40; ++i) {
        peer.add(wire.command(POWER_OFF, reply(0, 0xB0), 1000));
    }
    const int64_t start = sim::nowMs();
    EXPECT_EQ(RD_PowerOff(1), 0x00B0);
    const int64_t elapsed = sim::nowMs() - start;
    EXPECT_TRUE(peer.problems().empty()) << peer.report();
    // The wall clock counts whole seconds from 0.2 s into the first one.
    EXPECT_EQ(peer.used(), 30u);
    EXPECT_GT(elapsed, 29000);
    EXPECT_LE(elapsed, 31000);
}

// Sets the wall clock back a minute with every block the library writes, as a
// clock corrected again and again might: the busy phase still ends after
// thirty seconds, counted by the monotonic clock.
class ClockSetBack : public sim::Peer {
public:
    // Takes over as the receiver of frames from the scripted peer, which it holds by reference. It
    // must therefore be created after that peer and destroyed before it.
    explicit ClockSetBack(sim::ScriptedPeer &peer) : peer_(peer) { sim::setPeer(this); }
    ~ClockSetBack() override { sim::setPeer(nullptr); }
    void onFrame(int port, const Bytes &frame) override
    {
        // The clock moves before the frame is passed on, so it is already back when the answer is
        // handled. A reply takes one second and a frame takes away sixty, so wall time never adds
        // up to thirty seconds.
        base_ -= 60;
        sim::setWallClockBase(base_);
        peer_.onFrame(port, frame);
    }

private:
    sim::ScriptedPeer &peer_;
    int64_t base_ = 1'000'000;
};

TEST_F(PowerDown, AWallClockSetBackDoesNotStretchTheBusyPhase)
{
    sim::ScriptedPeer peer;
    for (int i = 0; i < 40; ++i) {
        peer.add(wire.command(POWER_OFF, reply(0, 0xB0), 1000));
    }
    const ClockSetBack clock(peer);
    const int64_t start = sim::nowMs();
    EXPECT_EQ(RD_PowerOff(1), 0x00B0);
    const int64_t elapsed = sim::nowMs() - start;
    EXPECT_TRUE(peer.problems().empty()) << peer.report();
    EXPECT_GE(elapsed, 30000);
    EXPECT_LE(elapsed, 31500);
    // At one second a reply, thirty seconds take about thirty commands; one more is allowed for
    // the edge of the limit.
    EXPECT_LE(peer.used(), 31u);
}

}  // namespace
