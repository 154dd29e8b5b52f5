// SPDX-License-Identifier: BSD-3-Clause
// The T=0 exchange on the host: one D0 23 per TPDU, the reader's status byte,
// the length correction and the GET RESPONSE collection.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "apdu/apdu.h"
#include "reset.h"
#include "wire.h"

using namespace apdu_test;
using sim::Call;

namespace {

// The reset comes first, so nothing an earlier row left in the library reaches the next one. The
// function has to return void, because ASSERT_EQ leaves by a plain return. The protocol goes
// straight into the port table once the port is open.
void openPort1()
{
    sim::resetLibraryState();
    sim::addDevice(1);
    ASSERT_EQ(COM_Open(1), 0);
    PortTable[1].protocol = 0;
}

// ---- T0_Command --------------------------------------------------------------

struct StatusRow {
    Bytes reply;  // the reader's whole reply: two leading bytes, two status bytes, card bytes
    // The return value T0_Command must give for this reply. It has no influence on whether the
    // card bytes are handed on.
    int32_t status;
};

// Puts the four leading bytes in front of the card bytes, with the code as the second status byte:
// code 0xA8 with 6A 81 becomes 00 00 00 A8 6A 81.
Bytes reply(uint8_t code, const Bytes &card) { return Bytes{0x00, 0x00, 0x00, code} + card; }

TEST(T0Command, MapsTheReadersStatusByteAndHandsOnTheCardBytesAlways)
{
    const Bytes tpdu{0x00, 0xB0, 0x00, 0x00, 0x10};
    // 0xD3 depends on how much the card sent: with exactly two bytes it gives 0, with 18, one or
    // none it gives -5. 0xC1 and 0x01 share -11, the value that a TPDU of a refused length gets as
    // well.
    const std::vector<StatusRow> rows = {
        {reply(0x00, {0x90, 0x00}), 0},
        // Only the second status byte counts.
        {Bytes{0xFF, 0xEE, 0x6F, 0x00} + xx(4, 1) + Bytes{0x90, 0x00}, 0},
        {reply(0xA8, {0x6A, 0x81}), -12},
        {reply(0xAB, {}), -4},
        {reply(0xAD, {0x6F, 0x00}), -4},
        {reply(0xD3, {0x90, 0x00}), 0},
        {reply(0xD3, xx(16, 2) + Bytes{0x90, 0x00}), -5},
        {reply(0xD3, {0x90}), -5},
        {reply(0xD3, {}), -5},
        {reply(0xD4, {0x61, 0x10}), -3},
        {reply(0xD5, {0x61, 0x10}), -2},
        {reply(0xD6, {0x90, 0x00}), -7},
        {reply(0xD7, {0x90, 0x00}), -6},
        {reply(0xD8, {0x90, 0x00}), -9},
        {reply(0xD9, {0x90, 0x00}), -8},
        {reply(0xDE, {0x90, 0x00}), -44},
        {reply(0xC1, {0x90, 0x00}), -11},
        {reply(0x01, {0x90, 0x00}), -11},
    };
    for (const StatusRow &row : rows) {
        SCOPED_TRACE(sim::hex(row.reply));
        openPort1();
        Wire wire;
        // t0Raw takes the whole reply, head included, so a row can choose its own leading bytes.
        // The t0 calls in the later tests take the card bytes and the status code apart.
        sim::ScriptedPeer peer(wire.t0Raw(tpdu, row.reply));
        // One buffer carries the TPDU in and the card bytes out, so it has the full size although
        // the TPDU is only five bytes long.
        std::array<uint8_t, T0_BUFFER_SIZE> buffer{};
        std::copy(tpdu.begin(), tpdu.end(), buffer.begin());
        int32_t length = static_cast<int32_t>(tpdu.size());

        EXPECT_EQ(T0_Command(1, &length, buffer), row.status);
        // The four leading bytes must not reach the caller: 00 00 00 A8 6A 81 has to come back as
        // 6A 81 with length 2.
        const Bytes card(row.reply.begin() + 4, row.reply.end());
        // This has to be an ASSERT, since the next check uses length as an offset into the buffer.
        ASSERT_EQ(length, static_cast<int32_t>(card.size()));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), card);
        EXPECT_TRUE(peer.done()) << peer.report();
    }
}

