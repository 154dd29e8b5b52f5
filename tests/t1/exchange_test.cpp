#include "t1_fixture.h"

namespace t1test {
namespace {

using ExchangeSmoke = T1Test;

TEST_F(ExchangeSmoke, ReaderCommandAndReply)
{
    sim::ScriptedPeer peer({{block(READER, 0x00, {0xD0, 0xC0}), block(FROM_READER, 0x00, {1, 2, 0x90, 0x00})}});
    EXPECT_EQ(exchange({0xD0, 0xC0}), 0);
    EXPECT_EQ(reply(), (Bytes{1, 2, 0x90, 0x00}));
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(port().readerSendSeq, 1);
    EXPECT_EQ(port().readerRecvSeq, 1);
}

TEST_F(ExchangeSmoke, SilentReaderEndsAfterSixTimeouts)
{
    sim::ScriptedPeer peer({
        {block(READER, 0x00, {0xD0, 0x31}), {}},
        {block(READER, 0x82), {}},
        {block(READER, 0x82), {}},
        {block(READER, 0xC0), {}},
        {block(READER, 0xC0), {}},
        {block(READER, 0xC0), {}},
    });
    EXPECT_EQ(exchange({0xD0, 0x31}), -26);
    EXPECT_PEER_DONE(peer);
    EXPECT_EQ(elapsed(), 6 * 2000);
}

TEST_F(ExchangeSmoke, ReplyTooLongIsRefusedAndPeerResynchronised)
{
    sim::ScriptedPeer peer({
        {block(READER, 0x00, {0xD0}), block(FROM_READER, 0x20, sim::repeat(0xAA, 6))},
        {block(READER, 0xC0), block(FROM_READER, 0xE0)},
    });
    EXPECT_EQ(exchange({0xD0}, ROUTE_READER, 4), T1_ERR_REPLY_TOO_LONG);
    EXPECT_PEER_DONE(peer);
}

}  // namespace
}  // namespace t1test
