// SPDX-License-Identifier: BSD-3-Clause
// The query interface: what the tools and the PC/SC driver learn of a port,
// over the simulated line with the emulator's reader model.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emulator/card_app.h"
#include "emulator_peer.h"
#include "interface/query.h"
#include "link/link.h"
#include "peer.h"
#include "t1/t1.h"
#include "reset.h"
#include "rwdriver.h"
#include "status.h"

// The simulated line has no device paths; this records what is bound.
namespace {
std::string boundToPort1;
}
bool PLAT_BindDevice(int port, const char *path)
{
    if (port < 1 || port > 4) {
        return false;
    }
    if (port == 1) {
        boundToPort1 = path != nullptr ? path : "";
    }
    return true;
}

namespace {

class Query : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetLibraryState();
        sim::addDevice(1);
        sim::setPeer(&peer);
    }
    void TearDown() override
    {
        sim::setPeer(nullptr);
        sim::resetLibraryState();
    }

    uint32_t sense()
    {
        uint32_t word = 0;
        uint32_t reserved = 0;
        return RW_Sense(1, 1, &word, &reserved);
    }

    sim::EmulatorPeer peer;
};

// Each way an exchange can end, as the enum names it; forgetting puts it back
// to OK until the next exchange fails.
TEST_F(Query, TheLastExchangeOutcomeOfEachKind)
{
    EXPECT_EQ(sense(), RW_ERR_NO_LINK);
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_NOT_OPEN);
    ASSERT_EQ(RW_Open(1), RW_OK);
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_OK);

    sim::failNext(sim::Call::Write);
    EXPECT_EQ(sense(), RW_ERR_COMMUNICATION);
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_LINE_FAILURE);
    RW_ForgetOutcome(1);
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_OK);

    // Damaged answers until the resynchronisations give up: not silence.
    peer.config().badLrc = emu::Counted::always();
    EXPECT_EQ(sense(), RW_ERR_COMMUNICATION);
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_PROTOCOL_ERROR);
    peer.config().badLrc = {};

    peer.config().silentAfter = peer.model().blocksReceived();
    EXPECT_EQ(sense(), RW_ERR_COMMUNICATION);
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_TIMEOUT);
    // Other ports have outcomes of their own.
    EXPECT_EQ(RW_QueryOutcome(2), RW_OUTCOME_OK);
    EXPECT_EQ(RW_QueryOutcome(5), RW_OUTCOME_NOT_OPEN);
}

