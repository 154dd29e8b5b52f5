// SPDX-License-Identifier: BSD-3-Clause
// The whole library against the emulated reader in virtual time, with one
// reply of the card held back: by a reader that queues every block it gets
// and answers them in turn, and by a half-duplex reader that hears nothing
// while it holds the reply. However late the reply comes, no call returns
// another command's data, and a missed answer costs one waiting time, once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/card_app.h"
#include "emulator_peer.h"
#include "link/link.h"
#include "reset.h"
#include "rwdriver.h"

namespace {

constexpr uint32_t PORT = 1;
constexpr int64_t BWT_MS = 1757;      // the emulated T=1 card's block waiting time
constexpr int64_t INTERVAL_MS = 100;  // its interval time-out (CWT 5 ms, raised to 100)
const decode::Bytes SELECT_EF_0101{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x7F, 0x10, 0x01, 0x01};

struct Reply {
    uint32_t code = 0xFFFF;
    decode::Bytes bytes;
    int64_t ms = 0;
};

Reply transmit(const decode::Bytes &apdu)
{
    std::vector<uint8_t> buffer(8192, 0);
    uint32_t length = 0;
    const int64_t start = sim::nowMs();
    Reply r;
    r.code = RW_Transmit(PORT, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, buffer.data());
    r.bytes.assign(buffer.begin(), buffer.begin() + std::min<uint32_t>(length, 8192));
    r.ms = sim::nowMs() - start;
    return r;
}

decode::Bytes binaryPart(size_t offset, size_t count)
{
    const decode::Bytes all = emu::binaryContent();
    decode::Bytes part(all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + count));
    part.push_back(0x90);
    part.push_back(0x00);
    return part;
}

class LateReply : public ::testing::Test {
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

    void start(sim::EmulatorPeer &peer)
    {
        sim::setPeer(&peer);
        ASSERT_EQ(RW_Open(PORT), RW_OK);
        ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
        ASSERT_EQ(transmit(SELECT_EF_0101).code, RW_OK);
    }
};

// When the held reply comes, counted from the start of the call that waits
// for it (which gives up after six waiting times, 10542 ms): inside that
// call, between it and the next, while the next call resynchronises, or
// after the next call has given up too (its three tries end 15813 ms in).
struct LateCase {
    const char *name;
    bool halfDuplex;       // the reader hears nothing while it holds the reply
    int64_t lateMs;        // the reply's extra delay
    int64_t pauseMs;       // between the call that misses it and the next
};

void PrintTo(const LateCase &c, std::ostream *os) { *os << c.name; }

class LateReplies : public LateReply, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReplies, NoCallReturnsAnotherCommandsData)
{
    const LateCase &c = GetParam();
    emu::Config config;
    config.pace = true;
    config.halfDuplex = c.halfDuplex;
    sim::EmulatorPeer peer(config);
    start(peer);
    const Reply normal = transmit({0x00, 0xB0, 0x00, 0xF0, 0x10});
    ASSERT_EQ(normal.code, RW_OK);
    peer.config().delayReplyMs = c.lateMs;
    peer.config().delayReply = emu::Counted::once();
    const Reply faulty = transmit({0x00, 0xB0, 0x00, 0x00, 0x10});
    EXPECT_TRUE(faulty.code != RW_OK || faulty.bytes == binaryPart(0, 16)) << decode::hex(faulty.bytes);
    sim::advanceMs(c.pauseMs);
    size_t failed = 0;
    bool succeeded = false;
    for (uint8_t i = 1; i <= 8; ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " after the fault");
        const auto offset = static_cast<uint8_t>(0x10 * i);
        const Reply r = transmit({0x00, 0xB0, 0x00, offset, 0x10});
        if (r.code != RW_OK) {
            EXPECT_FALSE(succeeded) << "a call failed after the reader was in step again";
            ++failed;
            continue;
        }
        EXPECT_EQ(r.bytes, binaryPart(offset, 16)) << decode::hex(r.bytes) << "\n" << peer.traceText();
        if (!succeeded) {
            // The first success after the miss pays for it: one waiting time
            // behind the answer of its handshake, and old bytes read away.
            EXPECT_LE(r.ms, normal.ms + c.lateMs + BWT_MS + INTERVAL_MS + 100);
        } else {
            EXPECT_EQ(r.ms, normal.ms) << "in step: nothing waited for";
        }
        succeeded = true;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_LE(failed, 1u);
    EXPECT_EQ(PortTable[PORT].peerBehind, PEER_IN_STEP);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, LateReplies,
    ::testing::Values(LateCase{"QueueingInsideTheCall", false, 2500, 0},
                      LateCase{"QueueingBetweenTheCalls", false, 11000, 2000},
                      LateCase{"QueueingDuringTheNextCall", false, 11000, 0},
                      LateCase{"QueueingAfterTheNextCall", false, 17000, 0},
                      LateCase{"DroppingInsideTheCall", true, 2500, 0},
                      LateCase{"DroppingBetweenTheCalls", true, 11000, 2000},
                      LateCase{"DroppingDuringTheNextCall", true, 11000, 0},
                      LateCase{"DroppingAfterTheNextCall", true, 17000, 0}),
    [](const ::testing::TestParamInfo<LateCase> &p) { return std::string(p.param.name); });

// A reply 2.5 s late on a paced line, to a card with IFSC 32: the library
// takes it after its R-block, and the card's answer to that R-block, the
// same reply again, is still on the line when the next call begins. An APDU
// of 8192 bytes (256 blocks) called at once or 100 ms later costs one block
// waiting time more than it does in step, and the one after it nothing.
TEST_F(LateReply, OnAPacedLineAMissedAnswerCostsOneWaitingTime)
{
    decode::Bytes apdu(8192, 0x42);
    apdu[0] = 0x00;
    apdu[1] = 0xD6;
    apdu[2] = 0x00;
    apdu[3] = 0x00;
    for (const int64_t pauseMs : {0, 100}) {
        SCOPED_TRACE("called " + std::to_string(pauseMs) + " ms later");
        int64_t took[2] = {};
        for (const bool miss : {false, true}) {
            SetUp();
            emu::Config config;
            config.pace = true;
            config.t1Ifsc = 32;
            sim::EmulatorPeer peer(config);
            start(peer);
            if (miss) {
                peer.config().delayReplyMs = 2500;
                peer.config().delayReply = emu::Counted::once();
            }
            const Reply select = transmit(SELECT_EF_0101);
            ASSERT_EQ(select.code, RW_OK);
            ASSERT_EQ(PortTable[PORT].peerBehind, miss ? PEER_BEHIND : PEER_IN_STEP);
            sim::advanceMs(pauseMs);
            const Reply r = transmit(apdu);
            EXPECT_EQ(r.code, RW_OK);
            EXPECT_EQ(r.bytes, (decode::Bytes{0x67, 0x00}));
            took[miss] = r.ms;
            const Reply next = transmit(apdu);
            EXPECT_EQ(next.ms, took[0]) << "in step again";
            sim::setPeer(nullptr);
        }
        EXPECT_GE(took[1] - took[0], BWT_MS);
        EXPECT_LE(took[1] - took[0], BWT_MS + 50) << "one waiting time, not two";
    }
}

}  // namespace
