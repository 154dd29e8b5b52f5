// SPDX-License-Identifier: BSD-3-Clause
// Argument checks of the exports, sense decoding and the card-control result mapping.
#include <gtest/gtest.h>

#include <functional>

#include "interface/interface.h"
#include "reader/reader.h"
#include "reader_wire.h"
#include "reset.h"

using namespace rdtest;
using sim::Bytes;
using sim::operator+;

namespace {

// Runs the card-control exports against a simulated reader and checks the code they return, the
// outputs they write and the frames they send. The argument tests script no reader and expect no
// write. The CardControl tests open port 1 through COM_Open, queue the expected command with its
// answer on a sim::ScriptedPeer and then call the export, so steps must be queued before the call.
// Port state and the wire's sequence carry over between calls, so a loop resets both before a new
// case.
const Bytes EJECT{0xD0, 0x39};
const Bytes SENSE{0xD0, 0x31};
const Bytes POWER_ON{0xD0, 0xE6, 0x00, 0x32};
const Bytes POWER_OFF{0xD0, 0xE1};

uint32_t sense(uint32_t port, uint32_t slot)
{
    // Both outputs start as all ones, so the zeros expected below prove that RW_Sense cleared them
    // although the call is refused, as it is in the three cases that use this helper.
    uint32_t word = 0xFFFFFFFF;
    uint32_t reserved = 0xFFFFFFFF;
    const uint32_t result = RW_Sense(port, slot, &word, &reserved);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(reserved, 0u);
    return result;
}

struct ArgumentCase {
    const char *name;
    std::function<uint32_t()> call;
    uint32_t expected;
};

// Calls with two bad arguments pin the precedence: RW_Insert(0, 2) reports the slot, while
// RW_Eject(5, 7) reports the port. RW_Activate tests port, slot, card and option in that order,
// and RW_ERR_NO_LINK comes last. As the low byte counts, 0x101 is port 1, 0x100 is port 0 and
// refused, and option 0x210 passes as 0x10.
TEST(Arguments, TestedInTheirFixedOrderOnTheLowByte)
{
    const std::vector<ArgumentCase> cases = {
        {"Insert 1 1", [] { return RW_Insert(1, 1); }, 0},
        {"Insert 4 1", [] { return RW_Insert(4, 1); }, 0},
        {"Insert 0 1", [] { return RW_Insert(0, 1); }, RW_ERR_PORT},
        {"Insert 0 2: slot outranks port", [] { return RW_Insert(0, 2); }, RW_ERR_SLOT},
        {"Insert 5 0", [] { return RW_Insert(5, 0); }, RW_ERR_SLOT},
        {"Insert 0x101 0x201", [] { return RW_Insert(0x101, 0x201); }, 0},
        {"Insert 1 0x102", [] { return RW_Insert(1, 0x102); }, RW_ERR_SLOT},
        {"Open 0", [] { return RW_Open(0); }, RW_ERR_PORT},
        {"Open 5", [] { return RW_Open(5); }, RW_ERR_PORT},
        {"Open 0x100", [] { return RW_Open(0x100); }, RW_ERR_PORT},
        {"Close 0x105", [] { return RW_Close(0x105); }, RW_ERR_PORT},
        {"Close 1 not open", [] { return RW_Close(1); }, RW_ERR_NOT_OPEN},
        {"Eject 0", [] { return RW_Eject(0, 1); }, RW_ERR_PORT},
        {"Eject 5 7", [] { return RW_Eject(5, 7); }, RW_ERR_PORT},
        {"Eject slot 2", [] { return RW_Eject(1, 2); }, RW_ERR_SLOT},
        {"Eject not open", [] { return RW_Eject(0x101, 0x201); }, RW_ERR_NO_LINK},
        {"Sense 0", [] { return sense(0, 1); }, RW_ERR_PORT},
        {"Sense slot 0", [] { return sense(1, 0); }, RW_ERR_SLOT},
        {"Sense not open", [] { return sense(0x204, 1); }, RW_ERR_NO_LINK},
        {"Activate 0", [] { return RW_Activate(0, 2, 2, 0, 0); }, RW_ERR_PORT},
        {"Activate slot 2 card 0", [] { return RW_Activate(1, 2, 0, 0x10, 0); }, RW_ERR_SLOT},
        {"Activate slot 2 card 2", [] { return RW_Activate(1, 2, 2, 0, 0); }, RW_ERR_SLOT},
        {"Activate card 2 option 0", [] { return RW_Activate(1, 1, 2, 0, 0); }, RW_ERR_CARD},
        {"Activate option 0x11", [] { return RW_Activate(1, 1, 1, 0x11, 0); }, RW_ERR_OPTION},
        {"Activate not open", [] { return RW_Activate(1, 0x301, 0x101, 0x210, 0xDEADBEEF); }, RW_ERR_NO_LINK},
        {"Deactivate 5", [] { return RW_Deactivate(5, 1, 1); }, RW_ERR_PORT},
        {"Deactivate slot 0", [] { return RW_Deactivate(1, 0, 2); }, RW_ERR_SLOT},
        {"Deactivate card 2", [] { return RW_Deactivate(1, 1, 2); }, RW_ERR_CARD},
        {"Deactivate not open", [] { return RW_Deactivate(3, 1, 1); }, RW_ERR_NO_LINK},
    };
    for (const ArgumentCase &c : cases) {
        sim::resetLibraryState();
        for (int port = 1; port <= 4; ++port) {
            sim::addDevice(port);
        }
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // An argument error sends nothing, and a port that is not open cannot.
        EXPECT_EQ(sim::callCount(sim::Call::Write), 0) << c.name;
        EXPECT_EQ(sim::callCount(sim::Call::Open), 0) << c.name;
    }
}

// A null output pointer is refused after the port and slot tests, and nothing
// is sent; the word that is there is still cleared first.
TEST(Arguments, SenseRefusesNullOutputsAfterPortAndSlot)
{
    struct Case {
        const char *name;
        uint32_t port, slot;
        bool word, reserved;  // false: that pointer is null
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"sense word null", 1, 1, false, true, RW_ERR_COMMUNICATION},
        {"reserved word null", 1, 1, true, false, RW_ERR_COMMUNICATION},
        {"both null", 1, 1, false, false, RW_ERR_COMMUNICATION},
        {"a bad port comes first", 5, 1, false, false, RW_ERR_PORT},
        {"a bad slot comes first", 1, 2, true, false, RW_ERR_SLOT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::resetLibraryState();
        sim::addDevice(1);
        ASSERT_EQ(COM_Open(1), 0);
        uint32_t word = 0xFFFFFFFF;
        uint32_t reserved = 0xFFFFFFFF;
        EXPECT_EQ(RW_Sense(c.port, c.slot, c.word ? &word : nullptr, c.reserved ? &reserved : nullptr),
                  c.expected);
        EXPECT_EQ(sim::callCount(sim::Call::Write), 0);
        // A pointer that was passed must have been cleared, even where the slot is bad; a variable
        // whose address was withheld keeps its all-ones preset.
        EXPECT_EQ(word, c.word ? 0u : 0xFFFFFFFFu);
        EXPECT_EQ(reserved, c.reserved ? 0u : 0xFFFFFFFFu);
    }
}

class CardControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetLibraryState();
        sim::addDevice(1);
        ASSERT_EQ(COM_Open(1), 0);
    }
    ReaderWire wire;
};

