// SPDX-License-Identifier: BSD-3-Clause
// --redact on the line's frames (chains, both links, blocks sent again or
// damaged), the pcapng packets built from hostile sizes, and the capture
// fields that carry the redaction and the start time.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/bytes.h"
#include "decode/capture.h"
#include "decode/pcapng.h"
#include "decode/redact.h"
#include "emulator/replay.h"

namespace {

using decode::ByteSpan;
using decode::Bytes;
using decode::TimedFrame;

constexpr uint8_t X = decode::kRedactMarker;

// A block with its LRC.
Bytes block(uint8_t nad, uint8_t pcb, const Bytes &inf)
{
    // The length field is one byte, so inf may hold at most 255 bytes.
    Bytes b = {nad, pcb, static_cast<uint8_t>(inf.size())};
    b.insert(b.end(), inf.begin(), inf.end());
    // The LRC is the XOR of everything before it: for 00 00 02 90 00 it is 92.
    b.push_back(decode::lrc(b, b.size()));
    return b;
}

// Leaves fromHost at its default, which stands for the host; tests that need a frame of the reader
// set it to false themselves.
TimedFrame hostFrame(Bytes bytes)
{
    TimedFrame f;
    f.bytes = std::move(bytes);
    return f;
}

// Needs at least one byte, since the last one is compared with the LRC of those before it.
bool lrcRight(const Bytes &b) { return decode::lrc(b, b.size() - 1) == b.back(); }

TEST(Redact, TheDataOfSecretCommandsAndNothingElseIsReplaced)
{
    struct Case {
        const char *what;
        uint8_t nad;
        Bytes inf;
        Bytes expected;
    };
    // The command is found by its place, not by its value: the 20 20 in the data of SELECT is no
    // VERIFY. In the T=0 transfer the card's header begins at byte 3, after D0 23 00, so its data
    // starts at byte 8. Where inf and expected are equal, the frame has to pass untouched.
    const Case cases[] = {
        {"VERIFY to the card", 0x00, {0x00, 0x20, 0x00, 0x81, 0x04, 1, 2, 3, 4}, {0x00, 0x20, 0x00, 0x81, 0x04, X, X, X, X}},
        {"CHANGE REFERENCE DATA, extended length", 0x00, {0x00, 0x24, 0x00, 0x81, 0x00, 0x00, 0x02, 7, 8},
         {0x00, 0x24, 0x00, 0x81, 0x00, 0x00, 0x02, X, X}},
        {"VERIFY as a T=0 transfer", 0x12, {0xD0, 0x23, 0x00, 0x20, 0x00, 0x80, 0x02, 5, 6},
         {0xD0, 0x23, 0x00, 0x20, 0x00, 0x80, 0x02, X, X}},
        {"Le after the data stays", 0x00, {0x00, 0x82, 0x00, 0x00, 0x02, 9, 9, 0x00}, {0x00, 0x82, 0x00, 0x00, 0x02, X, X, 0x00}},
        {"READ BINARY", 0x00, {0x00, 0xB0, 0x00, 0x00, 0x10}, {0x00, 0xB0, 0x00, 0x00, 0x10}},
        {"SELECT", 0x00, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x20, 0x20}, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x20, 0x20}},
        {"VERIFY without data (asks the retries)", 0x00, {0x00, 0x20, 0x00, 0x81}, {0x00, 0x20, 0x00, 0x81}},
        {"another reader command", 0x12, {0xD0, 0xE6, 0x00, 0x20, 0x00, 0x80, 0x02, 5, 6},
         {0xD0, 0xE6, 0x00, 0x20, 0x00, 0x80, 0x02, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new redactor for each case, because it remembers where a message stands from one block
        // to the next.
        decode::Redactor r;
        TimedFrame f = hostFrame(block(c.nad, 0x00, c.inf));
        const bool changed = r.redact(f);
        // block() works out the LRC afresh, so this holds only if the redactor has also renewed
        // the LRC over the markers.
        EXPECT_EQ(f.bytes, block(c.nad, 0x00, c.expected));
        EXPECT_EQ(changed, c.inf != c.expected);
        EXPECT_EQ(f.redacted.empty(), c.inf == c.expected);
        EXPECT_TRUE(lrcRight(f.bytes));
    }
}

TEST(Redact, AChainSplitInsideTheHeaderIsFollowedAndABlockSentAgainComesOutTheSame)
{
    decode::Redactor r;
    // VERIFY 00 20 00 81 06 PIN, three bytes a block: the header crosses blocks.
    const Bytes b1 = block(0x00, 0x20, {0x00, 0x20, 0x00});
    // In the PCB, 0x20 says that more blocks follow and 0x40 is the sequence bit, which alternates
    // from block to block. Lc 06 arrives only here, together with the first PIN byte; b3 carries
    // three more and b4 the last two.
    const Bytes b2 = block(0x00, 0x60, {0x81, 0x06, 0x31});
    const Bytes b3 = block(0x00, 0x20, {0x32, 0x33, 0x34});
    const Bytes b4 = block(0x00, 0x40, {0x35, 0x36});
    std::vector<Bytes> out;
    // b2 comes twice with the same sequence bit, which marks it as a repeat. Taken as new, its
    // three bytes would use up half of the six PIN bytes expected, and 34 35 36 would stay
    // readable.
    for (const Bytes &b : {b1, b2, b2, b3, b4, block(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x04})}) {
        TimedFrame f = hostFrame(b);
        (void)r.redact(f);
        EXPECT_TRUE(lrcRight(f.bytes));
        out.push_back(f.bytes);
    }
    // The first block holds nothing but header bytes, so it stays as it was.
    EXPECT_EQ(out[0], b1);
    EXPECT_EQ(out[1], block(0x00, 0x60, {0x81, 0x06, X}));
    EXPECT_EQ(out[2], out[1]);   // sent again
    EXPECT_EQ(out[3], block(0x00, 0x20, {X, X, X}));
    EXPECT_EQ(out[4], block(0x00, 0x40, {X, X}));
    EXPECT_EQ(out[5], block(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x04}));   // the next message starts afresh
}

