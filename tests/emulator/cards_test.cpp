// SPDX-License-Identifier: BSD-3-Clause
// The two virtual cards: the T=1 card behind NAD 0x00 with its own link, and
// the T=0 card behind reader command D0 23.
#include <gtest/gtest.h>

#include <cstdio>

#include "host.h"

namespace emutest {
namespace {

const Bytes kAidBytes{0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
const Bytes kOk{0x90, 0x00};

// EF 0101 as the file system promises it: rows "%04X:EF0101 row\n".
Bytes binaryFile()
{
    Bytes out;
    for (int offset = 0; offset < 384; offset += 16) {
        char row[17];
        std::snprintf(row, sizeof row, "%04X:EF0101 row\n", offset);
        out = cat(out, Bytes(row, row + 16));
    }
    return out;
}

Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)); }

// FCI of DF 7F10 as SELECT returns it.
const Bytes kDfFci = cat(cat({0x6F, 0x13, 0x82, 0x01, 0x38, 0x83, 0x02, 0x7F, 0x10, 0x84, 0x07}, kAidBytes), {0x8A, 0x01, 0x05});

struct T1Card : ::testing::Test {
    T1Card()
    {
        config.t1Ifsc = 0x08;   // the host must chain anything longer than 8 bytes
        host = std::make_unique<Host>(config);
        const Bytes reply = host->command({0xD0, 0xE6, 0x00, 0x32});
        EXPECT_EQ(slice(reply, 4, reply.size() - 4), emu::t1Atr(config));
        host->resynch(NAD_CARD);
    }
    Bytes apdu(const Bytes &command, int *blocks = nullptr) { return host->exchange(NAD_CARD, command, 8, blocks); }

    emu::Config config;
    std::unique_ptr<Host> host;
};

TEST_F(T1Card, ReadBinaryIsChainedAtIfsdBothWays)
{
    // SELECT by DF name, case 4: 13 bytes go as 8 + 5; the FCI comes back whole.
    EXPECT_EQ(apdu(cat(cat({0x00, 0xA4, 0x04, 0x00, 0x07}, kAidBytes), {0x00})), cat(kDfFci, kOk));
    EXPECT_EQ(apdu({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01}), kOk);

    // 256 bytes and SW in blocks of the default IFSD 32: eight chained, one last.
    int blocks = 0;
    EXPECT_EQ(apdu({0x00, 0xB0, 0x00, 0x00, 0x00}, &blocks), cat(slice(binaryFile(), 0, 256), kOk));
    EXPECT_EQ(blocks, 9);

    // After S(IFS request 254) the rest of the file comes in one block.
    EXPECT_EQ(host->one(block(NAD_CARD, S_IFS_REQUEST, {0xFE})), block(NAD_CARD, S_IFS_RESPONSE, {0xFE}));
    EXPECT_EQ(apdu({0x00, 0xB0, 0x01, 0x00, 0x00}, &blocks), cat(slice(binaryFile(), 256, 128), kOk));
    EXPECT_EQ(blocks, 1);
    // An explicit Le past the end gets what there is, with 62 82.
    EXPECT_EQ(apdu({0x00, 0xB0, 0x01, 0x70, 0x20}), cat(slice(binaryFile(), 0x170, 16), {0x62, 0x82}));
    // The sequence bits of the reader link were never touched by the card's.
    EXPECT_EQ(host->model.readerLink().sendSeq, 1);
    EXPECT_EQ(host->model.readerLink().recvSeq, 1);
}

TEST_F(T1Card, BlockLongerThanIfscIsRefused)
{
    const Bytes tooLong = block(NAD_CARD, I_NS0, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00, 0x00});
    EXPECT_EQ(host->one(tooLong), block(NAD_CARD, R_OTHER_ERROR_NR0));
}