// The four exports run against a reader that answers their command with one
// reply status (and whatever that reply implies: a power-down after a
// refused power-up).
enum Export { EJECT_FN, SENSE_FN, ACTIVATE_FN, DEACTIVATE_FN };

uint32_t runExport(Export fn, ReaderWire &wire, sim::ScriptedPeer &peer, const Bytes &answer)
{
    // The second status byte is at index 3 of a reply. A three-byte answer has none and yields
    // 0xFF, which queues no power-down step.
    const uint8_t sw2 = answer.size() >= 4 ? answer[3] : 0xFF;
    uint32_t word = 0;
    uint32_t reserved = 0;
    switch (fn) {
    case EJECT_FN:
        peer.add(wire.command(EJECT, answer));
        return RW_Eject(1, 1);
    case SENSE_FN:
        peer.add(wire.command(SENSE, answer));
        return RW_Sense(1, 1, &word, &reserved);
    case ACTIVATE_FN:
        peer.add(wire.command(POWER_ON, answer));
        // Second bytes E0 and E2 make RW_Activate send a power-off before it returns. Without this
        // step that frame would be unexpected; with it for another status the step would stay
        // unused and peer.done() would fail. For 12 E2 the script is power-on, then power-off.
        if (sw2 == 0xE0 || sw2 == 0xE2) {
            peer.add(wire.command(POWER_OFF, reply(0, 0)));
        }
        return RW_Activate(1, 1, 1, 0x10, 0);
    case DEACTIVATE_FN:
        peer.add(wire.command(POWER_OFF, answer));
        return RW_Deactivate(1, 1, 1);
    }
    return 0xFFFF;
}