TEST(Redact, ADamagedBlockIsHiddenKeepsAWrongLrcAndLeavesTheMessageWhereItWas)
{
    decode::Redactor r;
    Bytes damaged = block(0x00, 0x00, {0x00, 0x20, 0x00, 0x81, 0x02, 0x31, 0x32});
    // XOR with a value other than zero is certain to make the LRC wrong.
    damaged.back() ^= 0x55;
    TimedFrame f = hostFrame(damaged);
    EXPECT_TRUE(r.redact(f));
    EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.end() - 1), Bytes({0x00, 0x00, 0x07, 0x00, 0x20, 0x00, 0x81, 0x02, X, X}));
    // The LRC must not come out right, or the capture would show a sound block where the line had
    // a damaged one.
    EXPECT_FALSE(lrcRight(f.bytes));
    // Three bytes of prologue and five of command header put the PIN at 8; two PIN bytes and the
    // LRC make the length 3.
    EXPECT_EQ(f.redacted, (std::vector<ByteSpan>{{8, 3}}));   // the PIN and the LRC after it
    // The block sent again, sound: the message starts at its beginning.
    TimedFrame again = hostFrame(block(0x00, 0x00, {0x00, 0x20, 0x00, 0x81, 0x02, 0x31, 0x32}));
    // The same redactor goes on. Had the damaged block moved the message forward, this one would
    // be read as a continuation and its header would not be recognised.
    EXPECT_TRUE(r.redact(again));
    EXPECT_EQ(again.bytes, block(0x00, 0x00, {0x00, 0x20, 0x00, 0x81, 0x02, X, X}));
}

TEST(Redact, TheReadersFramesAndTheApduShownPass)
{
    decode::Redactor r;
    TimedFrame reply;
    reply.fromHost = false;
    // The same bytes would be redacted coming from the host, so only the direction can save them.
    reply.bytes = block(0x00, 0x00, {0x00, 0x20, 0x00, 0x81, 0x01, 0x31});
    const Bytes before = reply.bytes;
    EXPECT_FALSE(r.redact(reply));
    EXPECT_EQ(reply.bytes, before);
    // apdu takes a bare command without prologue or LRC. Class 80 is treated like class 00 here:
    // the instruction 24 decides.
    EXPECT_EQ(decode::Redactor::apdu({0x80, 0x24, 0x00, 0x01, 0x02, 0x31, 0x32}),
              Bytes({0x80, 0x24, 0x00, 0x01, 0x02, X, X}));
}

