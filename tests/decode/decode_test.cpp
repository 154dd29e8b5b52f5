// SPDX-License-Identifier: BSD-3-Clause
// The decoders behind every trace and rwtool's output: ATRs byte by byte,
// APDUs and status words, and a line of blocks in both directions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "decode/card_decode.h"
#include "decode/frame_decode.h"
#include "decode/historical.h"
#include "decode/pattern.h"
#include "wire_vocabulary.h"

namespace decodetest {
namespace {

using namespace wire;

// One expected interface byte of an ATR. The value must be equal, while the meaning only has to
// occur somewhere in the decoder's text, so wording around it can change without touching the
// table.
struct Field {
    const char *name;
    uint8_t value;
    const char *meaning;   // a part of the meaning
};

// An empty fields list skips the field check, and the other members are compared for each case.
// protocols holds one entry per TD byte that names a protocol, repeats kept: TD1 81 and TD2 31
// give {1, 1}. T=15 adds no entry, and a complete ATR without TD1 counts as {0}.
struct AtrCase {
    const char *what;
    Bytes atr;
    std::vector<Field> fields;
    std::string historical;
    std::vector<int> protocols;
    bool tckPresent;
    bool tckCorrect;
    std::vector<std::string> problems;   // parts of each problem, in order
};

TEST(AtrDecoding, BreaksDownKnownAtrs)
{
    // The TCK values follow from the bytes: XOR over T0 up to and including TCK must be 0. For 3B
    // 80 80 1F C7 D8, 80 ^ 80 is 0 and 1F ^ C7 is D8, the check byte. Change a byte in a row and
    // its TCK must change too. The etu figures are Fi / Di: 372 / 4 is 93 and 512 / 32 is 16.
    const std::vector<AtrCase> cases = {
        {"the worked example, a T=1 card",
         cat({0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45}, cat(text("EMU-T1-01"), {0xD8})),
         {{"TS", 0x3B, "direct convention"},
          {"T0", 0xF9, "TA1 TB1 TC1 TD1 follow, 9 historical bytes"},
          {"TA1", 0x13, "FI 1, DI 3: Fi 372, Di 4, f max 5 MHz, 93 clocks per etu"},
          {"TB1", 0x00, "no programming voltage"},
          {"TC1", 0x00, "extra guard time N 0 etu"},
          {"TD1", 0x81, "protocol T=1, TD2 follow"},
          {"TD2", 0x31, "protocol T=1, TA3 TB3 follow"},
          {"TA3", 0xFE, "IFSC 254"},
          {"TB3", 0x45, "BWI 4, CWI 5"},
          {"TCK", 0xD8, "check byte, correct"}},
         "EMU-T1-01", {1, 1}, true, true, {}},
        {"a T=0 card without TA1 or TCK", {0x3B, 0x02, 0x14, 0x50},
         {{"TS", 0x3B, "direct"}, {"T0", 0x02, "no interface bytes follow, 2 historical bytes"}},
         "\x14P", {0}, false, false, {}},
        {"TA2, the specific mode", {0x3B, 0x92, 0x96, 0x91, 0x81, 0x31, 0xFE, 0x45, 0x41, 0x42, 0x9D},
         {{"TS", 0x3B, ""},
          {"T0", 0x92, "TA1 TD1 follow, 2 historical"},
          {"TA1", 0x96, "Fi 512, Di 32, f max 5 MHz, 16 clocks per etu"},
          {"TD1", 0x91, "protocol T=1, TA2 TD2 follow"},
          {"TA2", 0x81, "specific mode, T=1, cannot change to the negotiable mode, transmission parameters from TA1"},
          {"TD2", 0x31, "T=1"},
          {"TA3", 0xFE, "IFSC 254"},
          {"TB3", 0x45, "BWI 4, CWI 5"},
          {"TCK", 0x9D, "correct"}},
         "AB", {1, 1}, true, true, {}},
        {"a wrong TCK", cat({0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45}, cat(text("EMU-T1-01"), {0xD9})),
         {}, "EMU-T1-01", {1, 1}, true, false, {"wrong TCK D9, should be D8"}},
        {"global bytes of T=15, and a TCK that T=15 makes necessary", {0x3B, 0x80, 0x80, 0x1F, 0xC7, 0xD8},
         {{"TD1", 0x80, "protocol T=0, TD2 follow"},
          {"TD2", 0x1F, "T=15, global interface bytes, TA3 follow"},
          {"TA3", 0xC7, "clock stop, no preference; classes A (5 V), B (3 V), C (1.8 V)"},
          {"TCK", 0xD8, "correct"}},
         "", {0}, true, true, {}},
        {"a T=1 card whose TCK is missing", cat({0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45}, text("EMU-T1-01")),
         {}, "EMU-T1-01", {1, 1}, false, false, {"no TCK, though a protocol other than T=0 is named (it should be D8)"}},
        {"inverse convention, TC1 255, TC2 of T=0", {0x3F, 0xC0, 0xFF, 0x40, 0x0A},
         {{"TS", 0x3F, "inverse convention"},
          {"T0", 0xC0, "TC1 TD1 follow, 0 historical bytes"},
          {"TC1", 0xFF, "the minimum guard time"},
          {"TD1", 0x40, "protocol T=0, TC2 follow"},
          {"TC2", 0x0A, "waiting integer WI 10"}},
         "", {0}, false, false, {}},
        // Cut short, an ATR names no protocol its TD bytes do not: T=0 is not assumed.
        {"cut short in the interface bytes", {0x3B, 0xF9, 0x13}, {{"TA1", 0x13, "Fi 372"}}, "", {}, false, false,
         {"ends inside its interface bytes"}},
        {"cut short in the historical bytes", {0x3B, 0x05, 0x41, 0x42}, {}, "AB", {}, false, false,
         {"ends after 2 of its 5 historical bytes"}},
        {"cut short after TD1 named T=1", {0x3B, 0x81, 0x81}, {{"TD1", 0x81, "protocol T=1, TD2 follow"}}, "", {1},
         false, false, {"ends inside its interface bytes"}},
        {"T=15 in TD1, cut short: global bytes, no protocol", {0x3B, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF},
         {{"TD1", 0xFF, "T=15, global interface bytes, TA2 TB2 TC2 TD2 follow"}}, "", {}, false, false,
         {"ends inside its interface bytes"}},
        // T=0 alone: no TCK, so a byte after the historical bytes is extra.
        {"a byte after an ATR of T=0 alone", {0x3B, 0x00, 0x11},
         {{"TS", 0x3B, "direct"}, {"T0", 0x00, "no interface bytes follow, 0 historical bytes"}}, "", {0}, false, false,
         {"1 byte after the historical bytes (11), no TCK: an ATR that names T=0 alone has none"}},
        // Real cards, as the public lists of ATRs give them.
        {"a national identity card: T=0 and T=1, compact-TLV historical bytes",
         {0x3B, 0x8A, 0x80, 0x01, 0x80, 0x31, 0xF8, 0x73, 0xF7, 0x41, 0xE0, 0x82, 0x90, 0x00, 0x75},
         {{"TS", 0x3B, "direct"},
          {"T0", 0x8A, "TD1 follow, 10 historical bytes"},
          {"TD1", 0x80, "protocol T=0, TD2 follow"},
          {"TD2", 0x01, "protocol T=1, no interface bytes follow"},
          {"TCK", 0x75, "check byte, correct"}},
         std::string("\x80\x31\xF8\x73\xF7\x41\xE0\x82\x90\x00", 10), {0, 1}, true, true, {}},
        {"a security key: T=1 with proprietary historical bytes",
         cat({0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x15}, cat(text("Yubikey4"), {0xD4})),
         {{"TB3", 0x15, "BWI 1, CWI 5"}, {"TCK", 0xD4, "correct"}}, "Yubikey4", {1, 1}, true, true, {}},
    };
    for (const AtrCase &c : cases) {
        // An ASSERT below ends the whole test, not just this case, so the trace is what tells
        // which ATR stopped it.
        SCOPED_TRACE(c.what);
        const decode::AtrBreakdown d = decode::decodeAtr(c.atr);
        if (!c.fields.empty()) {
            // Every field checked here, in order; the breakdown may hold the
            // listed ones only where the case lists them all (they start at TS).
            size_t at = 0;
            // The index is not reset between wanted fields, so the list must follow the order of
            // the ATR. For the security key the search passes over everything before TB3, checks
            // it, then goes on from there to TCK. A field that turns up too early is not found
            // again.
            for (const Field &want : c.fields) {
                while (at < d.fields.size() && d.fields[at].name != want.name) ++at;
                // This has to be an ASSERT: the next lines index with the same value, which equals
                // the size when the name was not found.
                ASSERT_LT(at, d.fields.size()) << "no " << want.name;
                EXPECT_EQ(d.fields[at].value, want.value) << want.name;
                EXPECT_NE(d.fields[at].meaning.find(want.meaning), std::string::npos)
                    << want.name << ": " << d.fields[at].meaning;
            }
            // The name is a const char pointer, so it is wrapped in a std::string to compare
            // characters instead of addresses. With a full list the sizes must agree as well: 3B
            // 02 14 50 gives just TS and T0, since historical bytes are not counted as fields.
            if (std::string(c.fields.front().name) == "TS") {
                EXPECT_EQ(d.fields.size(), c.fields.size());
            }
        }
        // Built from iterators so that zero bytes survive. For the same reason the identity card's
        // expected string is given an explicit length of 10: it ends in 00, which would otherwise
        // be taken for the terminator and lost.
        EXPECT_EQ(std::string(d.historical.begin(), d.historical.end()), c.historical);
        EXPECT_EQ(d.protocols, c.protocols);
        // Two flags, because a TCK can be absent for good reason. A wrong one gives present but
        // not correct; a missing one gives false twice plus a problem; an ATR of T=0 alone gives
        // false twice and no problem.
        EXPECT_EQ(d.tckPresent, c.tckPresent);
        EXPECT_EQ(d.tckCorrect, c.tckCorrect);
        // The count must match exactly, so a problem the case does not list fails here, with the
        // first one found printed. It also keeps the loop below inside both vectors.
        ASSERT_EQ(d.problems.size(), c.problems.size()) << (d.problems.empty() ? "" : d.problems[0]);
        for (size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_NE(d.problems[i].find(c.problems[i]), std::string::npos) << d.problems[i];
        }
    }
}

// The historical bytes as ISO/IEC 7816-4 structures them: each item's bytes
// and a part of its meaning, in order.
TEST(AtrDecoding, HistoricalBytesByTheirCategoryAndDataObjects)
{
    // The bytes must match in full, including the leading tag byte of a data object; the meaning
    // is again only a part of the text.
    struct Item {
        Bytes bytes;
        const char *meaning;
    };
    struct Case {
        const char *what;
        Bytes historical;
        std::vector<Item> items;
    };
    // In a compact-TLV object the first byte holds the tag in its high half and the length in its
    // low half: 73 F7 41 E0 is tag 7 with 3 bytes, and 65 86 C0 promises 5 bytes but has 2, which
    // yields a note. Under category 00 the last three bytes are set aside as the status indicator
    // before the objects are read. Proprietary and reserved categories give one item with the
    // first byte alone, whatever follows it.
    const std::vector<Case> cases = {
        {"a national identity card (3B 8A 80 01 ...)",
         {0x80, 0x31, 0xF8, 0x73, 0xF7, 0x41, 0xE0, 0x82, 0x90, 0x00},
         {{{0x80}, "category indicator: compact-TLV data objects"},
          {{0x31, 0xF8},
           "card service data: application selection by full DF name and by partial DF name; BER-TLV data objects "
           "in EF.DIR; BER-TLV data objects in EF.ATR; EF.DIR and EF.ATR read by READ BINARY; a card with an MF"},
          {{0x73, 0xF7, 0x41, 0xE0},
           "card capabilities: DF selection by full DF name, by partial DF name, by path and by file identifier; "
           "short EF identifiers; record numbers; record identifiers; write functions: write OR; FF no first byte "
           "of a BER-TLV tag (padding); data unit 1 byte; command chaining; extended Lc and Le; extended length "
           "information in EF.ATR; no logical channels"},
          {{0x82, 0x90, 0x00}, "status indicator: SW 90 00"}}},
        {"a T=0 card of the 3B 6E family: pre-issuing data, life cycle and SW",
         {0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x0C, 0x01, 0x6E, 0x01, 0x83, 0x00, 0x90, 0x00},
         {{{0x80}, "compact-TLV"},
          {{0x31, 0x80}, "application selection by full DF name; EF.DIR and EF.ATR read by READ RECORD(S); a card with an MF"},
          {{0x66, 0xB0, 0x84, 0x0C, 0x01, 0x6E, 0x01}, "pre-issuing data B0 84 0C 01 6E 01"},
          {{0x83, 0x00, 0x90, 0x00}, "status indicator: life cycle 00: no information given; SW 90 00"}}},
        {"the same cut short (3B 6E 00 00 80 31 80 65 86 C0)", {0x80, 0x31, 0x80, 0x65, 0x86, 0xC0},
         {{{0x80}, "compact-TLV"}, {{0x31, 0x80}, "card service data"},
          {{0x65, 0x86, 0xC0}, "note: pre-issuing data of 5 bytes, 2 there: cut short"}}},
        {"category 00: the status indicator last, objects before it",
         {0x00, 0x12, 0x27, 0x6F, 0x43, 0x01, 0x02, 0x03, 0x05, 0x90, 0x00},
         {{{0x00}, "compact-TLV data objects, then the status indicator"},
          {{0x12, 0x27, 0x6F}, "country code and national data: country 276 (ISO 3166-1)"},
          {{0x43, 0x01, 0x02, 0x03}, "initial access data 01 02 03"},
          {{0x05, 0x90, 0x00}, "status indicator: life cycle 05: operational state, activated; SW 90 00"}}},
        {"category 10: a DIR data reference", {0x10, 0x8A}, {{{0x10}, "a DIR data reference follows"}, {{0x8A}, "DIR data reference 8A"}}},
        {"issuer, card issuer's data, capabilities of one byte, an AID",
         {0x80, 0x23, 0x12, 0x34, 0x5F, 0x52, 0x4B, 0x57, 0x71, 0x80, 0xF5, 0xA0, 0x00, 0x00, 0x00, 0x01},
         {{{0x80}, "compact-TLV"},
          {{0x23, 0x12, 0x34, 0x5F}, "issuer identification number 12345 (ISO/IEC 7812-1)"},
          {{0x52, 0x4B, 0x57}, "card issuer's data 4B 57"},
          {{0x71, 0x80}, "card capabilities: DF selection by full DF name"},
          {{0xF5, 0xA0, 0x00, 0x00, 0x00, 0x01}, "application identifier A0 00 00 00 01 (RID A0 00 00 00 01)"}}},
        {"logical channels and a data unit of 4 bytes", {0x80, 0x73, 0x00, 0x03, 0x9B},
         {{{0x80}, ""},
          {{0x73, 0x00, 0x03, 0x9B},
           "DF selection none; write functions: one-time write; FF no first byte of a BER-TLV tag (padding); data "
           "unit 4 bytes; command chaining; short Lc and Le only; logical channels assigned by the card and the "
           "interface device, at most 4"}}},
        {"proprietary bytes (a security key's name)", text("Yubikey4"), {{{'Y'}, "proprietary, the maker's own format"}}},
        {"a reserved category", {0x85, 0x01}, {{{0x85}, "reserved for future use"}}},
        {"category 00 too short for its status indicator", {0x00, 0x90}, {{{0x00}, ""}, {{0x90}, "note: too short"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<decode::HistoricalItem> items = decode::decodeHistorical(c.historical);
        // Stops before the loop when the counts differ, since the loop runs over the decoded items
        // and indexes the expected ones with the same number.
        ASSERT_EQ(items.size(), c.items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].bytes, c.items[i].bytes) << i;
            EXPECT_NE(items[i].meaning.find(c.items[i].meaning), std::string::npos) << items[i].meaning;
        }
    }
    // No historical bytes means no items at all, not an item for a category that is not there.
    EXPECT_TRUE(decode::decodeHistorical({}).empty());
}

TEST(AtrDecoding, FactorsOfTheTables)
{
    // The arguments are the two halves of TA1: 13 is FI 1 and DI 3. FI 0 and FI 1 share the factor
    // 372 and differ only in the highest clock, 4000 against 5000 kHz, so both tables are needed
    // to tell them apart.
    EXPECT_EQ(decode::clockRateFactor(1), 372);
    EXPECT_EQ(decode::clockMaxKHz(1), 5000);
    EXPECT_EQ(decode::clockRateFactor(0), 372);
    EXPECT_EQ(decode::clockMaxKHz(0), 4000);
    EXPECT_EQ(decode::clockRateFactor(13), 2048);
    EXPECT_EQ(decode::clockMaxKHz(10), 7500);
    // A reserved index is answered with 0, here and for the divisor below. Code that divides by
    // either result has to test for it first.
    EXPECT_EQ(decode::clockRateFactor(7), 0) << "reserved";
    EXPECT_EQ(decode::baudRateDivisor(8), 12);
    EXPECT_EQ(decode::baudRateDivisor(0), 0) << "reserved";
}

TEST(AtrDecoding, CardNamesFromAListFile)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/atr_list_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the decoder opens the file. The format under test: a pattern starts in the first column, the
    // lines indented with a tab below it are its names, and comment and empty lines give no entry.
    std::ofstream(path) << "# known cards\n"
                           "3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31 D8\n"
                           "\tEmulated T=1 card\n"
                           "\tsecond line of its names\n"
                           "\n"
                           "3B 02 14 ..\n"
                           "\tA T=0 card of any last byte\n"
                           "\n"
                           "3b 92 96 (90|91) 81 .*\n"
                           "\tA pattern with alternatives\n";
    const Bytes t1 = cat({0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45}, cat(text("EMU-T1-01"), {0xD8}));
    // Both indented lines come back as names, without their tabs. cardEntries below gives the same
    // lines as one entry, split into its name and the rest.
    EXPECT_EQ(decode::cardNames(t1, path), (std::vector<std::string>{"Emulated T=1 card", "second line of its names"}));
    const std::vector<decode::CardEntry> entries = decode::cardEntries(t1, path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Emulated T=1 card") << "an entry's first line names the card";
    EXPECT_EQ(entries[0].more, std::vector<std::string>{"second line of its names"});
    EXPECT_EQ(decode::cardNames({0x3B, 0x02, 0x14, 0x50}, path), std::vector<std::string>{"A T=0 card of any last byte"});
    // The list spells this pattern with a small 3b, so hex digits have to match whatever their
    // case. The fourth byte, 91, takes the second alternative and the tail is left to the
    // wildcard.
    EXPECT_EQ(decode::cardNames({0x3B, 0x92, 0x96, 0x91, 0x81, 0x31, 0xFE, 0x45, 0x41, 0x42, 0x9D}, path),
              std::vector<std::string>{"A pattern with alternatives"});
    // Three bytes against a pattern of four: agreeing with the start of a pattern is not enough.
    EXPECT_TRUE(decode::cardNames({0x3B, 0x02, 0x14}, path).empty()) << "a pattern matches the whole ATR";
    EXPECT_TRUE(decode::cardNames({0x3B, 0x00}, path).empty());
    // A list that cannot be opened gives no names rather than an error, so a trace still works on
    // a machine without one.
    EXPECT_TRUE(decode::cardNames(t1, std::string(path) + ".missing").empty());
    ::unlink(path);
}

// The list is data: the matcher's answers on the forms lists use, and on
// malformed ones (which match nothing rather than failing).
TEST(AtrPatterns, MatchTheWholeAtrAsTheListMeansIt)
{
    struct Case {
        const char *pattern;
        const char *atr;
        bool matches;
    };
    // Patterns run over the hex text, spaces included, so one byte is two characters and a
    // repeated byte must carry its space, as in ( 00)+. Anchors are accepted though the match
    // covers the whole text anyway. Unbalanced brackets, an empty alternative and a leading star
    // match nothing, and neither does a repeat count in braces: 00{2} does not match 0000.
    const Case cases[] = {
        {"3B 02 14 50", "3B 02 14 50", true},
        {"3B 02 14 ..", "3B 02 14 50", true},
        {"3B 02 14 ..", "3B 02 14", false},
        {"3B 02 .*", "3B 02 14 50", true},
        {"3B 92 96 (90|91) 81 .*", "3B 92 96 91 81 31", true},
        {"3B 92 96 (90|91) 81 .*", "3B 92 96 92 81 31", false},
        {"3B [0-9A-F][0-9] 14", "3B F9 14", true},
        {"3B [^F]9 14", "3B F9 14", false},
        {"3B( 00)+ FF", "3B 00 00 00 FF", true},
        {"3B( 00)+ FF", "3B FF", false},
        {"3B( 00)? FF", "3B FF", true},
        {"^3B FF$", "3B FF", true},
        {"3B\\.FF", "3B.FF", true},
        {"3B\\.FF", "3B FF", false},
        {"", "", true},
        {"3B (00", "3B 00", false},
        {"3B 00)", "3B 00", false},
        {"3B (|00)", "3B 00", false},
        {"3B [00", "3B 00", false},
        {"3B 00{2}", "3B 0000", false},
        {"*3B", "3B", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode::matchesPattern(c.pattern, c.atr), c.matches) << c.pattern << " on " << c.atr;
    }
}

// Patterns that make a backtracking matcher spin or recurse without end:
// each is answered at once, and the whole list in well under a second.
TEST(AtrPatterns, HostileListIsAnsweredFast)
{
    // The text of a 33-byte ATR, 3B and then 32 times 00, which makes 98 characters. The long run
    // of equal bytes gives nested repeats a great many ways to divide it.
    std::string atr;
    for (int i = 0; i < 33; ++i) {
        atr += i ? " 00" : "3B";
    }
    // 2000 groups around one byte. A matcher that calls itself once for each group would go that
    // deep into the stack.
    std::string deep;
    for (int i = 0; i < 2000; ++i) {
        deep += '(';
    }
    deep += "3B";
    for (int i = 0; i < 2000; ++i) {
        deep += ')';
    }
    // 1001 equal alternatives under a star. The X at the end, here and in the next two patterns,
    // occurs nowhere in an ATR, so a matcher that tries one way after another has to exhaust them
    // all before it can say no.
    std::string alternatives = "(";
    for (int i = 0; i < 1000; ++i) {
        alternatives += "3B|";
    }
    alternatives += "3B)*X";
    const std::string nested = "((((((((.*)*)*)*)*)*)*)*)*X";
    const std::string repeated = "(.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*)*X";
    const std::string hostile[] = {deep, alternatives, nested, repeated, std::string(200000, 'a')};

    char path[] = "/tmp/atr_hostile_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // The inner block closes the stream, so the whole list is on disk before cardNames reads
        // it.
        std::ofstream list(path);
        for (const std::string &h : hostile) {
            list << h << "\n\tnever named\n";
        }
        // The one entry that fits stands last, so finding it shows that the lookup went through
        // the costly entries and was not stopped by any of them.
        list << "3B( 00)*\n\tthe card after them\n";
    }
    // The same ATR as the text above, as bytes: 3B, then resize fills up to 33 with zeros. The two
    // must be kept alike, or the list lookup would be timed on another input than the direct
    // calls.
    Bytes card{0x3B};
    card.resize(33, 0x00);
    // The clock covers the direct calls and the list lookup, so the costly patterns are each met
    // twice within the limit. A steady clock is used because a change of the system time must not
    // alter the result.
    const auto start = std::chrono::steady_clock::now();
    for (const std::string &h : hostile) {
        // Only the first 40 characters go into the failure message; one of the patterns is 200000
        // characters long.
        EXPECT_FALSE(decode::matchesPattern(h, atr)) << h.substr(0, 40);
    }
    EXPECT_EQ(decode::cardNames(card, path), std::vector<std::string>{"the card after them"});
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 1000);
    ::unlink(path);
}

TEST(StatusWords, MeaningsOfIso7816)
{
    // These texts are compared whole, unlike the ATR meanings. The second byte is often a number:
    // 61 15 is 21 bytes, 63 C2 carries the counter in its low half, and 61 00 stands for 256 or
    // more, not for none.
    const std::vector<std::tuple<uint8_t, uint8_t, std::string>> rows = {
        {0x90, 0x00, "normal processing"},
        {0x61, 0x15, "21 response bytes still available"},
        {0x61, 0x00, "256 or more response bytes still available"},
        {0x6C, 0x10, "wrong Le: 16 bytes available"},
        {0x62, 0x82, "warning: end of file or record reached before reading Ne bytes"},
        {0x63, 0xC2, "warning: counter 2 (tries left)"},
        {0x67, 0x00, "wrong length"},
        {0x69, 0x82, "security status not satisfied"},
        {0x69, 0x86, "command not allowed (no current EF)"},
        {0x6A, 0x82, "file or application not found"},
        {0x6D, 0x00, "instruction code not supported or invalid"},
        {0x6E, 0x00, "class not supported"},
        {0x9F, 0x10, "16 response bytes available (9F xx, outside ISO/IEC 7816-4)"},
        {0x91, 0x00, "application-specific status"},
        {0x12, 0x34, "not a status word of ISO/IEC 7816-4"},
    };
    for (const auto &[sw1, sw2, meaning] : rows) {
        // The casts are needed for the message: a uint8_t would be printed as a character, not as
        // a number in hex.
        EXPECT_EQ(decode::statusWordMeaning(sw1, sw2), meaning) << std::hex << int(sw1) << " " << int(sw2);
    }
}

TEST(Apdus, TheFourCasesShortAndExtended)
{
    // The fifth byte decides the form. Two rows have seven bytes: with 02 there it is a short Lc
    // and two data bytes follow, with 00 there the last two bytes are an extended Le, 01 00, or
    // 256. A short Le of 00 also means 256. When the length does not fit the Lc, the text says so
    // and shows no data.
    const std::vector<std::pair<Bytes, std::string>> rows = {
        {{0x00, 0xA4, 0x02, 0x0C}, "SELECT, CLA 00 P1 02 P2 0C"},
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, "READ BINARY, CLA 00 P1 00 P2 00, Le 16"},
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, "READ BINARY, CLA 00 P1 00 P2 00, Le 256"},
        {{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01}, "SELECT, CLA 00 P1 02 P2 0C, Lc 2, data 01 01"},
        {{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x00, 0x00}, "SELECT, CLA 00 P1 04 P2 00, Lc 2, data A0 00, Le 256"},
        {{0x80, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00}, "INS 10, CLA 80 P1 00 P2 00, Le 256 (extended)"},
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0x55}, "UPDATE BINARY, CLA 00 P1 00 P2 00, Lc 1 (extended), data 55"},
        {{0x00, 0xA4, 0x04, 0x00, 0x05, 0x01}, "SELECT, CLA 00 P1 04 P2 00, 2 bytes after the header do not match Lc 5"},
        {{0x00, 0xA4}, "too short for an APDU (2 bytes)"},
    };
    for (const auto &[apdu, words] : rows) {
        EXPECT_EQ(decode::describeApdu(apdu), words);
    }
    // The last two bytes are taken as the status word and what stands before them is data, so a
    // single byte has no status word.
    EXPECT_EQ(decode::describeResponse({0x41, 0x42, 0x90, 0x00}), "2 data bytes, SW 90 00: normal processing");
    EXPECT_EQ(decode::describeResponse({0x90}), "no status word (1 bytes)");
}