TEST_F(T1Card, FileSystemCommandsAndTheirErrors)
{
    struct Case {
        Bytes command;
        Bytes response;
    };
    const std::vector<Case> cases = {
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x12, 0x34}, {0x6A, 0x82}},
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x69, 0x86}},                        // MF current, no EF
        {{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x7F, 0x10, 0x01, 0x02}, kOk},         // path to EF 0102
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x69, 0x81}},                        // a record file
        {{0x00, 0xB2, 0x02, 0x04, 0x00}, cat(text("record 2: bravo"), kOk)},
        {{0x00, 0xB2, 0x05, 0x04, 0x00}, {0x6A, 0x83}},
        {{0x00, 0xB2, 0x03, 0x14, 0x00}, cat(text("record 3: charlie"), kOk)},   // SFI 2
        {{0x00, 0xB2, 0x01, 0x0C, 0x00}, {0x69, 0x81}},                        // SFI 1 is transparent
        {{0x00, 0xB0, 0x81, 0x10, 0x10}, cat(slice(binaryFile(), 0x10, 16), kOk)},   // SFI 1, offset 16
        {{0x00, 0xB0, 0x02, 0x00, 0x10}, {0x6B, 0x00}},                        // offset 512 > 384
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x00}, {0x6A, 0x82}},            // an EF of the parent: not reachable
        {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, kOk},
        {{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x00}, kOk},                     // EF.DIR
        {{0x00, 0xB2, 0x01, 0x04, 0x00}, cat(cat(cat({0x61, 0x0E, 0x4F, 0x07}, kAidBytes), {0x50, 0x03}), cat(text("EMU"), kOk))},
        {{0x00, 0xCA, 0x00, 0x00, 0x00}, {0x6D, 0x00}},
        {{0x90, 0xB0, 0x00, 0x00, 0x00}, {0x6E, 0x00}},
        {{0x00, 0xB0, 0x00}, {0x67, 0x00}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(apdu(cases[i].command), cases[i].response) << "case " << i << "\n" << host->trace();
    }
    const Bytes challenge = apdu({0x00, 0x84, 0x00, 0x00, 0x08});
    ASSERT_EQ(challenge.size(), 10u);
    EXPECT_EQ(slice(challenge, 8, 2), kOk);
    EXPECT_NE(slice(apdu({0x00, 0x84, 0x00, 0x00, 0x08}), 0, 8), slice(challenge, 0, 8));
}

TEST_F(T1Card, WtxRequestBeforeASlowReply)
{
    host->model.config().slowIns = {0x84};
    host->model.config().wtxValue = 5;
    host->model.config().wtxReplyDelayMs = 3000;
    EXPECT_EQ(host->one(block(NAD_CARD, I_NS0, {0x00, 0x84, 0x00, 0x00, 0x04})),
              block(NAD_CARD, S_WTX_REQUEST, {0x05}));
    const Bytes reply = host->one(block(NAD_CARD, S_WTX_RESPONSE, {0x05}));
    EXPECT_EQ(host->lastDelay, 3000);
    EXPECT_EQ(reply[1], 0x00);   // N(S) 0: the card's first I-block
    EXPECT_EQ(reply[2], 6);      // 4 bytes and SW
    // Other instructions are not slow.
    host->cardNs = 1;
    host->cardNr = 1;
    EXPECT_EQ(apdu({0x00, 0xA4, 0x00, 0x0C}), kOk);
}

TEST_F(T1Card, PowerUpStartsTheCardLinkAfresh)
{
    EXPECT_EQ(apdu({0x00, 0xA4, 0x00, 0x0C}), kOk);
    host->command({0xD0, 0xE1});
    host->command({0xD0, 0xE6, 0x00, 0x32});
    EXPECT_EQ(host->model.cardLink().sendSeq, 0);
    EXPECT_EQ(host->model.cardLink().recvSeq, 0);
    EXPECT_EQ(host->model.cardLink().ifsd, 32);
}

