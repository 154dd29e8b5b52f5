// SPDX-License-Identifier: BSD-3-Clause
// The whole library against the emulated reader in virtual time, with peers
// that break the protocol's unwritten rules: one that never stops asking, and
// one whose answers come late, after the library has given up on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator/card_app.h"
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

    void attach(sim::Peer &peer) { sim::setPeer(&peer); }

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

// By name only: gtest would otherwise print the struct's bytes, its padding among them.
void PrintTo(const AskingCase &c, std::ostream *os) { *os << c.name; }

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
    // giving up after the RESYNCH requests.
    EXPECT_EQ(hostBlocks(peer, GetParam().response), 2u * T1_PEER_REQUEST_LIMIT);
    EXPECT_EQ(hostBlocks(peer, S_RESYNCH_REQUEST), 1u + 2u * T1_RESYNCH_LIMIT);
    EXPECT_EQ(sim::written(static_cast<int>(PORT)).size(), 1u + 2u * T1_AskingTransfers());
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

// A card that computes for four minutes, asking for two block waiting times
// (3.5 s) every 1.5 s, still gets its answer; one that computes for six
// minutes runs past the five minutes the card's requests are given, and the
// call fails soon after them.
TEST_F(HostilePeer, CardComputingForMinutesIsAnsweredWithinTheTimeBound)
{
    struct Row {
        int64_t computeMs;
        uint32_t code;
    };
    for (const Row row : {Row{240000, RW_OK}, Row{360000, RW_ERR_COMMUNICATION}}) {
        SCOPED_TRACE(row.computeMs);
        SetUp();
        emu::Config config;
        config.slowIns = {0xB0};
        config.wtxValue = 2;
        config.wtxEveryMs = 1500;
        config.computeMs = row.computeMs;
        sim::EmulatorPeer peer(config);
        attach(peer);
        ASSERT_EQ(RW_Open(PORT), RW_OK);
        ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
        ASSERT_EQ(transmit(SELECT_EF_0101).code, RW_OK);
        const int64_t start = sim::nowMs();
        const Reply r = transmit({0x00, 0xB0, 0x00, 0x20, 0x10});
        const int64_t took = sim::nowMs() - start;
        EXPECT_EQ(r.code, row.code);
        if (row.code == RW_OK) {
            EXPECT_EQ(r.bytes, binaryPart(0x20, 16));
            EXPECT_GE(took, row.computeMs);
        } else {
            EXPECT_GE(took, T1_PEER_TIME_LIMIT_MS);
            EXPECT_LE(took, T1_WorstExchangeMs(1757, 9600));
        }
        sim::setPeer(nullptr);
    }
}

// ---- A peer whose answers come late --------------------------------------

// The emulated reader as a process that can be stopped: from stopAt to
// resumeAt it sends nothing and reads nothing; the blocks that came meanwhile
// are answered in turn once it resumes. Its output is one stream, as on a
// serial line: each answer follows the one before.
class StoppablePeer : public sim::Peer {
public:
    explicit StoppablePeer(emu::Config config) : model_(std::move(config)) {}
    emu::ReaderModel &model() { return model_; }
    int64_t resumeAt() const { return resumeAt_; }
    // Until then it is stopped or still sending what it owes.
    int64_t busyUntil() const { return std::max(resumeAt_, lastMs_); }
    void stop(int64_t atMs, int64_t forMs)
    {
        stopAt_ = atMs;
        resumeAt_ = atMs + forMs;
    }

    void onFrame(int port, const Bytes &frame) override
    {
        const int64_t now = sim::nowMs();
        int64_t cursor = std::max(now, lastMs_);
        if (now >= stopAt_ && now < resumeAt_) {
            cursor = std::max(cursor, resumeAt_);  // read only when it resumes
        }
        for (const emu::ReaderAnswer &out : model_.onBlock(frame, now)) {
            const int64_t gapMs = out.byteUs > 0 ? std::max<int64_t>(1, (out.byteUs + 500) / 1000) : 0;
            int64_t at = cursor + out.delayMs;
            for (uint8_t b : out.bytes) {
                if (at >= stopAt_ && at < resumeAt_) {
                    at += resumeAt_ - stopAt_;  // stopped in the middle of a block
                }
                sim::queue(port, {b}, at - std::max(sim::nowMs(), lastMs_), 0);
                lastMs_ = at;
                at += gapMs;
            }
            cursor = lastMs_;
        }
    }

private:
    emu::ReaderModel model_;
    int64_t lastMs_ = 0;
    int64_t stopAt_ = -1;
    int64_t resumeAt_ = -1;
};

// READ BINARY of 16 bytes at eleven offsets, and what each must return.
struct Apdu {
    Bytes command;
    Bytes response;
};
std::vector<Apdu> distinctReads()
{
    std::vector<Apdu> reads;
    for (uint8_t i = 0; i < 11; ++i) {
        const auto offset = static_cast<uint8_t>(0x10 * (i + 1));
        reads.push_back({{0x00, 0xB0, 0x00, offset, 0x10}, binaryPart(offset, 16)});
    }
    return reads;
}

