// SPDX-License-Identifier: BSD-3-Clause
// RW_Transmit and APDU_Route: the argument and length checks, both roads, the
// result mapping, and the bounds on replies that a card or reader could
// stretch, each with a guard region behind the caller's buffer.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "apdu/apdu.h"
#include "reset.h"
#include "rwdriver.h"
#include "wire.h"

using namespace apdu_test;
using sim::Call;

namespace {

// Put into the length before each call, so that a replyLength the library never wrote can be told
// from a written 0. No reply in these tests comes near this size.
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;
const Bytes OK{0x90, 0x00};
// The usual command of these tests. Its five bytes also explain the length 5 in rows where a
// failed T=1 exchange hands the command back.
const Bytes READ{0x00, 0xB0, 0x00, 0x00, 0x10};

// Like its namesake in the T=0 tests, but the caller picks the road: 0 leads to T=0, while 1 and 2
// both lead to T=1. The value is set after the open, directly in the port table.
void openPort1(int32_t protocol)
{
    sim::resetLibraryState();
    sim::addDevice(1);
    ASSERT_EQ(COM_Open(1), 0);
    PortTable[1].protocol = protocol;
}

// The outcome of one RW_Transmit call. The length keeps its marker value if the call returns
// without writing it.
struct Call7 {
    uint32_t result;
    uint32_t length = UNTOUCHED;
};

// The length is normally the command's own size. A row can pass another one, such as -5, to test
// the length check without changing the bytes behind the pointer.
Call7 transmit(const Bytes &command, GuardedReply &reply, std::optional<int32_t> length = std::nullopt,
               uint32_t port = 1, uint32_t slot = 1, uint32_t card = 1)
{
    Call7 c;
    c.result = RW_Transmit(port, slot, card, length.value_or(static_cast<int32_t>(command.size())),
                           command.data(), &c.length, reply.data());
    return c;
}

// What the caller's buffer received, as far as replyLength says (and the
// buffer goes).
Bytes received(const GuardedReply &reply, const Call7 &c)
{
    // The clamp matters when replyLength was not written: the marker 0xDEADBEEF would otherwise
    // run far past the buffer, and here it yields all of it instead.
    return reply.first(std::min<size_t>(c.length, GuardedReply::SIZE));
}

// A command of n bytes: a case 3 header, then pattern bytes.
Bytes command(size_t n, uint8_t p3 = 0x10)
{
    // The test on n keeps the unsigned subtraction from wrapping for short commands. For n 300 the
    // five header bytes are followed by 295 pattern bytes.
    Bytes c = Bytes{0x00, 0xD6, 0x00, 0x00, p3} + xx(n > 5 ? n - 5 : 0, 40);
    // Changes nothing from five bytes up; for a smaller n it cuts the header down to n bytes.
    c.resize(n);
    return c;
}

// ---- Result mapping ------------------------------------------------------------

TEST(ApduResultCode, OnlyZeroMinusOneAndMinusFourHaveTheirOwnCodes)
{
    // As 32-bit values -4 is 0xFFFFFFFC and -260 is 0xFFFFFEFC, so a comparison of low bytes would
    // take the second for a card state error.
    const std::vector<std::pair<int32_t, uint32_t>> rows = {
        {0, RW_OK},
        {-1, RW_ERR_NO_LINK},
        {-4, RW_ERR_CARD_STATE},
        {-2, RW_ERR_COMMUNICATION},
        {-5, RW_ERR_COMMUNICATION},
        {-10, RW_ERR_COMMUNICATION},
        {-11, RW_ERR_COMMUNICATION},
        {-29, RW_ERR_COMMUNICATION},
        {-30, RW_ERR_COMMUNICATION},
        {-31, RW_ERR_COMMUNICATION},
        // -4 is compared exactly, not by its low byte 0xFC.
        {-260, RW_ERR_COMMUNICATION},
        {0xFC, RW_ERR_COMMUNICATION},
        {0xA001, RW_ERR_COMMUNICATION},
    };
    for (const auto &[status, code] : rows) {
        EXPECT_EQ(APDU_ResultCode(status), code) << status;
    }
}

// ---- Arguments and lengths -----------------------------------------------------

struct ArgumentRow {
    const char *name;
    int32_t protocol;
    // Passed as full 32-bit values. The rows show that only the low byte of port and card counts:
    // 0x100 is refused as port 0, and card 0x101 gets as far as the length check.
    uint32_t port, slot, card;
    Bytes command;
    std::optional<int32_t> length;  // as passed; nullopt: the command's size
    uint32_t result;
    std::optional<uint32_t> replyLength;  // nullopt: not written
};

// The rows fix the order of the checks: port, slot, card, then length. A bad port, slot or card
// leaves replyLength and reply alone. A length below 0 or above 8192 sets replyLength to 0, and a
// command refused later, by the checks of its road, comes back as the reply with its own length.
TEST(RwTransmit, ArgumentAndLengthFailuresSendNothing)
{
    // Lc 0xFE asks for 5 + 254 + 1 = 260 bytes, so at 261 bytes this is no case 4 command and is
    // one byte too long for T=0. The same length with 0xFF is accepted in
    // CarriesTheCommandByTheCardsProtocol.
    const Bytes case4At261 = command(261, 0xFE);
    const std::vector<ArgumentRow> rows = {
        {"port 0", 1, 0, 1, 1, READ, std::nullopt, RW_ERR_PORT, std::nullopt},
        {"port 5", 1, 5, 1, 1, READ, std::nullopt, RW_ERR_PORT, std::nullopt},
        {"port 0x100 is port 0", 1, 0x100, 1, 1, READ, std::nullopt, RW_ERR_PORT, std::nullopt},
        {"port before slot", 1, 5, 2, 2, READ, std::nullopt, RW_ERR_PORT, std::nullopt},
        {"slot 2", 1, 1, 2, 1, READ, std::nullopt, RW_ERR_SLOT, std::nullopt},
        {"slot before card", 1, 1, 2, 2, READ, std::nullopt, RW_ERR_SLOT, std::nullopt},
        {"card 2", 1, 1, 1, 2, READ, std::nullopt, RW_ERR_CARD, std::nullopt},
        {"card 0x101 low byte 1, length negative", 1, 1, 1, 0x101, READ, -5, RW_ERR_COMMUNICATION, 0u},
        {"length negative", 0, 1, 1, 1, READ, -1000, RW_ERR_COMMUNICATION, 0u},
        {"length 8193 on T=1", 1, 1, 1, 1, command(8193), std::nullopt, RW_ERR_COMMUNICATION, 0u},
        {"length 8193 on T=0", 0, 1, 1, 1, command(8193), std::nullopt, RW_ERR_COMMUNICATION, 0u},
        {"length 0", 1, 1, 1, 1, {}, 0, RW_ERR_COMMUNICATION, 0u},
        {"length 3 on T=1", 1, 1, 1, 1, {0x00, 0xB0, 0x00}, std::nullopt, RW_ERR_COMMUNICATION, 3u},
        {"length 3 on T=0", 0, 1, 1, 1, {0x00, 0xB0, 0x00}, std::nullopt, RW_ERR_COMMUNICATION, 3u},
        {"T=0, 262 bytes", 0, 1, 1, 1, command(262), std::nullopt, RW_ERR_COMMUNICATION, 262u},
        {"T=0, 261 bytes without P3 0xFF", 0, 1, 1, 1, case4At261, std::nullopt, RW_ERR_COMMUNICATION, 261u},
        {"T=0 by default, 300 bytes", 0, 1, 1, 1, command(300), std::nullopt, RW_ERR_COMMUNICATION, 300u},
    };
    for (const ArgumentRow &row : rows) {
        SCOPED_TRACE(row.name);
        openPort1(row.protocol);
        sim::ScriptedPeer peer;
        GuardedReply reply;
        const Call7 c = transmit(row.command, reply, row.length, row.port, row.slot, row.card);

        EXPECT_EQ(c.result, row.result);
        // This holds for each row, whatever the result: the refusal must come before the first
        // byte goes to the port.
        EXPECT_TRUE(sim::written(1).empty());
        EXPECT_TRUE(reply.guardIntact());
        if (!row.replyLength) {
            EXPECT_EQ(c.length, UNTOUCHED);
            // Looks at the whole buffer and not only at a prefix, because no reply length is
            // available to say where stray bytes might end.
            EXPECT_EQ(reply.first(GuardedReply::SIZE), Bytes(GuardedReply::SIZE, GuardedReply::FILL));
        } else {
            EXPECT_EQ(c.length, *row.replyLength);
            // What is handed back is the command itself.
            EXPECT_EQ(received(reply, c), Bytes(row.command.begin(), row.command.begin() + *row.replyLength));
        }
    }
}

// Null pointers are refused after the port, slot, card and length tests:
// nothing is sent, nothing read from the command and nothing written back.
TEST(RwTransmit, NullPointersAreRefusedAfterTheOtherTestsAndWriteNothing)
{
    struct Row {
        const char *name;
        uint32_t card;
        int32_t length;
        bool command, replyLength, reply;  // false: that pointer is null
        uint32_t result;
        // Differs from the marker only in the row with length 0, where replyLength points
        // somewhere and receives 0.
        uint32_t lengthAfter = UNTOUCHED;
    };
    const std::vector<Row> rows = {
        {"command null", 1, 5, false, true, true, RW_ERR_COMMUNICATION},
        {"replyLength null", 1, 5, true, false, true, RW_ERR_COMMUNICATION},
        {"reply null", 1, 5, true, true, false, RW_ERR_COMMUNICATION},
        {"all null", 1, 5, false, false, false, RW_ERR_COMMUNICATION},
        {"a bad card comes first", 2, 5, false, false, false, RW_ERR_CARD},
        {"a bad length comes first, replyLength null", 1, 8193, true, false, true, RW_ERR_COMMUNICATION},
        // Nothing is read from a command of length 0: it is only too short.
        {"command null with length 0", 1, 0, false, true, true, RW_ERR_COMMUNICATION, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        openPort1(1);
        GuardedReply reply;
        uint32_t length = UNTOUCHED;
        // The command pointer has five bytes behind it even in the row that claims 8193, so that
        // row depends on the length being refused before the command is read.
        const uint32_t result =
            RW_Transmit(1, 1, row.card, row.length, row.command ? READ.data() : nullptr,
                        row.replyLength ? &length : nullptr, row.reply ? reply.data() : nullptr);
        EXPECT_EQ(result, row.result);
        EXPECT_TRUE(sim::written(1).empty());
        EXPECT_EQ(length, row.lengthAfter);
        EXPECT_EQ(reply.first(GuardedReply::SIZE), Bytes(GuardedReply::SIZE, GuardedReply::FILL));
        EXPECT_TRUE(reply.guardIntact());
    }
}

TEST(ApduRoute, RefusesWhatItsBufferCannotHoldAndABadPort)
{
    openPort1(1);
    sim::ScriptedPeer peer;
    // Eight bytes, so that a length of 9 is over the buffer by exactly one. The command in it is
    // valid, which leaves the size as the only reason for the refusal.
    std::array<uint8_t, 8> small{0x00, 0xB0, 0x00, 0x00, 0x10};
    int32_t length = 9;
    EXPECT_EQ(APDU_Route(1, &length, small), -11);
    length = 5;
    // The length 5 would suit the command, but an empty span has no room for it.
    EXPECT_EQ(APDU_Route(1, &length, std::span<uint8_t>()), -11);
    // A bad port is reported as the RW_ERR_PORT code itself, not as one of the negative statuses
    // that the size checks give.
    EXPECT_EQ(APDU_Route(0, &length, small), static_cast<int32_t>(RW_ERR_PORT));
    EXPECT_EQ(APDU_Route(5, &length, small), static_cast<int32_t>(RW_ERR_PORT));
    // Still 5 after three refused calls: none of them may change the length.
    EXPECT_EQ(length, 5);
    EXPECT_TRUE(sim::written(1).empty());
}

// ---- Accepted commands on both roads --------------------------------------------

struct RoadRow {
    const char *name;
    int32_t protocol;
    Bytes command;
    // A function and not a finished script, because the blocks have to be built on the Wire that
    // the loop creates for each row.
    std::function<Script(Wire &)> wire;
    Bytes reply;
};

TEST(RwTransmit, CarriesTheCommandByTheCardsProtocol)
{
    const Bytes case4Max = command(260, 0xFF) + Bytes{0x00};  // Lc 255, then Le
    // Protocol 2 has a row of its own because it must go the same way as 1; only 0 is sent as T=0.
    // For T=0, 260 bytes is a full case 3 command, 5 + 255, and one more byte is possible only as
    // the Le of case 4.
    const std::vector<RoadRow> rows = {
        {"T=1 short APDU", 1, READ, [](Wire &w) { return w.apdu(READ, xx(16, 1) + OK); }, xx(16, 1) + OK},
        {"protocol 2 takes the T=1 road", 2, READ, [](Wire &w) { return w.apdu(READ, OK); }, OK},
        {"T=1 shortest command", 1, {0x00, 0x70, 0x00, 0x00},
         [](Wire &w) { return w.apdu({0x00, 0x70, 0x00, 0x00}, OK); }, OK},
        {"T=0 inside D0 23", 0, READ, [](Wire &w) { return w.t0(READ, xx(16, 2) + OK); }, xx(16, 2) + OK},
        {"T=0 260 bytes", 0, command(260, 0xFF), [](Wire &w) { return w.t0(command(260, 0xFF), OK); }, OK},
        {"T=0 261 bytes with P3 0xFF: case 4", 0, case4Max,
         [](Wire &w) {
             // The 261st byte is not sent with the command. It returns as P3 of the GET RESPONSE,
             // where 00 stands for 256 bytes, so the reply is 258 bytes with its status word.
             return join({w.t0(command(260, 0xFF), OK), w.t0({0x00, 0xC0, 0x00, 0x00, 0x00}, xx(256, 3) + OK)});
         },
         xx(256, 3) + OK},
    };
    for (const RoadRow &row : rows) {
        SCOPED_TRACE(row.name);
        openPort1(row.protocol);
        Wire wire;
        sim::ScriptedPeer peer(row.wire(wire));
        GuardedReply reply;
        const Call7 c = transmit(row.command, reply);
        EXPECT_TRUE(peer.done()) << peer.report();
        EXPECT_EQ(c.result, RW_OK);
        EXPECT_EQ(received(reply, c), row.reply);
        EXPECT_TRUE(reply.guardIntact());
    }
}

TEST(RwTransmit, T1CommandIsChainedAtTheCardsIfsc)
{
    openPort1(1);
    // The block size is set twice, here for the library and below for the script. If the two
    // differed, the expected blocks would be cut at other places than the sent ones.
    PortTable[1].cardIfsc = 100;
    Wire wire;
    wire.cardIfsc = 100;
    const Bytes cmd = command(300);
    const Script script = wire.apdu(cmd, OK);
    // Checks the script itself before it is used, so that a pass really means a chained command
    // and not one long block.
    ASSERT_EQ(script.size(), 3u);  // 100 + 100 chained, the last 100 ends the message
    sim::ScriptedPeer peer(script);
    GuardedReply reply;
    const Call7 c = transmit(cmd, reply);
    EXPECT_EQ(c.result, RW_OK);
    EXPECT_EQ(c.length, 2u);
    EXPECT_TRUE(peer.done()) << peer.report();
}

TEST(RwTransmit, T1ReplyChainedByTheCardComesBackWhole)
{
    openPort1(1);
    Wire wire;
    wire.peerChunk = 32;
    // The answer is 100 bytes with its status word, which is no multiple of 32, so the chain ends
    // with a short block.
    const Bytes answer = xx(98, 4) + OK;
    sim::ScriptedPeer peer(wire.apdu(READ, answer));  // 32, 32, 32, 4
    GuardedReply reply;
    const Call7 c = transmit(READ, reply);
    EXPECT_EQ(c.result, RW_OK);
    EXPECT_EQ(received(reply, c), answer);
    EXPECT_TRUE(peer.done()) << peer.report();
}

TEST(RwTransmit, CardSequenceBitsCarryAcrossApdus)
{
    openPort1(1);
    // Starting at 1 shows that the library takes the sequence bit from the port table. The
    // script's counterpart has to start at the same value, or the first block would already
    // differ.
    PortTable[1].cardSendSeq = 1;
    // Made once, outside the loop, because its sequence bits must run on from one APDU to the next
    // just as those in the port table do.
    Wire wire;
    wire.card.lib = 1;
    wire.peerChunk = 20;
    struct Apdu {
        Bytes command;
        Bytes reply;
    };
    // In T=1 the bit flips with each I-block. The commands take 1, 3, 1 and 1 blocks (70 bytes go
    // as 32, 32 and 6), so the library's bit runs from 1 to 0, 1, 0 and 1. The card's replies take
    // 1, 1, 3 and 1 blocks, as 42 bytes are cut into 20, 20 and 2.
    const std::vector<Apdu> apdus = {
        {READ, xx(16, 5) + OK},
        {command(70), OK},           // chained at 32
        {READ, xx(40, 6) + OK},      // chained by the card at 20
        {READ, OK},
    };
    for (const Apdu &a : apdus) {
        sim::ScriptedPeer peer(wire.apdu(a.command, a.reply));
        GuardedReply reply;
        const Call7 c = transmit(a.command, reply);
        EXPECT_EQ(c.result, RW_OK);
        EXPECT_EQ(received(reply, c), a.reply);
        EXPECT_TRUE(peer.done()) << peer.report();
        // Compared after each APDU and not only at the end, since two wrong flips would cancel
        // each other out.
        EXPECT_EQ(PortTable[1].cardSendSeq, wire.card.lib);
        EXPECT_EQ(PortTable[1].cardRecvSeq, wire.card.peer);
    }
    // The OR is 0 only if both bits are. Traffic with the card must not move the sequence bits
    // kept for the reader.
    EXPECT_EQ(PortTable[1].readerSendSeq | PortTable[1].readerRecvSeq, 0);
}

TEST(RwTransmit, T1CommandOf8192IsSentAnd8193IsRefusedUnsent)
{
    openPort1(1);
    // With 254 bytes to a block, 8192 bytes split into 32 blocks, 8128 bytes in all, and a last
    // one of 64.
    PortTable[1].cardIfsc = 254;
    Wire wire;
    wire.cardIfsc = 254;
    const Bytes longest = command(8192);
    {
        // Lives in a block of its own, so that it is gone before the second peer is set up.
        sim::ScriptedPeer peer(wire.apdu(longest, OK));  // 32 chained blocks of 254 and 64 bytes
        GuardedReply reply;
        const Call7 c = transmit(longest, reply);
        EXPECT_EQ(c.result, RW_OK);
        EXPECT_EQ(c.length, 2u);
        EXPECT_TRUE(peer.done()) << peer.report();
    }
    // Drops the record of the long command; otherwise the check that the refused one sent nothing
    // would see its blocks.
    sim::clearWritten();
    sim::ScriptedPeer peer;
    GuardedReply reply;
    const Call7 c = transmit(command(8193), reply);
    EXPECT_EQ(c.result, RW_ERR_COMMUNICATION);
    EXPECT_EQ(c.length, 0u);
    EXPECT_TRUE(sim::written(1).empty());
}

// ---- Exchange failures ----------------------------------------------------------

struct FailureRow {
    const char *name;
    int32_t protocol;
    std::function<Script(Wire &)> wire;  // the peer's part
    // Runs after the port is open and the peer is in place. A failure armed earlier could hit
    // another call than the one under test.
    std::function<void()> before;        // what breaks, just before the call
    uint32_t result;
    Bytes reply;                         // what replyLength and reply receive
};

TEST(RwTransmit, ExchangeFailuresAreMapped)
{
    const auto none = [](Wire &) { return Script{}; };
    const auto nothing = [] {};
    // The two roads differ in what a failure hands back. On T=1 it is the command, so these rows
    // expect READ. On T=0 it is whatever card bytes were collected, which can be none, only a
    // status word, or 16 data bytes with 90 00.
    const std::vector<FailureRow> rows = {
        {"T=1, port not open", 1, none, [] { COM_Close(1); }, RW_ERR_NO_LINK, READ},
        {"T=0, port not open", 0, none, [] { COM_Close(1); }, RW_ERR_NO_LINK, {}},
        {"T=1, the reader answers for the card", 1,
         [](Wire &) { return Script{{block(NAD_CARD, I_NS0, READ), block(NAD_FROM_READER, I_NS0, {0x6F, 0x00})}}; },
         nothing, RW_ERR_CARD_STATE, READ},
        {"T=0, reader status 0xAB", 0, [](Wire &w) { return w.t0(READ, {0x6F, 0x00}, 0xAB); }, nothing,
         RW_ERR_CARD_STATE, {0x6F, 0x00}},
        {"T=0, reader status 0xAD", 0, [](Wire &w) { return w.t0(READ, {}, 0xAD); }, nothing, RW_ERR_CARD_STATE,
         {}},
        {"T=0, reader status 0xD5", 0, [](Wire &w) { return w.t0(READ, {0x61, 0x10}, 0xD5); }, nothing,
         RW_ERR_COMMUNICATION, {0x61, 0x10}},
        {"T=0, 0xD3 with data to the end", 0, [](Wire &w) { return w.t0(READ, xx(16, 7) + OK, 0xD3); }, nothing,
         RW_ERR_COMMUNICATION, xx(16, 7) + OK},
        {"T=1, the serial write fails", 1, none, [] { sim::failNext(Call::Write); }, RW_ERR_COMMUNICATION,
         READ},
        {"T=1, the card stays silent", 1, none, nothing, RW_ERR_COMMUNICATION, READ},
    };
    for (const FailureRow &row : rows) {
        SCOPED_TRACE(row.name);
        openPort1(row.protocol);
        Wire wire;
        const Script script = row.wire(wire);
        // Stays empty for rows without a script. These are the cases of a closed port, a failed
        // write and a silent card, where nothing is there to answer.
        std::optional<sim::ScriptedPeer> peer;
        if (!script.empty()) {
            peer.emplace(script);
        }
        row.before();
        GuardedReply reply;
        const Call7 c = transmit(READ, reply);
        EXPECT_EQ(c.result, row.result);
        EXPECT_EQ(c.length, row.reply.size());
        // For the silent card on T=1 this means the five command bytes, together with an error
        // result: a filled reply is no sign of success.
        EXPECT_EQ(received(reply, c), row.reply);
        EXPECT_TRUE(reply.guardIntact());
        if (peer) {
            EXPECT_TRUE(peer->done()) << peer->report();
        }
    }
}

// ---- Bounds on what a peer can make the library take ------------------------------

struct BoundRow {
    const char *name;
    int32_t protocol;
    Bytes command;
    std::function<Script(Wire &)> wire;
    uint32_t result;
    Bytes reply;
};

// Calls the builder anew for each repeat instead of copying one script, so a Wire behind it can
// move on from exchange to exchange.
Script times(size_t n, const std::function<Script()> &one)
{
    Script s;
    for (size_t i = 0; i < n; ++i) {
        s = s + one();
    }
    return s;
}

// Each part has its own seed, counted up from the first, so a part that is lost, doubled or out of
// place shows in the comparison. The seeds match those of grChunks when both start at 50.
Bytes chunks(size_t n, size_t size, uint8_t seed)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
        b = b + xx(size, static_cast<uint8_t>(seed + i));
    }
    return b;
}

