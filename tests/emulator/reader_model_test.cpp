// SPDX-License-Identifier: BSD-3-Clause
// The reader side of the link: reader commands, the T=1 rules of the reader
// link, and the faults the reader can be told to make.
#include <gtest/gtest.h>

#include "host.h"

namespace emutest {
namespace {

struct CommandCase {
    Bytes command;
    uint8_t sw2;
    Bytes data;   // expected reply data (checked when `checkData`)
    bool checkData;
};

// A session in the order a port is used: every reply carries the two leading
// bytes A5 5A, first status byte 0x00, the second status byte and the data.
TEST(ReaderCommands, SessionAnswersEveryCommandWithItsStatusAndData)
{
    Host host;
    const Bytes atr = emu::t1Atr(host.model.config());
    const std::vector<CommandCase> cases = {
        {{0xD0, 0xC0}, 0x00, text("K-273T emulator 1.0"), true},
        {{0xD0, 0x30}, 0x00, {}, true},
        {{0xD0, 0x41}, 0x00, {}, true},
        {{0xD0, 0xE4, 0x00, 0x00}, 0x00, {}, true},
        {{0xD0, 0xE4, 0x00}, 0x67, {}, false},
        {{0xD0, 0x31}, 0x00, {0xF8}, true},              // T=1 card, not powered
        {{0xD0, 0x23, 0x00, 0xB0, 0x00, 0x00, 0x10}, 0xAD, {}, true},   // no powered card
        {{0xD0, 0xE6, 0x00, 0x32}, 0x00, atr, true},
        {{0xD0, 0x31}, 0x00, {0xF9}, true},              // powered
        {{0xD0, 0xE7, 0xFF, 0x11, 0x13, 0xFC}, 0xE8, {}, false},   // wrong PCK
        {{0xD0, 0xE6, 0x00, 0x32}, 0x00, atr, true},
        {{0xD0, 0xE7, 0xFF, 0x11, 0x13, 0xFD}, 0x00, {0xFF, 0x11, 0x13, 0xFD}, true},
        {{0xD0, 0xE7, 0xFF, 0x11, 0x13, 0xFD}, 0xE8, {}, false},   // only right after the ATR
        {{0xD0, 0x23, 0x00, 0xB0, 0x00, 0x00, 0x10}, 0xAB, {}, true},   // a T=1 card
        {{0xD0, 0xE1}, 0x00, {}, true},
        {{0xD0, 0x31}, 0x00, {0xF8}, true},
        {{0xD0, 0x39}, 0x00, {}, true},
        {{0xD0, 0x31}, 0x00, {0x00}, true},
        {{0xD0, 0x39}, 0xAD, {}, true},
        {{0xD0, 0xE6, 0x00, 0x32}, 0xAD, {}, true},
        {{0xD0, 0x77}, 0x6D, {}, true},
        {{0x00, 0xC0}, 0x6E, {}, true},
        {{0xD0, 0x32}, 0x00, {}, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const CommandCase &c = cases[i];
        const Bytes reply = host.command(c.command);
        ASSERT_GE(reply.size(), 4u) << "step " << i;
        EXPECT_EQ(reply[0], 0xA5) << "step " << i;
        EXPECT_EQ(reply[1], 0x5A) << "step " << i;
        EXPECT_EQ(reply[2], 0x00) << "step " << i;
        EXPECT_EQ(reply[3], c.sw2) << "step " << i << "\n" << host.trace();
        if (c.checkData) {
            EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), c.data) << "step " << i;
        }
    }
}

// Every row of the reader's command table has its case in the reader model:
// a row without one is answered "unknown command", and the test names it.
TEST(ReaderCommands, EveryRowOfTheCommandTableHasACaseInTheModel)
{
    for (const decode::ReaderCommand &row : decode::kReaderCommands) {
        Host host;
        const Bytes reply = host.command({decode::kReaderClass, row.code});
        ASSERT_GE(reply.size(), 4u) << row.name << "\n" << host.trace();
        EXPECT_NE(reply[3], decode::kStatusUnknownCommand)
            << "D0 " << decode::hexByte(row.code) << " (" << row.name << ") has no case in the reader model";
    }
}

TEST(ReaderCommands, T0CardSensesAndPowersUpWithItsOwnAtr)
{
    emu::Config config;
    config.card = emu::CardType::T0;
    config.t0Ta1 = 0x96;
    Host host(config);
    EXPECT_EQ(host.command({0xD0, 0x31}), (Bytes{0xA5, 0x5A, 0x00, 0x00, 0x78}));
    EXPECT_EQ(host.command({0xD0, 0xE6, 0x00, 0x32}), (Bytes{0xA5, 0x5A, 0x00, 0x00, 0x3B, 0x12, 0x96, 0x14, 0x50}));
    // PPS for T=0 with the card's TA1: FF 10 96 79.
    EXPECT_EQ(host.command({0xD0, 0xE7, 0xFF, 0x10, 0x96, 0x79}),
              (Bytes{0xA5, 0x5A, 0x00, 0x00, 0xFF, 0x10, 0x96, 0x79}));
    EXPECT_EQ(host.command({0xD0, 0x31}).back(), 0x79);
}

TEST(ReaderCommands, StatusOverrideIsCountedPerCommand)
{
    emu::Config config;
    config.statusOverride[0xC0] = {0x62, 0x00, emu::Counted::once(1)};
    Host host(config);
    const Bytes first = host.command({0xD0, 0xC0});
    const Bytes second = host.command({0xD0, 0xC0});
    const Bytes third = host.command({0xD0, 0xC0});
    EXPECT_EQ(Bytes(first.begin() + 2, first.begin() + 4), (Bytes{0x00, 0x00}));
    EXPECT_EQ(Bytes(second.begin() + 2, second.begin() + 4), (Bytes{0x62, 0x00}));
    EXPECT_EQ(Bytes(second.begin() + 4, second.end()), text("K-273T emulator 1.0"));   // data kept
    EXPECT_EQ(Bytes(third.begin() + 2, third.begin() + 4), (Bytes{0x00, 0x00}));
}

TEST(ReaderLink, ReplyCarriesItsOwnSequenceBitAndResynchResetsBoth)
{
    Host host;
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS1, {0xD0, 0x30})),
              block(NAD_FROM_READER, I_NS1, {0xA5, 0x5A, 0x00, 0x00}));
    // The same N(S) twice is a sequence error: R-block, error 2, expecting N(S) 0.
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS1, {0xD0, 0x30})), block(NAD_FROM_READER, R_OTHER_ERROR_NR0));
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
    EXPECT_EQ(host.model.readerLink().sendSeq, 1);
    EXPECT_EQ(host.model.readerLink().recvSeq, 1);

    EXPECT_EQ(host.one(block(NAD_TO_READER, S_RESYNCH_REQUEST)), block(NAD_FROM_READER, S_RESYNCH_RESPONSE));
    EXPECT_EQ(host.model.readerLink().sendSeq, 0);
    EXPECT_EQ(host.model.readerLink().recvSeq, 0);
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS1, {0xD0, 0x30})), block(NAD_FROM_READER, R_OTHER_ERROR_NR0));
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
}