TEST(LineDecoder, NamesBlocksCommandsRepliesAndMessagesAcrossChains)
{
    // One decoder for the whole test, as it remembers the open command, the chains and the last
    // blocks. The order of the calls is therefore part of the test, and calls whose result is
    // dropped still move that memory on. The second argument is true for blocks sent by the host.
    decode::LineDecoder d;
    auto frame = d.decode(block(NAD_TO_READER, S_RESYNCH_REQUEST), true);
    EXPECT_EQ(frame.summary, "host->reader S(RESYNCH req)");
    // The LRC is the XOR of the bytes before it: 12 ^ C0 ^ 00 is D2.
    EXPECT_EQ(frame.details.at(0), "NAD 12 (host to reader), PCB C0 (S-block: RESYNCH request), LEN 0, LRC D2 correct");

    frame = d.decode(block(NAD_TO_READER, I_NS0, {0xD0, 0xC0}), true);
    EXPECT_EQ(frame.summary, "host->reader I(0,0) D0 C0 identify") << "the words of the emulator's trace";
    EXPECT_NE(frame.details.at(0).find("PCB 00 (I-block, N(S) 0, last block of its message), LEN 2, LRC"),
              std::string::npos)
        << frame.details[0];
    EXPECT_EQ(frame.message, "reader command D0 C0 identify");

    const Bytes reply = block(NAD_FROM_READER, I_NS0, cat({0xA5, 0x5A, 0x00, 0x00}, text("K-273T emu")));
    frame = d.decode(reply, false);
    // A search backwards limited to position 0, used here as a test for how the text begins.
    EXPECT_EQ(frame.summary.rfind("reader->host I(0,0) A5 5A", 0), 0u) << frame.summary;
    EXPECT_EQ(frame.message, "reply to identify: status 00 00 success; identification \"K-273T emu\"");
    // The reply sent again (the host asked for it with an R-block) is still that reply.
    d.decode(block(NAD_TO_READER, R_NR0), true);
    // The command was already answered once, so the decoder must recognise the repeat and word it
    // from the same command. Taken for a new block, it would be a reply with no command.
    frame = d.decode(reply, false);
    EXPECT_EQ(frame.details.at(1), "sent again");
    EXPECT_EQ(frame.message, "reply to identify: status 00 00 success; identification \"K-273T emu\"");

    // A reply with no command before it, and a status of no success.
    frame = d.decode(block(NAD_FROM_READER, I_NS1, {0xA5, 0x5A, 0x00, 0xAD}), false);
    EXPECT_NE(frame.message.find("with no command before it"), std::string::npos) << frame.message;
    d.decode(block(NAD_TO_READER, I_NS1, {0xD0, 0xE6, 0x00, 0x32}), true);
    frame = d.decode(block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0xAD}), false);
    EXPECT_EQ(frame.message, "reply to power on: status 00 AD no card, or the card is not powered");

    // A chained APDU to the card; its first block sent twice (after an R-block).
    const Bytes first = block(NAD_CARD, I_MORE_NS0, {0x00, 0xD6, 0x00, 0x00, 0x04});
    frame = d.decode(first, true);
    EXPECT_EQ(frame.summary, "host->card I(0,1) 00 D6 00 00 04");
    EXPECT_NE(frame.details.at(0).find("chained: more blocks of the message follow"), std::string::npos);
    EXPECT_EQ(frame.details.at(1), "chain: 5 bytes of the message so far");
    EXPECT_EQ(frame.message, "");
    frame = d.decode(block(NAD_CARD, R_NR0), false);
    EXPECT_NE(frame.details.at(0).find("R-block, N(R) 0: send the block with N(S) 0"), std::string::npos)
        << frame.details[0];
    frame = d.decode(first, true);
    // Still 5 bytes, not 10: a block sent again must not be added to the chain twice, or the APDU
    // put together below would be wrong.
    EXPECT_EQ(frame.details.at(1), "sent again; chain: 5 bytes of the message so far");
    // N(R) 1 asks for the next block and so acknowledges the first. The 4 data bytes that follow
    // complete the APDU of 9 bytes.
    d.decode(block(NAD_CARD, R_NR1), false);
    frame = d.decode(block(NAD_CARD, I_NS1, {0x01, 0x02, 0x03, 0x04}), true);
    EXPECT_EQ(frame.message,
              "APDU 00 D6 00 00 04 01 02 03 04: UPDATE BINARY, CLA 00 P1 00 P2 00, Lc 4, data 01 02 03 04");
    frame = d.decode(block(NAD_CARD, I_NS0, {0x6A, 0x82}), false);
    EXPECT_EQ(frame.summary, "card->host I(0,0) 6A 82");
    EXPECT_EQ(frame.message, "response 0 data bytes, SW 6A 82: file or application not found");

    // A damaged block is shown with its fault and adds nothing to a message.
    Bytes bad = block(NAD_CARD, I_NS0, {0x90, 0x00});
    // The right LRC is 02 ^ 90, or 92; flipping all its bits gives 6D.
    bad.back() ^= 0xFF;
    frame = d.decode(bad, false);
    EXPECT_NE(frame.details.at(0).find("LRC 6D wrong, should be 92"), std::string::npos) << frame.details[0];
    EXPECT_EQ(frame.message, "");
    // LEN 5 calls for 5 + 4 = 9 bytes and only 4 are there, so the length is reported as the
    // fault.
    frame = d.decode({0x00, 0x00, 0x05, 0x90}, false);
    EXPECT_NE(frame.details.at(0).find("but 4 bytes arrived (a block of LEN 5 has 9)"), std::string::npos)
        << frame.details[0];
    EXPECT_EQ(d.decode({0x21}, false).details.at(0), "1 bytes, too short for a block");

    // S-blocks with their values.
    EXPECT_NE(d.decode(block(NAD_CARD, S_WTX_REQUEST, {0x02}), false)
                  .details.at(0)
                  .find("WTX request (waiting time multiplier 2)"),
              std::string::npos);
    EXPECT_NE(d.decode(block(NAD_CARD, S_IFS_REQUEST, {0xFE}), true).details.at(0).find("IFS request (IFS 254)"),
              std::string::npos);
}

