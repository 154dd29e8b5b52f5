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
#include "reset.h"
#include "rwdriver.h"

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

TEST_F(Query, BindingReachesThePlatform)
{
    EXPECT_TRUE(RW_BindDevice(1, "/dev/ttyUSB7"));
    EXPECT_EQ(boundToPort1, "/dev/ttyUSB7");
    EXPECT_TRUE(RW_BindDevice(1, nullptr));
    EXPECT_EQ(boundToPort1, "");
}

}  // namespace