TEST(ReaderLink, ChainedReplyIsSentBlockByBlockOnAcknowledgement)
{
    emu::Config config;
    config.readerChunk = 10;
    config.ident = "K-273T emulator with a long text";   // 32 bytes: a 36-byte reply
    Host host(config);
    const Bytes expected = cat({0xA5, 0x5A, 0x00, 0x00}, text(config.ident));

    Bytes b = host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0xC0}));
    EXPECT_EQ(b, block(NAD_FROM_READER, I_MORE_NS0, Bytes(expected.begin(), expected.begin() + 10)));
    // The host asks for the same block again (N(R) = its N(S)), then acknowledges.
    EXPECT_EQ(host.one(block(NAD_TO_READER, R_EDC_ERROR_NR0)), b);
    b = host.one(block(NAD_TO_READER, R_NR1));
    EXPECT_EQ(b, block(NAD_FROM_READER, I_MORE_NS1, Bytes(expected.begin() + 10, expected.begin() + 20)));
    b = host.one(block(NAD_TO_READER, R_NR0));
    EXPECT_EQ(b, block(NAD_FROM_READER, I_MORE_NS0, Bytes(expected.begin() + 20, expected.begin() + 30)));
    b = host.one(block(NAD_TO_READER, R_NR1));
    EXPECT_EQ(b, block(NAD_FROM_READER, I_NS1, Bytes(expected.begin() + 30, expected.end())));
    // Host and reader agree afterwards: the reader's next I-block has N(S) 0.
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS1, {0xD0, 0x30})),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
}