TEST(T0Command, WaitsForTheReaderOnTheLongRoute)
{
    openPort1();
    Wire wire;
    sim::ScriptedPeer peer(wire.t0({0x00, 0x70, 0x00, 0x00, 0x00}, {0x90, 0x00}));
    std::array<uint8_t, T0_BUFFER_SIZE> buffer{0x00, 0x70, 0x00, 0x00, 0x00};
    int32_t length = 5;
    ASSERT_EQ(T0_Command(1, &length, buffer), 0);
    uint32_t total = 0;
    // Each SetTimeouts overwrites the total, so the last one recorded counts. If there were none,
    // total would stay 0 and the check below would fail.
    for (const sim::Record &r : sim::records()) {
        if (r.call == Call::SetTimeouts) {
            total = r.timeouts.readTotalTimeoutConstant;
        }
    }
    EXPECT_EQ(total, 5000u);
}

TEST(T0Command, AFailedBlockExchangeGivesNoCardBytesAndLeavesTheBuffer)
{
    openPort1();
    sim::ScriptedPeer peer;
    // The next serial write fails, so the TPDU gets no answer and the peer needs no script.
    sim::failNext(Call::Write);
    std::array<uint8_t, T0_BUFFER_SIZE> buffer{0x00, 0xB0, 0x00, 0x00, 0x10};
    // The copy covers the whole buffer, because the failure must also leave the bytes behind the
    // TPDU alone.
    const auto before = buffer;
    int32_t length = 5;
    EXPECT_EQ(T0_Command(1, &length, buffer), -10);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer, before);
}

TEST(T0Command, RefusesATpduItsMessageBufferCannotCarry)
{
    openPort1();
    sim::ScriptedPeer peer;
    std::array<uint8_t, T0_BUFFER_SIZE> buffer{};
    // One length has nothing to send, the other is one byte over T0_MAX_TPDU. Both come back as 0,
    // unlike in T0_Exchange, which keeps the length of a command it finds too short.
    for (int32_t bad : {0, T0_MAX_TPDU + 1}) {
        int32_t length = bad;
        EXPECT_EQ(T0_Command(1, &length, buffer), -11);
        EXPECT_EQ(length, 0);
    }
    EXPECT_TRUE(sim::written(1).empty());
}

// ---- T0_Exchange -------------------------------------------------------------

struct Sent {
    // The TPDU as it must appear on the line. Its P3 can differ from the command's, for example 08
    // in place of 00 after the answer 6C 08.
    Bytes tpdu;
    std::optional<Bytes> card;  // nullopt: the line fails when this TPDU is written
    uint8_t status = 0x00;      // the reader's second status byte
};

struct ExchangeRow {
    const char *name;
    Bytes command;
    // In the order of sending. runExchange reads no further than the first entry without card
    // bytes.
    std::vector<Sent> sent;
    // What the buffer holds afterwards, in failing rows too: data collected before the line fails
    // during the collection is part of it.
    Bytes output;
    int32_t status;
};

// Plays one row: turns its TPDUs into a script, runs T0_Exchange against it and compares the
// status, the output and whether the script was used up.
void runExchange(const ExchangeRow &row)
{
    SCOPED_TRACE(row.name);
    openPort1();
    Wire wire;
    Script script;
    // Stays empty unless the row has a failing TPDU. Then it holds the number of script entries
    // before that TPDU, which are the writes that must still succeed: 1 for a resend that fails
    // after one answered TPDU.
    std::optional<size_t> failAt;
    for (const Sent &s : row.sent) {
        if (!s.card) {
            failAt = script.size();
            break;
        }
        script = script + wire.t0(s.tpdu, *s.card, s.status);
    }
    sim::ScriptedPeer peer(script);
    if (failAt) {
        sim::failNext(Call::Write, static_cast<int>(*failAt));
    }
    std::array<uint8_t, APDU_WORK_BUFFER_SIZE> buffer{};
    std::copy(row.command.begin(), row.command.end(), buffer.begin());
    int32_t length = static_cast<int32_t>(row.command.size());

    EXPECT_EQ(T0_Exchange(1, &length, buffer), row.status);
    // Both bounds are asserted before length is used to cut the output out of the buffer.
    ASSERT_GE(length, 0);
    ASSERT_LE(length, APDU_WORK_BUFFER_SIZE);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), row.output);
    EXPECT_TRUE(peer.done()) << peer.report();
}