class LateAnswers : public HostilePeer {
protected:
    void start(StoppablePeer &peer)
    {
        attach(peer);
        ASSERT_EQ(RW_Open(PORT), RW_OK);
        ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
        ASSERT_EQ(transmit(SELECT_EF_0101).code, RW_OK);
    }

    // The calls after the fault, back to back: none returns another
    // command's response as its own, and from the third on all succeed.
    void expectOwnAnswersOnly(const std::vector<Apdu> &apdus)
    {
        for (size_t i = 0; i < apdus.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1) + " after the fault");
            const Reply r = transmit(apdus[i].command);
            if (r.code == RW_OK || i >= 2) {
                EXPECT_EQ(r.code, RW_OK);
                EXPECT_EQ(r.bytes, apdus[i].response);
            }
        }
    }
};

// One reply of the card comes 6 s late, on a paced line: it and the answers
// to the library's retries queue up behind it.
TEST_F(LateAnswers, OneReplyDelayedSixSeconds)
{
    emu::Config config;
    config.pace = true;
    StoppablePeer peer(config);
    start(peer);
    peer.model().config().delayReplyMs = 6000;
    peer.model().config().delayReply = emu::Counted::once();
    EXPECT_NE(transmit({0x00, 0xB0, 0x00, 0x00, 0x10}).code, RW_OK);
    expectOwnAnswersOnly(distinctReads());
}

// The reader is stopped for 10 s in the middle of a paced READ BINARY of 256
// bytes, and for 30 s, longer than the library's retries on that APDU last.
TEST_F(LateAnswers, ReaderStoppedInTheMiddleOfAReply)
{
    for (const int64_t stoppedMs : {10000, 30000}) {
        SCOPED_TRACE(std::to_string(stoppedMs) + " ms stopped");
        emu::Config config;
        config.pace = true;
        StoppablePeer peer(config);
        start(peer);
        peer.stop(sim::nowMs() + 100, stoppedMs);
        EXPECT_NE(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}).code, RW_OK);
        std::vector<Apdu> apdus = distinctReads();
        if (stoppedMs > 10000) {
            // Calls made while it is still stopped fail; none succeeds wrongly.
            for (int i = 0; i < 10 && sim::nowMs() < peer.resumeAt(); ++i) {
                const Reply r = transmit(apdus[0].command);
                EXPECT_TRUE(r.code != RW_OK || r.bytes == apdus[0].response);
            }
            ASSERT_GE(sim::nowMs(), peer.resumeAt());
        }
        expectOwnAnswersOnly(apdus);
        sim::setPeer(nullptr);
        sim::resetLibraryState();
        sim::addDevice(static_cast<int>(PORT));
    }
}