// The engine records how its last exchange ended and the last answer it
// turned away; the query reports that record as it is, the result the call
// returned included (a refused reply is -29 even when the resynchronisation
// after it met silence).
TEST_F(Query, TheLastExchangeAsTheEngineRecordedIt)
{
    using sim::Bytes;
    const auto withLrc = [](Bytes frame) {
        uint8_t lrc = 0;
        for (uint8_t b : frame) lrc ^= b;
        frame.push_back(lrc);
        return frame;
    };
    struct Case {
        const char *name;
        Bytes first;   // the answer to the first block
        Bytes others;  // the answer to every block after it
        bool behind;   // the port is watched for late answers
        size_t capacity;
        RwOutcome outcome;
        RwRejection rejection;
    };
    const Bytes good = withLrc({0x21, 0x00, 0x02, 0x90, 0x00});
    Bytes badLrc = good;
    badLrc.back() ^= 0xFF;
    const Case cases[] = {
        {"silence", {}, {}, false, 64, RW_OUTCOME_TIMEOUT, RW_REJECT_NONE},
        {"wrong LRC", badLrc, badLrc, false, 64, RW_OUTCOME_PROTOCOL_ERROR, RW_REJECT_WRONG_LRC},
        {"R-block with INF", withLrc({0x21, 0x81, 0x01, 0x00}), withLrc({0x21, 0x81, 0x01, 0x00}), false, 64,
         RW_OUTCOME_PROTOCOL_ERROR, RW_REJECT_R_WITH_INF},
        {"INF cut short", {0x21, 0x00, 0x0A, 0x01, 0x02}, {0x21, 0x00, 0x0A, 0x01, 0x02}, false, 64,
         RW_OUTCOME_PROTOCOL_ERROR, RW_REJECT_INCOMPLETE},
        {"two bytes", {0x21, 0x00}, {0x21, 0x00}, false, 64, RW_OUTCOME_TIMEOUT, RW_REJECT_TOO_SHORT},
        {"wrong NAD", withLrc({0x20, 0x00, 0x02, 0x90, 0x00}), withLrc({0x20, 0x00, 0x02, 0x90, 0x00}), false, 64,
         RW_OUTCOME_PROTOCOL_ERROR, RW_REJECT_WRONG_NAD},
        {"a late answer, then silence", sim::operator+(good, good), {}, true, 64, RW_OUTCOME_TIMEOUT,
         RW_REJECT_STALE},
        {"refused reply, then silence", withLrc({0x21, 0x00, 0x05, 1, 2, 3, 4, 5}), {}, false, 4,
         RW_OUTCOME_PROTOCOL_ERROR, RW_REJECT_NONE},
    };
    ASSERT_EQ(RW_Open(1), RW_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool firstBlock = true;
        sim::FunctionPeer scripted([&](const Bytes &) {
            const Bytes &answer = firstBlock ? c.first : c.others;
            firstBlock = false;
            return sim::Step{{}, answer, 1, 0};
        });
        sim::setPeer(&scripted);
        PortTable[1].peerBehind = c.behind ? PEER_BEHIND : PEER_IN_STEP;
        PortTable[1].linkBroken = 0;
        std::vector<uint8_t> buffer(c.capacity, 0);
        buffer[0] = 0xD0;
        buffer[1] = 0x31;
        int32_t length = 2;
        const int32_t result = T1_Exchange(1, &length, buffer, ROUTE_READER);
        RwExchangeInfo info{};
        ASSERT_TRUE(RW_QueryExchange(1, &info));
        EXPECT_LT(result, 0);
        EXPECT_EQ(info.status, result);
        EXPECT_EQ(info.outcome, c.outcome);
        EXPECT_EQ(RW_QueryOutcome(1), c.outcome);
        EXPECT_EQ(info.rejection, c.rejection);
        if (c.capacity == 4) {
            EXPECT_EQ(result, -29);
        }
        RW_ForgetOutcome(1);
        ASSERT_TRUE(RW_QueryExchange(1, &info));
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.rejection, RW_REJECT_NONE);
    }
    sim::setPeer(&peer);
}

TEST_F(Query, AnApduToACardThatIsNotThereIsCardAbsent)
{
    ASSERT_EQ(RW_Open(1), RW_OK);
    ASSERT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_OK);
    peer.model().removeCard();
    const uint8_t apdu[] = {0x00, 0xB0, 0x81, 0x00, 0x10};
    uint8_t reply[8192];
    uint32_t length = 0;
    EXPECT_EQ(RW_Transmit(1, 1, 1, sizeof apdu, apdu, &length, reply), RW_ERR_CARD_STATE);
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_CARD_ABSENT);
}

