// SPDX-License-Identifier: BSD-3-Clause
// Reader commands: the common step, reply statuses and the bounded copies.
#include <functional>

#include "reader_fixture.h"

using namespace rdtest;
using sim::Bytes;
using sim::operator+;

namespace {

using ReaderCommands = ReaderTest;

// Every operation of the layer, called for one port.
const std::vector<std::pair<const char *, std::function<int32_t(int32_t)>>> &allOperations()
{
    // The list is built on the first call and shared afterwards. Each entry fixes all arguments
    // but the port and keeps its buffers local, so one call leaves nothing in them for the next.
    static const std::vector<std::pair<const char *, std::function<int32_t(int32_t)>>> ops = {
        {"StartupA", [](int32_t p) { return RD_StartupA(p); }},
        {"StartupB", [](int32_t p) { return RD_StartupB(p); }},
        {"Closing", [](int32_t p) { return RD_Closing(p); }},
        {"StartupParam", [](int32_t p) { return RD_StartupParam(p, 0, 0); }},
        {"Identify",
         [](int32_t p) {
             std::array<uint8_t, 30> data{};
             int32_t n = 0;
             return RD_Identify(p, &n, data);
         }},
        {"PowerOn", [](int32_t p) { return RD_PowerOn(p, 0); }},
        {"Pps",
         [](int32_t p) {
             std::array<uint8_t, 4> pps{0xFF, 0x10, 0x13, 0xFC};
             int32_t n = 4;
             return RD_Pps(p, &n, pps);
         }},
        {"PowerOff", [](int32_t p) { return RD_PowerOff(p); }},
        {"Activate",
         [](int32_t p) {
             int32_t requested = 2;
             return CARD_Activate(p, 0, &requested);
         }},
    };
    return ops;
}

// The refused ports include both neighbours of the valid range, 0 and 5, and a negative number
// that would index in front of a table.
TEST_F(ReaderCommands, PortOutsideOneToFourIsRefusedBeforeAnythingIsTouched)
{
    for (const auto &[name, op] : allOperations()) {
        for (int32_t port : {0, 5, -1, 16}) {
            for (ReaderPort &reader : ReaderTable) {
                // All readers are refilled before each call, because a bad port could also end up
                // in the buffer of a different, valid one.
                reader.CommandBuffer.fill(0x5A);
            }
            EXPECT_EQ(op(port), static_cast<int32_t>(RW_ERR_PORT)) << name << " port " << port;
            for (const ReaderPort &reader : ReaderTable) {
                // The count must equal the whole buffer size, so a single changed byte in any
                // reader fails the check.
                EXPECT_EQ(std::count(reader.CommandBuffer.begin(), reader.CommandBuffer.end(), 0x5A),
                          COMMAND_BUFFER_SIZE)
                    << name;
            }
        }
    }
    EXPECT_TRUE(sim::written(1).empty());
}

TEST_F(ReaderCommands, AFailedExchangeIsReturnedUnchanged)
{
    for (const auto &[name, op] : allOperations()) {
        // GoogleTest runs SetUp once per test, so the loop calls it again for each operation.
        SetUp();
        sim::failNext(sim::Call::Write);
        // The expected -10 is the error of the failed write. It must come through as it is, not
        // turned into a status or a protocol error.
        EXPECT_EQ(op(1), -10) << name;
        EXPECT_TRUE(sim::written(1).empty()) << name;
    }
}

// The answer is the raw reply with its status bytes, so a case can also script one that is too
// short to have them. The operation already carries its port and arguments.
struct StatusCase {
    const char *name;
    std::function<int32_t()> op;
    Bytes command;
    Bytes answer;
    int32_t expected;
};

TEST_F(ReaderCommands, ReplyStatusIsBothStatusBytes)
{
    // The result is the first status byte times 256 plus the second: 62 00 gives 0x6200. The
    // exception is D0 E4, where A8 as second byte gives -12 whatever the first byte is. As first
    // byte A8 is ordinary, so A8 01 gives 0xA801. The two head bytes are not judged: 9, 9, 0, 0
    // still gives 0.
    const std::vector<StatusCase> cases = {
        {"D0 30 ok", [] { return RD_StartupA(1); }, {0xD0, 0x30}, reply(0, 0), 0},
        {"D0 30 B1", [] { return RD_StartupA(1); }, {0xD0, 0x30}, reply(0x00, 0xB1), 0x00B1},
        {"D0 41 first byte", [] { return RD_StartupB(1); }, {0xD0, 0x41}, reply(0x62, 0x00), 0x6200},
        {"D0 32 with data", [] { return RD_Closing(1); }, {0xD0, 0x32}, reply(0x12, 0x34, {1, 2}), 0x1234},
        {"D0 30 A8 is no refusal", [] { return RD_StartupA(1); }, {0xD0, 0x30}, reply(0, 0xA8), 0xA8},
        {"D0 E4 A8 refused", [] { return RD_StartupParam(1, 0, 0); }, {0xD0, 0xE4, 0, 0}, reply(0x12, 0xA8), -12},
        {"D0 E4 params", [] { return RD_StartupParam(1, 0x5C, 0x01); }, {0xD0, 0xE4, 0x5C, 0x01}, reply(0, 0), 0},
        {"D0 E4 other", [] { return RD_StartupParam(1, 0, 0); }, {0xD0, 0xE4, 0, 0}, reply(0xA8, 0x01), 0xA801},
        // A reply without its head and status bytes is a protocol error, not
        // whatever stands at bytes 2 and 3 from the command.
        {"3-byte reply", [] { return RD_StartupA(1); }, {0xD0, 0x30}, {0, 0, 0}, STATUS_PROTOCOL},
        {"empty reply", [] { return RD_StartupA(1); }, {0xD0, 0x30}, {}, STATUS_PROTOCOL},
        {"4-byte reply", [] { return RD_StartupA(1); }, {0xD0, 0x30}, {9, 9, 0, 0}, 0},
    };
    for (const StatusCase &c : cases) {
        SetUp();
        // The wire helper follows the sequence bit from one command to the next, so each case
        // needs a new one to match a port that starts over.
        wire = ReaderWire{};
        // Leave a success status where a short reply would be read.
        RD_PortOf(1).CommandBuffer[2] = 0;
        RD_PortOf(1).CommandBuffer[3] = 0;
        sim::ScriptedPeer peer({wire.command(c.command, c.answer)});
        EXPECT_EQ(c.op(), c.expected) << c.name;
        // The return value alone does not show which bytes were sent, so the script must have been
        // used up as well.
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

TEST_F(ReaderCommands, ConsecutiveCommandsAlternateTheSequenceBit)
{
    // A braced list is evaluated from left to right, so the three wire.command calls advance the
    // sequence bit in the order in which the commands are sent below.
    sim::ScriptedPeer peer({wire.command({0xD0, 0x30}, reply(0, 0)), wire.command({0xD0, 0x41}, reply(0, 0)),
                            wire.command({0xD0, 0x32}, reply(0, 0))});
    EXPECT_EQ(RD_StartupA(1), 0);
    EXPECT_EQ(RD_StartupB(1), 0);
    EXPECT_EQ(RD_Closing(1), 0);
    EXPECT_TRUE(peer.done()) << peer.report();
}

struct IdentifyCase {
    const char *name;
    Bytes answer;
    int32_t expected;
    // A length of -7 cannot come from a copy, so it shows that the operation did not write the
    // length.
    int32_t length;   // dataLength afterwards; -7 when it keeps its previous value
    Bytes data;       // the area afterwards (30 bytes, 0xEE where untouched)
};

TEST_F(ReaderCommands, IdentifyCopiesItsDataBoundedByTheArea)
{
    const Bytes model = text("K-273T v2");
    const Bytes longText = text("K-273T") + sim::repeat(0x41, 44);
    // Pads the expected bytes to the full area with the same 0xEE the buffer is filled with. A
    // short answer must therefore leave the rest alone and not clear it.
    auto area = [](const Bytes &head) {
        Bytes a = head;
        a.resize(30, 0xEE);
        return a;
    };
    // The second status byte decides about the copy: 62 00 still delivers the nine bytes of the
    // model, while 00 01 leaves both area and length as they were. Of 50 bytes the first 30 are
    // kept, and the length reports 30, not 50.
    const std::vector<IdentifyCase> cases = {
        {"model", reply(0, 0, model), 0, 9, area(model)},
        {"no data", reply(0, 0), 0, 0, area({})},
        {"first byte", reply(0x62, 0x00, model), 0x6200, 9, area(model)},
        {"second byte 01", reply(0x00, 0x01, model), 0x0001, -7, area({})},
        {"exactly 30", reply(0, 0, sim::repeat(0x33, 30)), 0, 30, sim::repeat(0x33, 30)},
        {"50 bytes keep 30", reply(0, 0, longText), 0, 30, Bytes(longText.begin(), longText.begin() + 30)},
    };
    for (const IdentifyCase &c : cases) {
        SetUp();
        wire = ReaderWire{};
        sim::ScriptedPeer peer({wire.command({0xD0, 0xC0}, c.answer)});
        // The area sits inside a larger buffer: nothing may land behind it.
        std::array<uint8_t, 40> buffer;
        buffer.fill(0xEE);
        int32_t length = -7;
        // The operation sees 30 of the 40 bytes, so the span's size is the bound that the copy has
        // to keep.
        EXPECT_EQ(RD_Identify(1, &length, std::span(buffer).first(30)), c.expected) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 30), c.data) << c.name;
        // The ten bytes behind the area are guards and must all still hold the fill value.
        EXPECT_EQ(std::count(buffer.begin() + 30, buffer.end(), 0xEE), 10) << c.name;
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

TEST_F(ReaderCommands, ParametersThatDoNotFitTheCommandBufferAreRefused)
{
    // A command puts two bytes, D0 and its code, in front of the parameters. COMMAND_BUFFER_SIZE -
    // 1 bytes of parameters therefore make one byte more than the buffer holds, the smallest
    // excess there is.
    std::vector<uint8_t> tooLong(COMMAND_BUFFER_SIZE - 1, 0x00);
    EXPECT_EQ(RD_Command(1, RDC_PPS, tooLong), STATUS_ARGUMENT);
    // The refusal has to come before the write: a shortened command must not reach the reader.
    EXPECT_TRUE(sim::written(1).empty());
}

}  // namespace