struct MappingCase {
    uint8_t sw1, sw2;
    uint32_t eject, sense, activate, deactivate;
};

TEST_F(CardControl, ReplyStatusesMapToResultCodes)
{
    constexpr uint32_t COMM = RW_ERR_COMMUNICATION;
    // The status is read as sw1 << 8 | sw2. A second byte with a meaning of its own for the export
    // decides first, whatever the first byte is, and a second byte of 00 is success even in FF 00.
    // What remains fails when it is above F000: 12 34 gives 0x1234 and success, F0 05 gives 0xF005
    // and RW_ERR_COMMUNICATION.
    const std::vector<MappingCase> cases = {
        {0x00, 0x00, 0, 0, 0, 0},
        {0x62, 0x00, 0, 0, 0, 0},
        {0xF0, 0x00, 0, 0, 0, 0},
        {0xFF, 0x00, 0, 0, 0, 0},
        {0x90, 0x00, 0, 0, 0, 0},
        {0x00, 0xAD, 0, 0, RW_ERR_CARD, 0},
        {0xF1, 0xAD, 0, COMM, RW_ERR_CARD, COMM},
        {0x00, 0xB1, 0, 0, RW_ERR_ACTIVATION, 0},
        {0x00, 0xDA, 0, 0, RW_ERR_ACTIVATION, 0},
        {0x00, 0xE0, 0, 0, RW_ERR_ACTIVATION, 0},
        {0x12, 0xE2, 0, 0, RW_ERR_ACTIVATION, 0},
        {0x00, 0xAA, 0, 0, 0, RW_ERR_CARD_STATE},
        {0xF1, 0xAA, COMM, COMM, COMM, RW_ERR_CARD_STATE},
        {0x00, 0xE8, 0, 0, 0, 0},
        {0x00, 0xE9, 0, 0, 0, 0},
        {0x12, 0x34, 0, 0, 0, 0},
        {0xF0, 0x01, COMM, COMM, 0, COMM},  // an activation's 0x01 becomes success
        {0xF0, 0x05, COMM, COMM, COMM, COMM},
        {0xF1, 0x05, COMM, COMM, COMM, COMM},
    };
    for (const MappingCase &c : cases) {
        // Must keep the order of the Export enumerators, since fn from 0 to 3 is the index into
        // it.
        const uint32_t expected[4] = {c.eject, c.sense, c.activate, c.deactivate};
        for (Export fn : {EJECT_FN, SENSE_FN, ACTIVATE_FN, DEACTIVATE_FN}) {
            // Each pair of status and export gets a newly opened port and a new wire, so an
            // earlier exchange cannot shift the block sequence that the peer expects.
            SetUp();
            wire = ReaderWire{};
            sim::ScriptedPeer peer;
            EXPECT_EQ(runExport(fn, wire, peer, reply(c.sw1, c.sw2)), expected[fn])
                << "export " << fn << " status " << std::hex << (c.sw1 << 8 | c.sw2);
            EXPECT_TRUE(peer.done()) << "export " << fn << ": " << peer.report();
        }
    }
}