TEST(RwTransmit, RepliesThatPassABoundEndWithAFailureAndTheNextApduGetsItsOwnAnswer)
{
    const Bytes gr00{0x00, 0xC0, 0x00, 0x00, 0x00};
    const Bytes gr10{0x00, 0xC0, 0x00, 0x00, 0x10};
    const Bytes gr01{0x00, 0xC0, 0x00, 0x00, 0x01};
    // Used to keep a collection going for 256 bytes at a time. 61 00 would not do, as it ends the
    // collection once a GET RESPONSE has been answered.
    const Bytes nine00{0x9F, 0x00};
    const auto grChunks = [](Wire &w, size_t n, const Bytes &gr, const Bytes &sw) {
        Script s;
        for (size_t i = 0; i < n; ++i) {
            // Each reply is 4 + 256 + 2 = 262 bytes with its head, which still fits the 264-byte
            // message buffer.
            s = s + w.t0(gr, xx(256, static_cast<uint8_t>(50 + i)) + sw);
        }
        return s;
    };
    // What remains when 33 parts arrive: 32 of them fill 32 * 256 = 8192 bytes, and the next one
    // is fetched but not stored.
    const Bytes card8192 = chunks(32, 256, 50);
    const Bytes answer8193 = xx(8191, 9) + OK;
    // The rows sit on both sides of each bound. On T=0 a failure keeps what was collected before
    // it. On T=1 a chain over 8192 bytes leaves replyLength at 5, the size of READ, but the five
    // bytes are the start of the refused reply. The 64 exchanges in the endless rows are the
    // number of GET RESPONSE commands sent before the library gives up.
    const std::vector<BoundRow> rows = {
        // T=0: the reply to D0 23 must carry its four-byte head.
        {"T=0, reply of 3 bytes", 0, READ, [](Wire &w) { return w.t0Raw(READ, {0x00, 0x00, 0x00}); },
         RW_ERR_COMMUNICATION, {}},
        {"T=0, empty reply", 0, READ, [](Wire &w) { return w.t0Raw(READ, {}); }, RW_ERR_COMMUNICATION, {}},
        // T=0: the reply must fit the 264-byte message buffer.
        {"T=0, reply of 265 bytes", 0, READ,
         [](Wire &w) { return w.t0Raw(READ, Bytes{0, 0, 0, 0} + xx(259, 10) + OK, 264); },
         RW_ERR_COMMUNICATION, {}},
        {"T=0, reply of 265 bytes to a GET RESPONSE", 0, READ,
         [&](Wire &w) {
             // The first answer is accepted and its 61 10 cut off, which leaves 16 bytes. The
             // second is 4 + 259 + 2 = 265 bytes, one too many, and adds nothing to them.
             return join({w.t0(READ, xx(16, 11) + Bytes{0x61, 0x10}),
                          w.t0Raw(gr10, Bytes{0, 0, 0, 0} + xx(259, 12) + OK, 264)});
         },
         RW_ERR_COMMUNICATION, xx(16, 11)},
        // T=0: the collected response must fit 8192 bytes.
        {"T=0, response of exactly 8192 bytes", 0, READ,
         [&](Wire &w) {
             // 31 parts of 256 bytes are 7936, and 254 more with 90 00 bring the total to exactly
             // 8192. The status word counts towards the bound.
             return join({w.t0(READ, {0x61, 0x00}), grChunks(w, 31, gr00, nine00), w.t0(gr00, xx(254, 13) + OK)});
         },
         RW_OK, chunks(31, 256, 50) + xx(254, 13) + OK},
        {"T=0, response passing 8192 bytes", 0, READ,
         [&](Wire &w) { return join({w.t0(READ, {0x61, 0x00}), grChunks(w, 33, gr00, nine00)}); },
         RW_ERR_COMMUNICATION, card8192},
        // T=0: a card that never stops asking for GET RESPONSE.
        {"T=0, 6C xx forever", 0, READ,
         [&](Wire &w) {
             // Each 6C 10 brings no data and leads to the same GET RESPONSE again, so the size
             // bound is never reached and only the count can end it.
             return join({w.t0(READ, {0x61, 0x10}), times(64, [&] { return w.t0(gr10, {0x6C, 0x10}); })});
         },
         RW_ERR_COMMUNICATION, {}},
        {"T=0, 61 xx forever", 0, READ,
         [&](Wire &w) {
             // Each answer adds one byte before its 61 01, so 64 rounds leave 64 bytes, far below
             // the size bound. Here too the count ends the exchange.
             return join({w.t0(READ, {0x61, 0x01}), times(64, [&] { return w.t0(gr01, {0x42, 0x61, 0x01}); })});
         },
         RW_ERR_COMMUNICATION, Bytes(64, 0x42)},
        // T=1: the card's chain must fit 8192 bytes, not the 8200 of the CommandBuffer.
        {"T=1, chain of exactly 8192 bytes", 1, READ, [](Wire &w) { return w.apdu(READ, xx(8190, 14) + OK); },
         RW_OK, xx(8190, 14) + OK},
        {"T=1, chain of 8193 bytes", 1, READ,
         [&](Wire &w) { return w.message(w.card, w.cardIfsc, READ, answer8193, 8192); }, RW_ERR_COMMUNICATION,
         Bytes(answer8193.begin(), answer8193.begin() + 5)},
        {"T=1, chain of 8200 bytes", 1, READ,
         [](Wire &w) { return w.message(w.card, w.cardIfsc, READ, xx(8198, 15) + OK, 8192); },
         RW_ERR_COMMUNICATION, xx(5, 15)},
        {"T=1, refused in the middle of the chain", 1, READ,
         [](Wire &w) { return w.message(w.card, w.cardIfsc, READ, xx(9000, 16) + OK, 8192); },
         RW_ERR_COMMUNICATION, xx(5, 16)},
    };
    for (const BoundRow &row : rows) {
        SCOPED_TRACE(row.name);
        openPort1(row.protocol);
        // Shared by the refused exchange and the one after it. The port is not reopened in between
        // either, so the second command shows that both sides still agree on the sequence bits.
        Wire wire;
        {
            sim::ScriptedPeer peer(row.wire(wire));
            GuardedReply reply;
            const Call7 c = transmit(row.command, reply);
            EXPECT_TRUE(peer.done()) << peer.report();
            EXPECT_EQ(c.result, row.result);
            EXPECT_EQ(c.length, row.reply.size());
            EXPECT_EQ(received(reply, c), row.reply);
            EXPECT_TRUE(reply.guardIntact());
        }
        // The next command is answered by its own reply, not by what was refused.
        const Bytes next{0x00, 0xB0, 0x00, 0x00, 0x02};
        const Bytes own{0xAB, 0xCD, 0x90, 0x00};
        // Built only now, after the first script has been played, and with the builder for the
        // row's road.
        sim::ScriptedPeer peer(row.protocol == 0 ? wire.t0(next, own) : wire.apdu(next, own));
        GuardedReply reply;
        const Call7 c = transmit(next, reply);
        EXPECT_EQ(c.result, RW_OK);
        // Four bytes of its own, two data bytes and 90 00, so any leftover of the refused reply
        // would change the length or the content.
        EXPECT_EQ(received(reply, c), own);
        EXPECT_TRUE(peer.done()) << peer.report();
    }
}

}  // namespace