TEST(ReaderLink, IfsdAnnouncedByTheHostBoundsTheReplyBlocks)
{
    Host host;
    EXPECT_EQ(host.one(block(NAD_TO_READER, S_IFS_REQUEST, {0x08})), block(NAD_FROM_READER, S_IFS_RESPONSE, {0x08}));
    const Bytes b = host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0xC0}));
    EXPECT_EQ(b[1], 0x20);
    EXPECT_EQ(b[2], 0x08);
}

TEST(ReaderLink, HostChainIsAcknowledgedAndJoined)
{
    Host host;
    // D0 E4 00 00 in two chained blocks.
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_MORE_NS0, {0xD0, 0xE4})), block(NAD_FROM_READER, R_NR1));
    // The acknowledgement got lost: the host asks again and gets it again.
    EXPECT_EQ(host.one(block(NAD_TO_READER, R_OTHER_ERROR_NR1)), block(NAD_FROM_READER, R_NR1));
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS1, {0x00, 0x00})),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
}

TEST(ReaderLink, DamagedHostBlockIsAnsweredWithEdcErrorAndNotTaken)
{
    Host host;
    Bytes bad = block(NAD_TO_READER, I_NS0, {0xD0, 0xC0});
    bad.back() ^= 0x01;
    EXPECT_EQ(host.one(bad), block(NAD_FROM_READER, R_EDC_ERROR_NR0));
    Bytes shortBlock = block(NAD_TO_READER, I_NS0, {0xD0, 0xC0});
    shortBlock.erase(shortBlock.begin() + 4);   // LEN says 2, one INF byte came
    EXPECT_EQ(host.one(shortBlock), block(NAD_FROM_READER, R_EDC_ERROR_NR0));
    // The block sent again with the same N(S) is taken.
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
    // After one exchange the error R-block carries N(R) 1.
    EXPECT_EQ(host.one(bad), block(NAD_FROM_READER, R_EDC_ERROR_NR1));
}

TEST(ReaderFaults, EachFaultHitsTheReplyBlockItIsCountedFor)
{
    const Bytes reply0 = block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00});
    {
        SCOPED_TRACE("dropped reply, then the host's R-block gets it again");
        emu::Config config;
        config.dropReply = emu::Counted::once();
        Host host(config);
        EXPECT_TRUE(host.send(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})).empty());
        EXPECT_EQ(host.one(block(NAD_TO_READER, R_OTHER_ERROR_NR0)), reply0);
    }
    {
        SCOPED_TRACE("bad LRC on the second reply only");
        emu::Config config;
        config.badLrc = emu::Counted::once(1);
        Host host(config);
        EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})), reply0);
        const Bytes damaged = host.one(block(NAD_TO_READER, I_NS1, {0xD0, 0x30}));
        EXPECT_FALSE(lrcOk(damaged));
        EXPECT_EQ(host.one(block(NAD_TO_READER, R_EDC_ERROR_NR1)),
                  block(NAD_FROM_READER, I_NS1, {0xA5, 0x5A, 0x00, 0x00}));
    }
    {
        SCOPED_TRACE("another NAD, LRC still right");
        emu::Config config;
        config.wrongNad = emu::Counted::once();
        Host host(config);
        const Bytes b = host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30}));
        EXPECT_EQ(b[0], 0x20);
        EXPECT_TRUE(lrcOk(b));
    }
    {
        SCOPED_TRACE("delay and turnaround");
        emu::Config config;
        config.turnaroundMs = 5;
        config.delayReply = emu::Counted::once();
        config.delayReplyMs = 2500;
        Host host(config);
        host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30}));
        EXPECT_EQ(host.lastDelay, 2505);
        host.one(block(NAD_TO_READER, I_NS1, {0xD0, 0x30}));
        EXPECT_EQ(host.lastDelay, 5);
    }
    {
        SCOPED_TRACE("a reader that stops answering");
        emu::Config config;
        config.silentAfter = 1;
        Host host(config);
        EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})), reply0);
        EXPECT_TRUE(host.send(block(NAD_TO_READER, I_NS1, {0xD0, 0x30})).empty());
        EXPECT_TRUE(host.send(block(NAD_TO_READER, S_RESYNCH_REQUEST)).empty());
    }
}