TEST_F(CardControl, FailedExchangesMapToResultCodes)
{
    for (Export fn : {EJECT_FN, SENSE_FN, ACTIVATE_FN, DEACTIVATE_FN}) {
        // Line failure.
        SetUp();
        wire = ReaderWire{};
        {
            sim::ScriptedPeer peer;
            // The write fails, so the command never reaches the peer; its queued step stays unused
            // and peer.done() is not checked here.
            sim::failNext(sim::Call::Write);
            EXPECT_EQ(runExport(fn, wire, peer, reply(0, 0)), RW_ERR_COMMUNICATION) << "export " << fn;
        }
        // A reply too short for its status bytes.
        SetUp();
        wire = ReaderWire{};
        {
            sim::ScriptedPeer peer;
            EXPECT_EQ(runExport(fn, wire, peer, {0x00, 0x00, 0x00}), RW_ERR_COMMUNICATION) << "export " << fn;
            EXPECT_TRUE(peer.done()) << peer.report();
        }
        // The port closed.
        SetUp();
        wire = ReaderWire{};
        ASSERT_EQ(COM_Close(1), 0);
        {
            sim::ScriptedPeer peer;
            EXPECT_EQ(runExport(fn, wire, peer, reply(0, 0)), RW_ERR_NO_LINK) << "export " << fn;
            EXPECT_EQ(peer.used(), 0u);
        }
    }
}

TEST(Mapping, ByteRowsApplyToReplyStatusesOnly)
{
    // The row matches 0x00AD by its low byte. Negative values are failed exchanges and must be
    // sorted out before the low byte is looked at, or -83 would pass for a card error and -256 for
    // success.
    const StatusRow rows[] = {{0xAD, RW_ERR_CARD}};
    EXPECT_EQ(RW_MapCardControl(0x00AD, rows), RW_ERR_CARD);
    EXPECT_EQ(RW_MapCardControl(-83, rows), RW_ERR_COMMUNICATION);   // low byte 0xAD
    EXPECT_EQ(RW_MapCardControl(-256, rows), RW_ERR_COMMUNICATION);  // low byte 0x00
    EXPECT_EQ(RW_MapCardControl(-1, rows), RW_ERR_NO_LINK);
    EXPECT_EQ(RW_MapCardControl(0xF000, rows), RW_OK);
    EXPECT_EQ(RW_MapCardControl(0xF001, rows), RW_ERR_COMMUNICATION);
}

struct SenseCase {
    const char *name;
    Bytes answer;
    uint32_t word;
    int32_t protocol;  // KEPT: unchanged
    uint32_t result;
};
// Differs from the 0 and 1 that the cases expect to be stored, so an untouched protocol can be
// told from a written one.
constexpr int32_t KEPT = 7;