TEST(Redact, HostileFramesKeepTheirSizeAndPrologueAndSpansStayInside)
{
    // Frames of any length and content from a fixed seed, chains among them.
    uint32_t seed = 12345;
    // A linear congruential generator whose product wraps at 32 bits. It returns bits 16 to 23,
    // because the lowest bits of such a generator repeat after very few steps.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
    // One redactor for all the frames, so that a chain left open by one of them meets whatever
    // comes next.
    decode::Redactor r;
    int changed = 0;
    for (int i = 0; i < 20000; ++i) {
        // From 0 to 11 bytes, so empty frames and frames shorter than a prologue occur too.
        Bytes b(next() % 12, 0);
        for (uint8_t &x : b) {
            x = next();
        }
        // The block built here has seven bytes of data. Where it starts with 00, the fifth is an
        // Lc from 0 to 7 with only two bytes behind it, so the Lc often promises more than the
        // block holds.
        if (b.size() > 4 && next() % 2 == 0) {
            // Mostly well-formed: a secret command's head often enough.
            b = block(next() % 2 ? 0x00 : 0x12, static_cast<uint8_t>(next() & 0x60),
                      {next() % 4 == 0 ? uint8_t{0xD0} : uint8_t{0x00}, next() % 2 ? uint8_t{0x23} : uint8_t{0x20},
                       0x00, 0x81, static_cast<uint8_t>(next() % 8), next(), next()});
        }
        TimedFrame f = hostFrame(b);
        f.complete = next() % 8 != 0;
        // The count is kept so that the end of the test can tell whether the frames reached the
        // redaction at all.
        changed += r.redact(f) ? 1 : 0;
        ASSERT_EQ(f.bytes.size(), b.size());
        // NAD, PCB and length must stay as they were; shorter frames are compared as far as they
        // go.
        for (size_t at = 0; at < std::min<size_t>(3, b.size()); ++at) {
            ASSERT_EQ(f.bytes[at], b[at]);
        }
        // A span may start right after the prologue at the earliest and end with the frame's last
        // byte at the latest.
        for (const ByteSpan &span : f.redacted) {
            ASSERT_GE(span.from, 3u);
            ASSERT_LE(span.from + span.length, b.size());
        }
    }
    EXPECT_GT(changed, 100);   // the table did reach secret commands
}