// The card as the last activation left it: its ATR, the parameters read from
// it, and how the activation ended.
TEST_F(Query, TheCardOfTheLastActivation)
{
    RwCardInfo card{};
    ASSERT_TRUE(RW_QueryCard(1, &card));
    EXPECT_EQ(card.activation, RW_ACTIVATION_NONE);
    EXPECT_EQ(card.atrLength, 0);

    EXPECT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_ERR_NO_LINK);
    ASSERT_TRUE(RW_QueryCard(1, &card));
    EXPECT_EQ(card.activation, RW_ACTIVATION_FAILED);

    ASSERT_EQ(RW_Open(1), RW_OK);
    ASSERT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_OK);
    ASSERT_TRUE(RW_QueryCard(1, &card));
    const sim::Bytes atr = emu::t1Atr(peer.config());
    EXPECT_EQ(sim::Bytes(card.atr.begin(), card.atr.begin() + card.atrLength), atr);
    EXPECT_TRUE(std::all_of(card.atr.begin() + card.atrLength, card.atr.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(card.activation, RW_ACTIVATION_DONE);
    EXPECT_EQ(card.protocol, 1);
    EXPECT_EQ(card.fi, 1);
    EXPECT_EQ(card.di, 3);
    EXPECT_TRUE(card.ppsSent);
    EXPECT_EQ(card.cardIfsc, 0xFE);

    // A power-up the reader refuses: no card is up, and the earlier ATR is gone.
    peer.config().statusOverride[0xE6] = emu::StatusOverride{0x00, 0xB1, emu::Counted::once()};
    EXPECT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_ERR_ACTIVATION);
    ASSERT_TRUE(RW_QueryCard(1, &card));
    EXPECT_EQ(card.activation, RW_ACTIVATION_REFUSED);
    EXPECT_EQ(card.atrLength, 0);
    EXPECT_FALSE(card.ppsSent);
    // A status above 0xF000 with a clean second byte, which the export counts
    // as success (a card with the default FI/DI, so that no PPS follows).
    peer.config().t1Ta1 = 0x11;
    peer.config().statusOverride[0xE6] = emu::StatusOverride{0xF1, 0x00, emu::Counted::once()};
    EXPECT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_OK);
    ASSERT_TRUE(RW_QueryCard(1, &card));
    EXPECT_EQ(card.activation, RW_ACTIVATION_FAULT);
}

TEST_F(Query, ThePortAndTheReadersIdentification)
{
    RwPortInfo info{};
    ASSERT_TRUE(RW_QueryPort(1, &info));
    EXPECT_FALSE(info.open);
    EXPECT_EQ(info.identificationLength, 0);
    ASSERT_EQ(RW_Open(1), RW_OK);
    ASSERT_TRUE(RW_QueryPort(1, &info));
    EXPECT_TRUE(info.open);
    const std::string ident = peer.config().ident;
    EXPECT_EQ(std::string(info.identification.begin(), info.identification.begin() + info.identificationLength),
              ident);
    ASSERT_EQ(RW_Close(1), RW_OK);
    ASSERT_TRUE(RW_QueryPort(1, &info));
    EXPECT_FALSE(info.open);
    EXPECT_FALSE(RW_QueryPort(0, &info));
    EXPECT_FALSE(RW_QueryPort(5, &info));
    EXPECT_FALSE(RW_QueryPort(1, nullptr));
}

// While a call holds the port, a query learns nothing and binds nothing, and
// the exports are refused; other ports are not held.
TEST_F(Query, APortInUseIsLeftAlone)
{
    const PortCall running(1);
    ASSERT_TRUE(running.held());
    RwCardInfo card{};
    RwPortInfo info{};
    EXPECT_EQ(RW_QueryOutcome(1), RW_OUTCOME_PORT_BUSY);
    EXPECT_FALSE(RW_QueryCard(1, &card));
    EXPECT_FALSE(RW_QueryPort(1, &info));
    boundToPort1 = "before";
    EXPECT_FALSE(RW_BindDevice(1, "/dev/null"));
    EXPECT_EQ(boundToPort1, "before");
    EXPECT_EQ(RW_Open(1), RW_ERR_PORT_BUSY);
    EXPECT_TRUE(sim::written(1).empty());
    EXPECT_TRUE(RW_QueryPort(2, &info));
    EXPECT_FALSE(RW_BindDevice(5, "/dev/null"));
}