TEST_F(CardControl, SenseDataDecidesTheSenseWordAndTheProtocol)
{
    // In these data bytes bit 0x40 separates a nonzero word from 0. If the bits of 0x78 are all
    // set, 0x80 chooses between D200 with protocol 1 and C200 with protocol 0; otherwise the word
    // is 8000 and the protocol stays. F0 & 78 is 70, hence 8000; B8 lacks 0x40, hence 0.
    const std::vector<SenseCase> cases = {
        {"F8", reply(0, 0, {0xF8}), 0xD200, 1, 0},
        {"FF", reply(0, 0, {0xFF}), 0xD200, 1, 0},
        {"7F", reply(0, 0, {0x7F}), 0xC200, 0, 0},
        {"78", reply(0, 0, {0x78}), 0xC200, 0, 0},
        {"40", reply(0, 0, {0x40}), 0x8000, KEPT, 0},
        {"F0", reply(0, 0, {0xF0}), 0x8000, KEPT, 0},
        {"3F", reply(0, 0, {0x3F}), 0, KEPT, 0},
        {"B8", reply(0, 0, {0xB8}), 0, KEPT, 0},
        {"only the first data byte", reply(0, 0, {0x78, 0xF8}), 0xC200, 0, 0},
        {"first status byte plays no part", reply(0x62, 0x00, {0xF8}), 0xD200, 1, 0},
        {"second status byte AD", reply(0x00, 0xAD, {0xF8}), 0, KEPT, 0},
        {"above F000", reply(0xF1, 0x05, {0xF8}), 0, KEPT, RW_ERR_COMMUNICATION},
        {"no data byte", reply(0, 0), 0, KEPT, 0},
    };
    for (const SenseCase &c : cases) {
        SetUp();
        wire = ReaderWire{};
        // An earlier sense reply leaves a T=1 data byte in the command buffer.
        sim::ScriptedPeer peer({wire.command(SENSE, reply(0, 0, {0xF8})), wire.command(SENSE, c.answer)});
        uint32_t word = 0;
        uint32_t reserved = 0;
        ASSERT_EQ(RW_Sense(1, 1, &word, &reserved), 0u);
        // The first sense stored protocol 1. Overwriting it, and dirtying both outputs, means that
        // the values checked afterwards show what the second call did.
        PortTable[1].protocol = KEPT;
        word = reserved = 0xFFFFFFFF;
        // When the answer has no data byte, the F8 left in the buffer must not be decoded: the
        // word is then 0 and not D200.
        EXPECT_EQ(RW_Sense(0x101, 0x201, &word, &reserved), c.result) << c.name;
        EXPECT_EQ(word, c.word) << c.name;
        EXPECT_EQ(reserved, 0u) << c.name;
        EXPECT_EQ(PortTable[1].protocol, c.protocol) << c.name;
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

TEST_F(CardControl, ActivateSenseEjectAndDeactivateAT1Card)
{
    const Bytes atr = Bytes{0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45} + sim::repeat(0x31, 9) + Bytes{0x5A};
    // The last byte is the XOR of the first three: FF ^ 11 is EE, and EE ^ 13 is FD. The reader's
    // answer repeats the request unchanged, which accepts it.
    const Bytes pps{0xFF, 0x11, 0x13, 0xFD};
    // The order of the steps is part of the test: activation takes power-on, PPS, card
    // resynchronisation and IFS, and deactivation repeats its power-off while the answer is 00 B0.
    // The 00 AA after two such answers ends in success, although a lone 00 AA gives
    // RW_ERR_CARD_STATE in the mapping test.
    sim::ScriptedPeer peer({
        wire.command(SENSE, reply(0, 0, {0xF8})),
        wire.command(POWER_ON, reply(0, 0, atr)),
        wire.command(Bytes{0xD0, 0xE7} + pps, reply(0, 0, pps)),
        cardResynch(),
        cardIfs(),
        wire.command(POWER_OFF, reply(0, 0xB0), 100),
        wire.command(POWER_OFF, reply(0, 0xB0), 100),
        wire.command(POWER_OFF, reply(0, 0xAA), 100),
        wire.command(EJECT, reply(0, 0xAD)),
    });
    uint32_t word = 0;
    uint32_t reserved = 0;
    EXPECT_EQ(RW_Sense(1, 1, &word, &reserved), 0u);
    EXPECT_EQ(word, 0xD200u);
    EXPECT_EQ(RW_Activate(1, 1, 1, 0x10, 0), 0u);
    EXPECT_EQ(PortTable[1].cardIfsc, 254);
    EXPECT_EQ(RW_Deactivate(1, 1, 1), 0u);
    EXPECT_EQ(RW_Eject(1, 1), 0u);
    EXPECT_TRUE(peer.done()) << peer.report();
}

}  // namespace