// The shapes a reader or card that falls behind can take: it takes 0, 150 or
// 1500 ms before every reply (all within the reader's 2000 ms and the card's
// 1757 ms); it is stopped for less or for more than the failing exchange
// lasts, then answers in turn what it was sent meanwhile; one reply comes
// 12 s late, with the answers to the retries queued behind it; or a single
// reply comes just past its waiting time, so that the answer to the retry
// arrives when the next call is already waiting. On T=1 and T=0, no call
// returns another command's data, and the port comes back in step.
struct StallCase {
    const char *name;
    emu::CardType card;
    int64_t replyMs;   // the peer's time before every reply block
    int64_t stopMs;    // stopped that long, 100 ms into the faulty call; 0: not stopped
    int64_t lateMs;    // one reply that much late; 0: none
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class Stalls : public LateAnswers, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, NoCallReturnsAnotherCommandsData)
{
    const StallCase &c = GetParam();
    emu::Config config;
    config.pace = true;
    config.card = c.card;
    config.turnaroundMs = c.replyMs;
    StoppablePeer peer(config);
    start(peer);
    if (c.stopMs > 0) {
        peer.stop(sim::nowMs() + 100, c.stopMs);
    }
    if (c.lateMs > 0) {
        peer.model().config().delayReplyMs = c.lateMs;
        peer.model().config().delayReply = emu::Counted::once();
    }
    const Reply faulty = transmit({0x00, 0xB0, 0x00, 0x00, 0x10});
    EXPECT_TRUE(faulty.code != RW_OK || faulty.bytes == binaryPart(0, 16));
    const std::vector<Apdu> reads = distinctReads();
    constexpr size_t CALLS = 40;
    size_t failed = 0;
    for (size_t i = 0; i < CALLS; ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1) + " after the fault");
        const Apdu &apdu = reads[i % reads.size()];
        const int64_t start = sim::nowMs();
        const bool peerBusy = start < peer.busyUntil();
        const Reply r = transmit(apdu.command);
        if (r.code == RW_OK) {
            EXPECT_EQ(r.bytes, apdu.response);
        } else {
            ++failed;
            // Calls fail only while the peer is stopped or still working off its backlog.
            EXPECT_TRUE(peerBusy) << "failed at " << start << " ms, the peer was done at " << peer.busyUntil();
        }
    }
    EXPECT_LT(failed, CALLS / 2);
    EXPECT_EQ(PortTable[PORT].peerBehind, PEER_IN_STEP);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Stalls,
    ::testing::Values(StallCase{"T1Reply0Stopped5s", emu::CardType::T1, 0, 5000, 0},
                      StallCase{"T1Reply150Stopped5s", emu::CardType::T1, 150, 5000, 0},
                      StallCase{"T1Reply1500Stopped5s", emu::CardType::T1, 1500, 5000, 0},
                      StallCase{"T1Reply0Stopped35s", emu::CardType::T1, 0, 35000, 0},
                      StallCase{"T1Reply150Stopped35s", emu::CardType::T1, 150, 35000, 0},
                      StallCase{"T1Reply1500Stopped35s", emu::CardType::T1, 1500, 35000, 0},
                      StallCase{"T1Reply150Late12s", emu::CardType::T1, 150, 0, 12000},
                      StallCase{"T1Reply0OneJustLate", emu::CardType::T1, 0, 0, 1800},
                      StallCase{"T1Reply150OneJustLate", emu::CardType::T1, 150, 0, 1800},
                      StallCase{"T1Reply1500OneJustLate", emu::CardType::T1, 1500, 0, 400},
                      StallCase{"T0Reply0Stopped5s", emu::CardType::T0, 0, 5000, 0},
                      StallCase{"T0Reply150Stopped35s", emu::CardType::T0, 150, 35000, 0},
                      StallCase{"T0Reply1500Stopped35s", emu::CardType::T0, 1500, 35000, 0},
                      StallCase{"T0Reply150Late12s", emu::CardType::T0, 150, 0, 12000},
                      StallCase{"T0Reply150OneJustLate", emu::CardType::T0, 150, 0, 5000}),
    [](const ::testing::TestParamInfo<StallCase> &p) { return std::string(p.param.name); });

// What the watch costs: after one missed answer, the next APDU of 8192 bytes
// takes one block waiting time (1757 ms) longer than it would have, whatever
// the block size and character waiting time; the one after costs nothing.
TEST_F(HostilePeer, OneMissedAnswerCostsOneWaitingTimeOnce)
{
    struct Row {
        uint8_t ifsc;
        uint8_t tb3;  // BWI 4 (1757 ms); CWI 5 (cwtMs 5) or 13 (cwtMs 855)
        int32_t cwtMs;
    };
    Bytes apdu(8192, 0x42);
    apdu[0] = 0x00;
    apdu[1] = 0xD6;
    apdu[2] = 0x00;
    apdu[3] = 0x00;
    for (const Row row : {Row{254, 0x45, 5}, Row{32, 0x45, 5}, Row{254, 0x4D, 855}, Row{32, 0x4D, 855}}) {
        SCOPED_TRACE("IFSC " + std::to_string(row.ifsc) + ", cwtMs " + std::to_string(row.cwtMs));
        int64_t took[2] = {};
        for (const bool miss : {false, true}) {
            SetUp();
            emu::Config config;
            config.t1Ifsc = row.ifsc;
            config.t1Tb3 = row.tb3;
            sim::EmulatorPeer peer(config);
            attach(peer);
            ASSERT_EQ(RW_Open(PORT), RW_OK);
            ASSERT_EQ(RW_Activate(PORT, 1, 1, 0x10, 0), RW_OK);
            ASSERT_EQ(PortTable[PORT].cwtMs, row.cwtMs);
            ASSERT_EQ(PortTable[PORT].cardIfsc, row.ifsc);
            if (miss) {
                peer.config().dropReply = emu::Counted::once();
            }
            ASSERT_EQ(transmit(SELECT_EF_0101).code, RW_OK);
            EXPECT_EQ(PortTable[PORT].peerBehind, miss ? PEER_BEHIND : PEER_IN_STEP);
            const int64_t start = sim::nowMs();
            const Reply r = transmit(apdu);
            took[miss] = sim::nowMs() - start;
            EXPECT_EQ(r.code, RW_OK);
            EXPECT_EQ(r.bytes, (Bytes{0x67, 0x00}));
            const int64_t next = sim::nowMs();
            EXPECT_EQ(transmit(apdu).bytes, (Bytes{0x67, 0x00}));
            EXPECT_EQ(sim::nowMs() - next, took[0]) << "in step again";
            sim::setPeer(nullptr);
        }
        EXPECT_EQ(took[1] - took[0], 1757);
    }
}

}  // namespace
