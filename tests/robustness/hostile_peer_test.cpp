// The whole library against the emulated reader in virtual time, with peers
// that break the protocol's unwritten rules: one that never stops asking, and
// one whose answers come late, after the library has given up on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card_app.h"
#include "emulator_peer.h"
#include "link/link.h"
#include "reset.h"
#include "rwdriver.h"
#include "t1/retry_policy.h"
#include "wire_vocabulary.h"

namespace {

using namespace wire;

constexpr uint32_t PORT = 1;
const Bytes SELECT_EF_0101{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x7F, 0x10, 0x01, 0x01};

class HostilePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetLibraryState();
        sim::addDevice(static_cast<int>(PORT));
    }
    void TearDown() override
    {
        sim::setPeer(nullptr);
        sim::resetLibraryState();
    }

    void attach(sim::EmulatorPeer &peer) { sim::setPeer(&peer); }

    struct Reply {
        uint32_t code = 0xFFFF;
        Bytes bytes;
    };
    Reply transmit(const Bytes &apdu)
    {
        std::vector<uint8_t> buffer(8192, 0);
        uint32_t length = 0;
        Reply r;
        r.code = RW_Transmit(PORT, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, buffer.data());
        r.bytes.assign(buffer.begin(), buffer.begin() + std::min<uint32_t>(length, 8192));
        return r;
    }

    // Host blocks of the trace with this PCB.
    static size_t hostBlocks(const sim::EmulatorPeer &peer, uint8_t pcb)
    {
        return static_cast<size_t>(std::count_if(peer.trace().begin(), peer.trace().end(), [pcb](const emu::TraceEntry &e) {
            return e.direction == emu::Direction::HostToReader && e.bytes.size() >= 2 && e.bytes[1] == pcb;
        }));
    }
};

Bytes binaryPart(size_t offset, size_t count)
{
    const Bytes all = emu::binaryContent();
    Bytes part(all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + count));
    part.push_back(0x90);
    part.push_back(0x00);
    return part;
}

// ---- A peer that never stops asking ----------------------------------------

struct AskingCase {
    const char *name;
    uint8_t request;   // the peer's S-block request
    uint8_t response;  // the library's answer to it
};

class EndlessRequests : public HostilePeer, public ::testing::WithParamInterface<AskingCase> {};

// The reader answers the opening's RESYNCH and then every block with a
// request: the opening fails (the closing command it then tries meets the
// same), each exchange after answering the limit's worth of requests.
TEST_P(EndlessRequests, EndTheOpeningAfterTheLimit)
{
    emu::Config config;
    config.askForever = emu::Counted{1, -1};
    config.askPcb = GetParam().request;
    sim::EmulatorPeer peer(config);
    attach(peer);
    EXPECT_EQ(RW_Open(PORT), RW_ERR_OPEN);
    EXPECT_FALSE(PORT_IsOpen(static_cast<int32_t>(PORT)));
    // Two exchanges (D0 C0, then D0 32), each answering the limit's requests, then
    // giving up after three RESYNCH requests.
    EXPECT_EQ(hostBlocks(peer, GetParam().response), 2u * T1_PEER_REQUEST_LIMIT);
    EXPECT_EQ(hostBlocks(peer, S_RESYNCH_REQUEST), 1u + 2u * 3u);
    EXPECT_EQ(sim::written(static_cast<int>(PORT)).size(), 1u + 2u * (1u + T1_PEER_REQUEST_LIMIT + 3u));
}

INSTANTIATE_TEST_SUITE_P(Peer, EndlessRequests,
                         ::testing::Values(AskingCase{"Wtx", S_WTX_REQUEST, S_WTX_RESPONSE},
                                           AskingCase{"Ifs", S_IFS_REQUEST, S_IFS_RESPONSE}),
                         [](const ::testing::TestParamInfo<AskingCase> &p) { return std::string(p.param.name); });

// The card asks for endless time on an APDU: that APDU fails, and so does
// every other while it goes on; the port stays open.
TEST_F(HostilePeer, EndlessWtxOfTheCardFailsTheApdu)
{
    sim::EmulatorPeer peer;
    attach(peer);
    ASSERT_EQ(RW_Open(PORT), RW_OK);
    ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
    peer.config().askForever = emu::Counted::always();
    const int64_t start = sim::nowMs();
    EXPECT_EQ(transmit(SELECT_EF_0101).code, RW_ERR_COMMUNICATION);
    // A block the card answers at once each time: no waiting time passes.
    EXPECT_LT(sim::nowMs() - start, 4 * 2000);
    EXPECT_EQ(hostBlocks(peer, S_WTX_RESPONSE), static_cast<size_t>(T1_PEER_REQUEST_LIMIT));
    EXPECT_TRUE(PORT_IsOpen(static_cast<int32_t>(PORT)));
}

// A card that computes for two minutes and asks for more time before every
// block waiting time (121 ms, the shortest) runs out: it gets its answer.
TEST_F(HostilePeer, CardComputingForTwoMinutesGetsItsAnswer)
{
    emu::Config config;
    config.t1Tb3 = 0x05;  // BWI 0: 121 ms
    config.slowIns = {0xB0};
    config.wtxValue = 1;
    config.wtxEveryMs = 100;
    config.computeMs = 120000;
    sim::EmulatorPeer peer(config);
    attach(peer);
    ASSERT_EQ(RW_Open(PORT), RW_OK);
    ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
    ASSERT_EQ(transmit(SELECT_EF_0101).code, RW_OK);
    const int64_t start = sim::nowMs();
    const Reply r = transmit({0x00, 0xB0, 0x00, 0x20, 0x10});
    EXPECT_EQ(r.code, RW_OK);
    EXPECT_EQ(r.bytes, binaryPart(0x20, 16));
    EXPECT_GE(sim::nowMs() - start, 120000);
    EXPECT_EQ(hostBlocks(peer, S_WTX_RESPONSE), 1200u);
}

}  // namespace