// A peer that chains without end: the decoder keeps no more than the longest
// message, says so, and decodes the next message as usual.
TEST(LineDecoder, AFloodOfChainedBlocksIsCutAtTheLongestMessage)
{
    decode::LineDecoder d;
    const Bytes inf(254, 0x5A);
    // The limit is taken from the decoder, but the expected text further down spells it out as
    // 8200, so a change of the constant needs a change there too.
    const size_t most = decode::LineDecoder::kMostMessage;
    size_t sent = 0;
    for (int n = 0; n < 20000; ++n) {   // about 5 MB
        // The sequence bit alternates so that each block counts as new. With the same bit and the
        // same bytes, the blocks would look like one block sent again and the chain would not
        // grow.
        const auto frame = d.decode(block(NAD_CARD, n % 2 ? I_MORE_NS1 : I_MORE_NS0, inf), false);
        sent += inf.size();
        ASSERT_EQ(frame.details.size(), 2u);
        EXPECT_EQ(frame.details[1].rfind("chain: " + std::to_string(sent) + " bytes of the message so far", 0), 0u)
            << frame.details[1];
        // The remark must appear exactly when the limit is passed: 32 blocks are 8128 bytes and
        // still fit, 33 are 8382 and do not. The byte count in the text goes on rising after that,
        // although the bytes are no longer kept.
        EXPECT_EQ(frame.details[1].find("chain too long") != std::string::npos, sent > most) << frame.details[1];
        // Leaves the loop at the first failure, which would otherwise be repeated for thousands of
        // blocks.
        if (HasFailure()) {
            break;
        }
    }
    // The last block of the flood had N(S) 1, so this one goes on with 0. It ends the chain, and
    // its two bytes are part of the reported total.
    auto frame = d.decode(block(NAD_CARD, I_NS0, {0x90, 0x00}), false);
    EXPECT_EQ(frame.message, "chain too long: " + std::to_string(sent + 2) +
                                 " bytes, more than the 8200 a message can have; not decoded");
    frame = d.decode(block(NAD_CARD, I_NS1, {0x90, 0x00}), false);
    EXPECT_EQ(frame.message, "response 0 data bytes, SW 90 00: normal processing") << "the next message as usual";

    // A chain of exactly the longest message is still decoded.
    decode::LineDecoder exact;
    Bytes apdu{0x00, 0xD6, 0x00, 0x00, 0x00, 0x1F, 0xFB};   // extended Lc 8187: 8194 bytes
    // 7 bytes of header and length plus 8187 of data make 8194. The next resize keeps them and
    // adds six bytes of 22 to reach the limit of 8200.
    apdu.resize(8194, 0x11);
    apdu.resize(most, 0x22);
    // Cut into 32 blocks of 254 bytes and a last one of 72. The counter n supplies the alternating
    // sequence bit, and only the last block goes without the more bit.
    for (size_t at = 0, n = 0; at < apdu.size(); at += 254, ++n) {
        const size_t len = std::min<size_t>(254, apdu.size() - at);
        const bool last = at + len == apdu.size();
        frame = exact.decode(block(NAD_CARD, last ? (n % 2 ? I_NS1 : I_NS0) : (n % 2 ? I_MORE_NS1 : I_MORE_NS0),
                                   Bytes(apdu.begin() + static_cast<long>(at), apdu.begin() + static_cast<long>(at + len))),
                             true);
    }
    EXPECT_EQ(frame.message.find("chain too long"), std::string::npos) << frame.message;
    // Just the beginning is checked: what matters is that the bytes are read as an APDU at all and
    // not refused for their length.
    EXPECT_EQ(frame.message.rfind("APDU 00 D6", 0), 0u) << frame.message.substr(0, 80);
}