// The internal status each export made its result code of, call by call.
TEST_F(Query, TheStatusBehindEachResult)
{
    const auto statusOf = [](uint32_t port) {
        int32_t status = 12345;
        EXPECT_TRUE(RW_QueryStatus(port, &status));
        return status;
    };
    const uint8_t apdu[] = {0x00, 0xB0, 0x81, 0x00, 0x10};
    uint8_t reply[8192];
    uint32_t length = 0;
    const auto transmit = [&] { return RW_Transmit(1, 1, 1, sizeof apdu, apdu, &length, reply); };

    EXPECT_EQ(sense(), RW_ERR_NO_LINK);
    EXPECT_EQ(statusOf(1), STATUS_PORT);
    ASSERT_EQ(RW_Open(1), RW_OK);
    EXPECT_EQ(statusOf(1), STATUS_OK);

    sim::failNext(sim::Call::Write);
    EXPECT_EQ(sense(), RW_ERR_COMMUNICATION);
    EXPECT_EQ(statusOf(1), STATUS_LINE);

    // A refused power-up: the reader's own reply status.
    peer.config().statusOverride[0xE6] = emu::StatusOverride{0x00, 0xB1, emu::Counted::once()};
    EXPECT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_ERR_ACTIVATION);
    EXPECT_EQ(statusOf(1), 0x00B1);
    ASSERT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_OK);
    EXPECT_EQ(statusOf(1), STATUS_OK);
    ASSERT_EQ(transmit(), RW_OK);

    // A T=0 transfer status of the reader on a card APDU.
    peer.model().removeCard();
    EXPECT_EQ(transmit(), RW_ERR_CARD_STATE);
    EXPECT_EQ(statusOf(1), STATUS_CARD_MUTE);

    // Refused at the argument checks: the last call's status stays.
    EXPECT_EQ(RW_Transmit(1, 1, 1, sizeof apdu, apdu, &length, nullptr), RW_ERR_COMMUNICATION);
    EXPECT_EQ(statusOf(1), STATUS_CARD_MUTE);
    // A call that ends before any exchange starts again from 0.
    EXPECT_EQ(RW_Open(1), RW_ERR_ALREADY_OPEN);
    EXPECT_EQ(statusOf(1), STATUS_OK);

    EXPECT_EQ(statusOf(2), STATUS_OK);
    int32_t status = 7;
    EXPECT_FALSE(RW_QueryStatus(5, &status));
    EXPECT_FALSE(RW_QueryStatus(1, nullptr));
    const PortCall running(1);
    EXPECT_FALSE(RW_QueryStatus(1, &status));
    EXPECT_EQ(status, 7);
}

// A device the platform refuses unopened (the system console nobody named):
// RW_Open fails without a byte on the line, and the query says why in the
// words the tools and the PC/SC log use.
TEST_F(Query, ARefusedDeviceIsNamedWithWhatToDo)
{
    RwRefusalInfo info{};
    ASSERT_TRUE(RW_QueryRefusal(1, &info));
    EXPECT_EQ(info.refusal, RW_REFUSAL_NONE);
    EXPECT_STREQ(info.text.data(), "");

    sim::addDevice(2);
    sim::setConsole(2, "/dev/ttyS1");
    EXPECT_EQ(RW_Open(2), RW_ERR_OPEN);
    EXPECT_TRUE(sim::written(2).empty());
    EXPECT_EQ(sim::openHandles(), 0);
    ASSERT_TRUE(RW_QueryRefusal(2, &info));
    EXPECT_EQ(info.refusal, RW_REFUSAL_CONSOLE);
    EXPECT_STREQ(info.device.data(), "/dev/ttyS1");
    EXPECT_STREQ(info.text.data(), "/dev/ttyS1 is the system console; name the reader's device with RW_COM2");

    // Named, it is opened like any other.
    sim::setConsole(2, "");
    ASSERT_TRUE(RW_QueryRefusal(2, &info));
    EXPECT_EQ(info.refusal, RW_REFUSAL_NONE);
    EXPECT_EQ(RW_Open(2), RW_OK);
    EXPECT_EQ(RW_Close(2), RW_OK);

    EXPECT_FALSE(RW_QueryRefusal(5, &info));
    EXPECT_FALSE(RW_QueryRefusal(1, nullptr));
    const PortCall running(1);
    EXPECT_FALSE(RW_QueryRefusal(1, &info));
}

TEST_F(Query, BindingReachesThePlatform)
{
    EXPECT_TRUE(RW_BindDevice(1, "/dev/ttyUSB7"));
    EXPECT_EQ(boundToPort1, "/dev/ttyUSB7");
    EXPECT_TRUE(RW_BindDevice(1, nullptr));
    EXPECT_EQ(boundToPort1, "");
}

}  // namespace