// Reads four bytes from at without a bounds check. The top byte is made unsigned before the shift,
// since 0x80 or more shifted by 24 does not fit a signed int.
uint32_t le32(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(Pcapng, BlocksAreWholeAndAHugePacketIsCutWithItsLengthKept)
{
    const Bytes head = decode::pcapngHead(std::string(1000, 'a'));
    // Section header, then the interface: each block's two lengths agree and add up.
    size_t at = 0;
    std::vector<uint32_t> types;
    // After the loop this is the offset of the last block, the interface's, where the link type is
    // looked up.
    size_t last = 0;
    while (at < head.size()) {
        last = at;
        const uint32_t length = le32(head, at + 4);
        ASSERT_EQ(length % 4, 0u);
        // An assertion and not an expectation: the next line reads at the end of the block, which
        // must lie inside head.
        ASSERT_LE(at + length, head.size());
        EXPECT_EQ(le32(head, at + length - 4), length);
        types.push_back(le32(head, at));
        at += length;
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{0x0A0D0D0A, 1}));
    // The link type is the first field after the block's type and length, in two bytes at offset
    // 8.
    EXPECT_EQ(head[last + 8] | head[last + 9] << 8, static_cast<int>(decode::kLinkTypeExportedPdu));

    // Twice the limit, so the packet has to be cut whatever the limit is.
    const Bytes pdu(decode::kPcapngMostBytes * 2, 0x5A);
    const Bytes p = decode::pcapngPacket(0, std::string(400, 'n'), decode::PduDirection::Received, pdu);
    EXPECT_EQ(le32(p, 0), 6u);
    EXPECT_EQ(le32(p, 4), p.size());
    EXPECT_EQ(le32(p, 20), decode::kPcapngMostBytes);                      // captured
    // Four bytes of tag head and 255 of name, 8 for the direction tag, 4 for the end tag, then the
    // whole PDU: the length before the cut.
    EXPECT_EQ(le32(p, 24), 4 + 255 + 8 + 4 + decode::kPcapngMostBytes * 2);  // on the line
    // Tags: the name cut to 255 bytes, the direction, the end.
    EXPECT_EQ(Bytes(p.begin() + 28, p.begin() + 32), Bytes({0x00, 12, 0x00, 255}));
    // Tags are big-endian, unlike the block's own fields: tag 35, length 4, value 1 for received,
    // then the end tag. They follow the 255 name bytes directly, without padding.
    EXPECT_EQ(Bytes(p.begin() + 32 + 255, p.begin() + 32 + 255 + 12),
              Bytes({0x00, 35, 0x00, 4, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(Pcapng, AFrameIsFollowedByTheCardMessageItCompletesOnce)
{
    // Shared by both decodings below, as only its memory of the first block lets it recognise the
    // second as a repeat.
    decode::LineDecoder decoder;
    TimedFrame f = hostFrame(block(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x04}));
    f.n = 7;
    f.startUs = 1000;
    f.endUs = 2000;
    const auto packets = decode::framePackets(1'000'000, f, decode::decodeFrame(decoder, f));
    ASSERT_EQ(packets.size(), 2u);
    const std::string first(packets[0].begin(), packets[0].end());
    const std::string second(packets[1].begin(), packets[1].end());
    EXPECT_NE(first.find("rwline"), std::string::npos);
    EXPECT_NE(second.find("iso7816"), std::string::npos);
    // Offset 16 holds the low half of the timestamp: the start of 1'000'000 us plus the frame's
    // end at 2000 us.
    EXPECT_EQ(le32(packets[1], 16), 1'002'000u);   // at the frame's end
    // The same block again is the same message: the frame alone.
    EXPECT_EQ(decode::framePackets(0, f, decode::decodeFrame(decoder, f)).size(), 1u);
    // An event is one line of text, whatever its words hold.
    const Bytes event = decode::eventPacket(0, 5, "device-gone", "a\nb");
    const std::string text(event.begin(), event.end());
    // The line break inside the text becomes a space; the one at the end closes the line.
    EXPECT_NE(text.find("device-gone: a b\n"), std::string::npos);
}

TEST(Capture, RedactionAndStartAreWrittenAndReadBack)
{
    TimedFrame f = hostFrame(block(0x00, 0x00, {0x00, 0x20, 0x00, 0x81, 0x01, 0x31}));
    f.n = 1;
    decode::Redactor r;
    ASSERT_TRUE(r.redact(f));
    decode::LineDecoder decoder;
    // Five lines: the header with its start time and redaction mark, the redacted frame, an event
    // of today's form, one without version or code, and one whose time is no number. The last has
    // to be passed over without an error, which leaves two events.
    std::istringstream in(decode::captureHeader("dev", "link", 100, 1799000000123456, true) + "\n" +
                          decode::captureLine(f, decode::decodeFrame(decoder, f)) + "\n" +
                          decode::captureEvent(7000, "device-gone", "gone") + "\n" +
                          R"({"t":1.5,"event":"a program opened reader"})" + "\n" +
                          R"({"version":2,"event":"overrun","t":"soon","text":"passed over, as before"})" + "\n");
    const decode::CaptureContents c = decode::readCaptureContents(in);
    EXPECT_EQ(c.startUnixUs, 1799000000123456);
    EXPECT_EQ(c.device, "dev");
    EXPECT_TRUE(c.redacted);
    ASSERT_EQ(c.frames.size(), 1u);
    // The spans must return exactly, because the replay relies on them to know which bytes may
    // differ.
    EXPECT_EQ(c.frames[0].redacted, f.redacted);
    ASSERT_EQ(c.events.size(), 2u);
    EXPECT_EQ(c.events[0].code, "device-gone");
    EXPECT_EQ(c.events[1].code, "event");   // version 1: the text alone
    EXPECT_EQ(c.events[1].text, "a program opened reader");

    // The frame has four bytes. In turn the spans start behind its end, run past it, are no pair,
    // are no list, and start below zero.
    for (const char *spans : {"[[5,3]]", "[[0,7]]", "[1]", "{}", "[[-1,1]]"}) {
        SCOPED_TRACE(spans);
        std::istringstream bad(std::string(R"({"dir":"host","t":1,"bytes":"00000000","redacted":)") + spans + "}");
        EXPECT_THROW((void)decode::readCaptureContents(bad), std::runtime_error);
    }
}

TEST(Replay, AnyBytesAreTakenInARedactedSpanAndNowhereElse)
{
    TimedFrame sent = hostFrame(block(0x00, 0x00, {0x00, 0x20, 0x00, 0x81, 0x02, X, X}));
    // The LRC at byte 10 belongs to the span too, because the real PIN gives a different LRC than
    // the markers do.
    sent.redacted = {{8, 3}};
    TimedFrame reply;
    reply.fromHost = false;
    reply.bytes = block(0x00, 0x00, {0x90, 0x00});
    std::vector<emu::TraceEntry> trace;
    emu::Replay replay({sent, reply});
    EXPECT_EQ(replay.answer(block(0x00, 0x00, {0x00, 0x20, 0x00, 0x81, 0x02, 0x31, 0x32}), 0, trace).size(), 1u);
    EXPECT_TRUE(replay.difference().empty());

    // A new replay, as the first has already moved past this frame.
    emu::Replay strict({sent, reply});
    // Only P2 differs outside the span, 82 for 81. It is the fourth byte of the command, after
    // three of prologue, so the message names byte 6.
    EXPECT_TRUE(strict.answer(block(0x00, 0x00, {0x00, 0x20, 0x00, 0x82, 0x02, 0x31, 0x32}), 0, trace).empty());
    EXPECT_NE(strict.difference().find("first difference at byte 6"), std::string::npos) << strict.difference();
}

}  // namespace