const Bytes OK{0x90, 0x00};

Bytes sw(uint8_t a, uint8_t b) { return Bytes{a, b}; }

TEST(T0Exchange, WorkedExamples)
{
    // Five header bytes, the last of them Lc 2, then two data bytes. With 0x20 added there are 5 +
    // 2 + 1 = 8 bytes, a case 4 command with Le 0x20.
    const Bytes select{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    // Status bytes that announce more data are cut off before the next part is appended: 256 bytes
    // with 61 20, then 32 bytes with 90 00, give 290 bytes of output. A case 4 command goes out
    // without its Le, which becomes P3 of the GET RESPONSE after 90 00, while 61 1A puts 1A there
    // instead. 61 00 asks for 256 bytes when it is the first answer, but ends the collection when
    // it comes later.
    const std::vector<ExchangeRow> rows = {
        {"case 1 gets P3 0", {0x00, 0x70, 0x00, 0x00}, {{{0x00, 0x70, 0x00, 0x00, 0x00}, OK}}, OK, 0},
        {"case 2", {0x00, 0xB0, 0x00, 0x00, 0x10},
         {{{0x00, 0xB0, 0x00, 0x00, 0x10}, xx(16, 1) + OK}}, xx(16, 1) + OK, 0},
        {"case 2 resent after 6C", {0x00, 0xB0, 0x00, 0x00, 0x00},
         {{{0x00, 0xB0, 0x00, 0x00, 0x00}, sw(0x6C, 0x08)}, {{0x00, 0xB0, 0x00, 0x00, 0x08}, xx(8, 2) + OK}},
         xx(8, 2) + OK, 0},
        {"case 2 GET RESPONSE after 61, with the command's CLA", {0x80, 0x10, 0x00, 0x00, 0x00},
         {{{0x80, 0x10, 0x00, 0x00, 0x00}, sw(0x61, 0x10)}, {{0x80, 0xC0, 0x00, 0x00, 0x10}, xx(16, 3) + OK}},
         xx(16, 3) + OK, 0},
        {"case 4 loses its Le, GET RESPONSE after 61",
         {0x00, 0xA4, 0x04, 0x00, 0x05, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x00},
         {{{0x00, 0xA4, 0x04, 0x00, 0x05, 0xF0, 0x01, 0x02, 0x03, 0x04}, sw(0x61, 0x1A)},
          {{0x00, 0xC0, 0x00, 0x00, 0x1A}, xx(26, 4) + OK}},
         xx(26, 4) + OK, 0},
        {"case 4 GET RESPONSE with its Le after 90 00", select + Bytes{0x20},
         {{select, OK}, {{0x00, 0xC0, 0x00, 0x00, 0x20}, xx(32, 5) + OK}}, xx(32, 5) + OK, 0},
        {"case 4 GET RESPONSE corrected by 6C", select + Bytes{0x20},
         {{select, OK},
          {{0x00, 0xC0, 0x00, 0x00, 0x20}, sw(0x6C, 0x18)},
          {{0x00, 0xC0, 0x00, 0x00, 0x18}, xx(24, 6) + OK}},
         xx(24, 6) + OK, 0},
        {"61 00 asks for 256 bytes, then 61 20 for more", {0x00, 0xB2, 0x01, 0x04, 0x00},
         {{{0x00, 0xB2, 0x01, 0x04, 0x00}, sw(0x61, 0x00)},
          {{0x00, 0xC0, 0x00, 0x00, 0x00}, xx(256, 7) + sw(0x61, 0x20)},
          {{0x00, 0xC0, 0x00, 0x00, 0x20}, xx(32, 8) + OK}},
         xx(256, 7) + xx(32, 8) + OK, 0},
        {"61 00 ends the collection", {0x00, 0xB2, 0x01, 0x04, 0x00},
         {{{0x00, 0xB2, 0x01, 0x04, 0x00}, sw(0x61, 0x10)},
          {{0x00, 0xC0, 0x00, 0x00, 0x10}, xx(16, 9) + sw(0x61, 0x00)}},
         xx(16, 9) + sw(0x61, 0x00), 0},
        {"9F like 61", {0xA0, 0x12, 0x00, 0x00, 0x00},
         {{{0xA0, 0x12, 0x00, 0x00, 0x00}, sw(0x9F, 0x10)}, {{0xA0, 0xC0, 0x00, 0x00, 0x10}, xx(16, 10) + OK}},
         xx(16, 10) + OK, 0},
        {"case 3 is not followed up", {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10},
         {{{0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10}, sw(0x9F, 0x17)}}, sw(0x9F, 0x17), 0},
        {"an error status word is the output", {0x00, 0xB0, 0x00, 0x00, 0x10},
         {{{0x00, 0xB0, 0x00, 0x00, 0x10}, sw(0x6A, 0x82)}}, sw(0x6A, 0x82), 0},
    };
    for (const ExchangeRow &row : rows) {
        runExchange(row);
    }
}

TEST(T0Exchange, CasesFollowUpsAndFailures)
{
    // Shared by the rows that vary the reader's status, the card's answer or the state of the
    // line.
    const Bytes read{0x00, 0xB0, 0x00, 0x00, 0x10};
    const Bytes getResponse10{0x00, 0xC0, 0x00, 0x00, 0x10};
    // Case 4 needs a length of exactly 5 + Lc + 1. Six bytes with Lc 0 fit; seven bytes with Lc 5
    // do not, as 11 would be needed, so they go out whole as case 3. Data that arrives with 6C
    // during the collection is dropped: 10 bytes kept, 3 dropped, 4 fetched with P3 04 and the
    // final 90 00 make 16. The result is that of the last command, so an early 0xD3 with data can
    // still end as 0.
    const std::vector<ExchangeRow> rows = {
        {"case 1 answered 61 xx gets no GET RESPONSE", {0x00, 0x70, 0x00, 0x00},
         {{{0x00, 0x70, 0x00, 0x00, 0x00}, sw(0x61, 0x10)}}, sw(0x61, 0x10), 0},
        {"case 3 answered 61 xx is returned unchanged", {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10},
         {{{0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10}, sw(0x61, 0x05)}}, sw(0x61, 0x05), 0},
        {"case 4 answered 6C xx is returned unchanged", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x20},
         {{{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, sw(0x6C, 0x10)}}, sw(0x6C, 0x10), 0},
        {"6C twice: one resend only", {0x00, 0xB0, 0x00, 0x00, 0x00},
         {{{0x00, 0xB0, 0x00, 0x00, 0x00}, sw(0x6C, 0x08)}, {{0x00, 0xB0, 0x00, 0x00, 0x08}, sw(0x6C, 0x08)}},
         sw(0x6C, 0x08), 0},
        {"9F 00 and 6C xx during the collection", {0x80, 0xCA, 0x00, 0x00, 0x00},
         {{{0x80, 0xCA, 0x00, 0x00, 0x00}, sw(0x61, 0x00)},
          {{0x80, 0xC0, 0x00, 0x00, 0x00}, xx(10, 11) + sw(0x9F, 0x00)},
          {{0x80, 0xC0, 0x00, 0x00, 0x00}, xx(3, 12) + sw(0x6C, 0x04)},
          {{0x80, 0xC0, 0x00, 0x00, 0x04}, xx(4, 13) + OK}},
         xx(10, 11) + xx(4, 13) + OK, 0},
        {"case 4: data with 90 00 dropped", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x20},
         {{{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, xx(5, 14) + OK},
          {{0x00, 0xC0, 0x00, 0x00, 0x20}, xx(32, 15) + OK}},
         xx(32, 15) + OK, 0},
        {"n 6 with Lc 0 is case 4", {0x00, 0xA4, 0x04, 0x00, 0x00, 0x00},
         {{{0x00, 0xA4, 0x04, 0x00, 0x00}, OK}, {{0x00, 0xC0, 0x00, 0x00, 0x00}, xx(20, 16) + OK}},
         xx(20, 16) + OK, 0},
        {"n 7 with Lc 5 is case 3, sent unchanged", {0x00, 0xA4, 0x04, 0x00, 0x05, 0x01, 0x02},
         {{{0x00, 0xA4, 0x04, 0x00, 0x05, 0x01, 0x02}, OK}}, OK, 0},
        {"0xD3 with data goes on; -5 from the last command", read,
         {{read, xx(16, 17) + sw(0x61, 0x10), 0xD3}, {getResponse10, xx(16, 18) + OK, 0xD3}},
         xx(16, 17) + xx(16, 18) + OK, -5},
        {"0xD3 with data goes on; 0 from the last command", read,
         {{read, xx(16, 19) + sw(0x61, 0x10), 0xD3}, {getResponse10, xx(16, 20) + OK}},
         xx(16, 19) + xx(16, 20) + OK, 0},
        {"0xD3 with the status bytes only is 0 and allows the resend", {0x00, 0xB0, 0x00, 0x00, 0x00},
         {{{0x00, 0xB0, 0x00, 0x00, 0x00}, sw(0x6C, 0x08), 0xD3}, {{0x00, 0xB0, 0x00, 0x00, 0x08}, xx(8, 21) + OK}},
         xx(8, 21) + OK, 0},
        {"0xD5 stops at once", read, {{read, sw(0x61, 0x10), 0xD5}}, sw(0x61, 0x10), -2},
        {"0xAD without card bytes", read, {{read, Bytes{}, 0xAD}}, {}, -4},
        {"0xD6 during the collection is appended", read,
         {{read, xx(16, 22) + sw(0x61, 0x10)}, {getResponse10, xx(16, 23) + OK, 0xD6}},
         xx(16, 22) + xx(16, 23) + OK, -7},
        {"a reply without status bytes ends the collection", read,
         {{read, sw(0x61, 0x10)}, {getResponse10, Bytes{0x42}}}, {0x42}, 0},
        {"the line fails on the first command", read, {{read, std::nullopt}}, {}, -10},
        {"the line fails on the resend after 6C", {0x00, 0xB0, 0x00, 0x00, 0x00},
         {{{0x00, 0xB0, 0x00, 0x00, 0x00}, sw(0x6C, 0x08)}, {{0x00, 0xB0, 0x00, 0x00, 0x08}, std::nullopt}}, {},
         -10},
        {"the line fails during the collection", read,
         {{read, xx(16, 24) + sw(0x61, 0x10)},
          {getResponse10, xx(16, 25) + sw(0x61, 0x10)},
          {getResponse10, std::nullopt}},
         xx(16, 24) + xx(16, 25), -10},
    };
    for (const ExchangeRow &row : rows) {
        runExchange(row);
    }
}

TEST(T0Exchange, ACommandShorterThanFourBytesIsRefusedUntouched)
{
    openPort1();
    sim::ScriptedPeer peer;
    // Sixteen bytes are enough, since the call must return before it sends or stores anything.
    std::array<uint8_t, 16> buffer{0x00, 0xB0, 0x00};
    const auto before = buffer;
    int32_t length = 3;
    EXPECT_EQ(T0_Exchange(1, &length, buffer), -11);
    // The length stays 3 and is not set to 0. The transmit tests depend on this: there a
    // three-byte command on T=0 comes back with replyLength 3.
    EXPECT_EQ(length, 3);
    EXPECT_EQ(buffer, before);
    EXPECT_TRUE(sim::written(1).empty());
}

}  // namespace