TEST(LineDecoder, ReaderCommandsAndTheirReplies)
{
    struct Row {
        Bytes command;
        Bytes reply;
        std::string commandWords;
        std::string replyWords;
    };
    // The reply itself does not say which command it answers, so the words after its status depend
    // on the command before it. In the PPS row the check byte is FF ^ 11 ^ 13 = FD. In the ATR 3B
    // 12 96 14 50 the historical byte 14 is not printable and is shown as a dot.
    const std::vector<Row> rows = {
        {{0xD0, 0x31}, {0xA5, 0x5A, 0x00, 0x00, 0xF8}, "reader command D0 31 sense",
         "reply to sense: status 00 00 success; state F8: a card is in the slot, T=1, not powered"},
        {{0xD0, 0x23, 0x00, 0xB0, 0x00, 0x00, 0x02}, {0xA5, 0x5A, 0x00, 0x00, 0x41, 0x42, 0x90, 0x00},
         "reader command D0 23 T=0 transfer, TPDU 00 B0 00 00 02: READ BINARY, CLA 00 P1 00 P2 00, Le 2",
         "reply to T=0 transfer: status 00 00 success; card: 41 42 90 00 (2 data bytes, SW 90 00: normal processing)"},
        {{0xD0, 0xE7, 0xFF, 0x11, 0x13, 0xFD}, {0xA5, 0x5A, 0x00, 0x00, 0xFF, 0x11, 0x13, 0xFD},
         "reader command D0 E7 PPS FF 11 13 FD: PPSS FF, PPS0 11 (T=1), PPS1 13 (Fi 372, Di 4), PCK correct",
         "reply to PPS: status 00 00 success; PPS response FF 11 13 FD: PPSS FF, PPS0 11 (T=1), PPS1 13 (Fi 372, Di 4), PCK correct"},
        {{0xD0, 0xE6, 0x00, 0x32}, {0xA5, 0x5A, 0x00, 0x00, 0x3B, 0x12, 0x96, 0x14, 0x50},
         "reader command D0 E6 power on, mode 00, 32",
         "reply to power on: status 00 00 success; ATR 3B 12 96 14 50: T=0, Fi 512 Di 32, historical \".P\""},
        // A garbled line: one byte of ATR, which names no protocol yet.
        {{0xD0, 0xE6, 0x00, 0x32}, {0xA5, 0x5A, 0x00, 0x00, 0x3B}, "reader command D0 E6 power on, mode 00, 32",
         "reply to power on: status 00 00 success; ATR 3B: T=0; the ATR ends after TS"},
        {{0xD0, 0xE1}, {0xA5, 0x5A, 0x00, 0xB0}, "reader command D0 E1 power off",
         "reply to power off: status 00 B0 busy powering down: ask again"},
        {{0xD0, 0x77}, {0xA5, 0x5A, 0x00, 0x6D}, "reader command D0 77 unknown command",
         "reply to unknown command: status 00 6D unknown command"},
        {{0xD0, 0x32}, {0xA5, 0x5A}, "reader command D0 32 closing", "reply too short for its status bytes (2 bytes)"},
    };
    for (const Row &row : rows) {
        // A new decoder for each row, so that no command or sequence bit is carried over; that is
        // why each row can use N(S) 0 both ways. The command has to be decoded before its reply.
        decode::LineDecoder d;
        EXPECT_EQ(d.decode(block(NAD_TO_READER, I_NS0, row.command), true).message, row.commandWords);
        EXPECT_EQ(d.decode(block(NAD_FROM_READER, I_NS0, row.reply), false).message, row.replyWords);
    }
}

}  // namespace
}  // namespace decodetest