TEST(ReaderFaults, PacedReplyAccountsForBothDirections)
{
    emu::Config config;
    config.pace = true;
    Host host(config);
    const auto outs = host.model.onBlock(block(NAD_TO_READER, I_NS0, {0xD0, 0x30}), 0);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].byteUs, 1146);     // 11 bits at 9600 bit/s
    EXPECT_EQ(outs[0].delayMs, 6);       // the host's 6 bytes take 6.9 ms to arrive
}

// The reader keeps answering busy for busyMs after the first D0 E1, every busy
// reply taking busyReplyMs; the request after that is told 0xAA.
TEST(PowerDown, BusyForTheConfiguredTimeThenPoweredDown)
{
    emu::Config config;
    config.busyMs = 1000;
    config.busyReplyMs = 100;
    Host host(config);
    host.command({0xD0, 0xE6, 0x00, 0x32});
    const int64_t start = host.now;
    int busy = 0;
    Bytes reply;
    for (int i = 0; i < 50; ++i) {
        reply = host.command({0xD0, 0xE1});
        if (reply.size() != 4 || reply[3] != 0xB0) {
            break;
        }
        EXPECT_EQ(host.lastDelay, 100);
        ++busy;
    }
    EXPECT_EQ(busy, 10);
    EXPECT_EQ(reply, (Bytes{0xA5, 0x5A, 0x00, 0xAA}));
    EXPECT_EQ(host.now - start, 1000);
    EXPECT_FALSE(host.model.cardPowered());
    // Once down, a further power-down is plain success.
    EXPECT_EQ(host.command({0xD0, 0xE1}), (Bytes{0xA5, 0x5A, 0x00, 0x00}));
}

TEST(PowerDown, WithoutBusyTimeItIsImmediate)
{
    Host host;
    host.command({0xD0, 0xE6, 0x00, 0x32});
    EXPECT_EQ(host.command({0xD0, 0xE1}), (Bytes{0xA5, 0x5A, 0x00, 0x00}));
    EXPECT_EQ(host.lastDelay, 0);
    EXPECT_FALSE(host.model.cardPowered());
}

TEST(ReaderRequests, WtxBeforeTheReplyAndAbortOfTheHostChain)
{
    emu::Config config;
    config.wtxReader = emu::Counted::once();
    config.wtxValue = 3;
    config.wtxReplyDelayMs = 40;
    config.abortReader = emu::Counted::once(1);
    Host host(config);
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})), block(NAD_FROM_READER, S_WTX_REQUEST, {0x03}));
    // A lost request is sent again when the host asks with an R-block.
    EXPECT_EQ(host.one(block(NAD_TO_READER, R_OTHER_ERROR_NR0)), block(NAD_FROM_READER, S_WTX_REQUEST, {0x03}));
    EXPECT_EQ(host.one(block(NAD_TO_READER, S_WTX_RESPONSE, {0x03})),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
    EXPECT_EQ(host.lastDelay, 40);

    // The second I-block from the host (a chained one) is answered with
    // S(ABORT request); after the host's response the reader sends R(N(R)).
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_MORE_NS1, {0xD0})), block(NAD_FROM_READER, S_ABORT_REQUEST));
    EXPECT_EQ(host.one(block(NAD_TO_READER, S_ABORT_RESPONSE)), block(NAD_FROM_READER, R_NR0));
    EXPECT_EQ(host.one(block(NAD_TO_READER, I_NS0, {0xD0, 0x30})),
              block(NAD_FROM_READER, I_NS1, {0xA5, 0x5A, 0x00, 0x00}));
}

TEST(CardRoute, WithoutAnActiveT1CardTheReaderAnswersFromItsOwnAddress)
{
    for (emu::CardType type : {emu::CardType::None, emu::CardType::T0, emu::CardType::T1}) {
        emu::Config config;
        config.card = type;
        Host host(config);
        if (type == emu::CardType::T0) {
            host.command({0xD0, 0xE6, 0x00, 0x32});   // powered, but T=0
        }
        const Bytes b = host.one(block(NAD_CARD, I_NS0, {0x00, 0xB0, 0x00, 0x00, 0x10}));
        EXPECT_EQ(b[0] & 0x0F, 0x01) << static_cast<int>(type);
        EXPECT_TRUE(lrcOk(b));
        EXPECT_EQ(host.one(block(NAD_CARD, S_RESYNCH_REQUEST))[0], NAD_FROM_READER);
    }
}

}  // namespace
}  // namespace emutest