// One TPDU through D0 23: the reader's reply head, then the card's bytes.
Bytes t0(Host &host, const Bytes &tpdu, uint8_t readerStatus = 0x00)
{
    const Bytes reply = host.exchange(NAD_TO_READER, cat({0xD0, 0x23}, tpdu), 254);
    if (reply.size() < 4) {
        ADD_FAILURE() << "short reply";
        return {};
    }
    EXPECT_EQ(slice(reply, 0, 4), (Bytes{0xA5, 0x5A, 0x00, readerStatus}));
    return slice(reply, 4, reply.size() - 4);
}

TEST(T0Card, GetResponseAndWrongLengthsBehaveLikeARealCard)
{
    emu::Config config;
    config.card = emu::CardType::T0;
    Host host(config);
    EXPECT_EQ(slice(host.command({0xD0, 0xE6, 0x00, 0x32}), 4, 4), (Bytes{0x3B, 0x02, 0x14, 0x50}));

    // Case 4: the FCI is held and announced, then handed out by GET RESPONSE.
    EXPECT_EQ(t0(host, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10}), (Bytes{0x61, 0x15}));
    EXPECT_EQ(t0(host, {0x00, 0xC0, 0x00, 0x00, 0x16}), (Bytes{0x6C, 0x15}));
    EXPECT_EQ(t0(host, {0x00, 0xC0, 0x00, 0x00, 0x10}), cat(slice(kDfFci, 0, 16), {0x61, 0x05}));
    EXPECT_EQ(t0(host, {0x00, 0xC0, 0x00, 0x00, 0x05}), cat(slice(kDfFci, 16, 5), kOk));
    EXPECT_EQ(t0(host, {0x00, 0xC0, 0x00, 0x00, 0x05}), (Bytes{0x69, 0x85}));

    // Case 2 with a wrong Le: 6C and the right one.
    EXPECT_EQ(t0(host, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01}), kOk);
    EXPECT_EQ(t0(host, {0x00, 0xB0, 0x01, 0x00, 0x00}), (Bytes{0x6C, 0x80}));
    EXPECT_EQ(t0(host, {0x00, 0xB0, 0x01, 0x00, 0x80}), cat(slice(binaryFile(), 256, 128), kOk));
    // 256 bytes: the reader's 262-byte reply comes in two blocks.
    int blocks = 0;
    const Bytes whole = host.exchange(NAD_TO_READER, {0xD0, 0x23, 0x00, 0xB0, 0x00, 0x00, 0x00}, 254, &blocks);
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(whole, cat(cat({0xA5, 0x5A, 0x00, 0x00}, slice(binaryFile(), 0, 256)), kOk));

    EXPECT_EQ(t0(host, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x02}), kOk);
    EXPECT_EQ(t0(host, {0x00, 0xB2, 0x01, 0x04, 0x00}), (Bytes{0x6C, 0x0F}));
    EXPECT_EQ(t0(host, {0x00, 0xB2, 0x01, 0x04, 0x0F}), cat(text("record 1: alpha"), kOk));
    EXPECT_EQ(t0(host, {0x00, 0x70, 0x00, 0x00, 0x00}), (Bytes{0x6D, 0x00}));

    // TPDUs the reader cannot carry.
    EXPECT_EQ(t0(host, {0x00, 0xA4, 0x00, 0x00, 0x05, 0x3F, 0x00}, 0xA8), Bytes{});
    EXPECT_EQ(t0(host, {0x00, 0xA4}, 0xA8), Bytes{});
}

TEST(T0Card, NineFAnnouncesHeldDataAndTheTransferStatusCanBeForced)
{
    emu::Config config;
    config.card = emu::CardType::T0;
    config.t0Use9F = true;
    config.statusOverride[0x23] = {0x00, 0xD5, emu::Counted::once(1)};
    Host host(config);
    host.command({0xD0, 0xE6, 0x00, 0x32});
    EXPECT_EQ(t0(host, {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10}), (Bytes{0x9F, 0x15}));
    // The forced status travels with the card's bytes.
    EXPECT_EQ(t0(host, {0xA0, 0xC0, 0x00, 0x00, 0x15}, 0xD5), cat(kDfFci, kOk));
}

}  // namespace
}  // namespace emutest
