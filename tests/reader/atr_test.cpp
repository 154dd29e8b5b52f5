// SPDX-License-Identifier: BSD-3-Clause
// ATR interpretation: protocol, FI/DI, block sizes and waiting times.
#include "reader_fixture.h"

using namespace rdtest;
using sim::Bytes;
using sim::operator+;

namespace {

// The fields an interpretation writes; -1 where the case expects the value
// from before (the port starts from sentinels, see below).
struct AtrCase {
    const char *name;
    Bytes atr;
    // Both times are written on every interpretation in the table, also without a TB3. The
    // expected 855 and 1757 are then the values for CWI 13 and BWI 4.
    int32_t protocol, fi, di, readerIfs, cardIfsc, cwtMs, bwtMs;
};

constexpr int32_t KEPT = -1;
// Sentinels that no interpretation writes, so "unchanged" is visible.
constexpr int32_t SENTINEL_READER_IFS = 77;
constexpr int32_t SENTINEL_CARD_IFSC = 99;

// The buffer starts as zeros and takes at most its own size from the ATR, so short ATRs are
// padded. A zero where a TD is expected announces no further group, which is what ends the walk in
// the truncated case.
void interpret(const Bytes &atr)
{
    AtrBuffer buffer{};
    std::copy_n(atr.begin(), std::min(atr.size(), buffer.size()), buffer.begin());
    ATR_Interpret(1, buffer);
}

TEST(Atr, FieldsFromATableOfAtrs)
{
    // In the worked ATR, T0 F9 announces TA1 to TD1 and nine historical bytes. TD1 81 leads to TD2
    // 31, so FE is TA3 (IFSC 254) and 45 is TB3 (BWI 4, CWI 5: 1757 and 5 ms).
    const Bytes hist9 = sim::repeat(0x31, 9);
    // From group 3 on, the first TA and the first TB count. TB3 23 gives BWI 2 and CWI 3, so 448
    // and 2 ms, and the TB4 70 after it changes nothing. A TD2 naming protocol 2 or 15 keeps the
    // bytes after it from being used.
    const std::vector<AtrCase> cases = {
        {"worked example T=1", Bytes{0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45} + hist9 + Bytes{0x00},
         1, 1, 3, KEPT, 254, 5, 1757},
        {"no interface bytes", {0x3B, 0x00}, 0, 1, 1, 254, KEPT, 855, 1757},
        {"TA1 96", {0x3B, 0x10, 0x96}, 0, 9, 6, 254, KEPT, 855, 1757},
        {"TA1 01", {0x3B, 0x10, 0x01}, 0, 0, 1, 254, KEPT, 855, 1757},
        {"TB1 TC1 skipped", {0x3B, 0xE0, 0x55, 0x66, 0x01}, 1, 1, 1, KEPT, 32, 855, 1757},
        {"TB3 A5: BWI 10 falls back to 4", {0x3B, 0x80, 0x81, 0x21, 0xA5}, 1, 1, 1, KEPT, 32, 5, 1757},
        {"TB3 70", {0x3B, 0x80, 0x81, 0x21, 0x70}, 1, 1, 1, KEPT, 32, 2, 13975},
        {"TA3 00 is 32", {0x3B, 0x80, 0x81, 0x11, 0x00}, 1, 1, 1, KEPT, 32, 855, 1757},
        {"TA3 FF", {0x3B, 0x80, 0x81, 0x11, 0xFF}, 1, 1, 1, KEPT, 255, 855, 1757},
        {"TA2 is no IFSC", {0x3B, 0x80, 0x91, 0x80}, 1, 1, 1, KEPT, 32, 855, 1757},
        {"TB2 is not read, TB4 is", {0x3B, 0x80, 0xA1, 0x11, 0x81, 0x21, 0x58}, 1, 1, 1, KEPT, 32, 28, 3502},
        {"T=0 then T=1 group with TA3", {0x3B, 0x80, 0x80, 0x11, 0x80}, 0, 1, 1, 254, 128, 855, 1757},
        {"TD2 T=15 ends the walk", {0x3B, 0x80, 0x81, 0x1F, 0x80}, 1, 1, 1, KEPT, 32, 855, 1757},
        {"first TB of groups 3 and 4", {0x3B, 0x80, 0x81, 0xA1, 0x23, 0x21, 0x70}, 1, 1, 1, KEPT, 32, 2, 448},
        {"first TA of groups 3 and 4", {0x3B, 0x80, 0x81, 0x91, 0x40, 0x11, 0x50}, 1, 1, 1, KEPT, 0x40, 855, 1757},
        {"TD1 protocol 14", {0x3B, 0x80, 0x0E}, 14, 1, 1, KEPT, 32, 855, 1757},
        {"TD1 protocol 14, group 2 read", {0x3B, 0x80, 0x8E, 0x80, 0x11, 0x60}, 14, 1, 1, KEPT, 0x60, 855, 1757},
        {"group 3 needs T=0/1 in TD2", {0x3B, 0x80, 0x81, 0x82, 0x10, 0x40}, 1, 1, 1, KEPT, 32, 855, 1757},
        {"truncated: zero TD ends", {0x3B, 0x80, 0x81, 0x80}, 1, 1, 1, KEPT, 32, 855, 1757},
    };
    for (const AtrCase &c : cases) {
        // Port state outlives an interpretation, so without this a kept field could show the value
        // of the case before.
        sim::resetLibraryState();
        PortContext &p = PortTable[1];
        p.readerIfs = SENTINEL_READER_IFS;
        p.cardIfsc = SENTINEL_CARD_IFSC;
        // No case expects 7, so a protocol, FI or DI that was not written fails the comparison.
        p.protocol = p.fi = p.di = 7;
        interpret(c.atr);
        EXPECT_EQ(p.protocol, c.protocol) << c.name;
        EXPECT_EQ(p.fi, c.fi) << c.name;
        EXPECT_EQ(p.di, c.di) << c.name;
        EXPECT_EQ(p.readerIfs, c.readerIfs == KEPT ? SENTINEL_READER_IFS : c.readerIfs) << c.name;
        EXPECT_EQ(p.cardIfsc, c.cardIfsc == KEPT ? SENTINEL_CARD_IFSC : c.cardIfsc) << c.name;
        EXPECT_EQ(p.cwtMs, c.cwtMs) << c.name;
        EXPECT_EQ(p.bwtMs, c.bwtMs) << c.name;
    }
}

TEST(Atr, CharacterWaitingTimeTable)
{
    // The values fit (11 + 2^CWI) bit times at 9600 per second, rounded up to milliseconds: CWI 5
    // gives 43 / 9.6 = 4.48, so 5.
    const int32_t expected[16] = {2, 2, 2, 2, 3, 5, 8, 15, 28, 55, 108, 215, 428, 855, 1708, 3415};
    for (int32_t cwi = 0; cwi < 16; ++cwi) {
        EXPECT_EQ(ATR_CwtMs(cwi), expected[cwi]) << "CWI " << cwi;
        // The same through a TB3 with BWI 0.
        sim::resetLibraryState();
        // TB3 holds BWI in its high nibble and CWI in its low one, so the plain index leaves BWI
        // at 0, hence the constant 121 ms below.
        interpret({0x3B, 0x80, 0x81, 0x21, static_cast<uint8_t>(cwi)});
        EXPECT_EQ(PortTable[1].cwtMs, expected[cwi]) << "TB3 CWI " << cwi;
        EXPECT_EQ(PortTable[1].bwtMs, 121) << "TB3 CWI " << cwi;
    }
}

TEST(Atr, BlockWaitingTimeTableAtTheDefaultClock)
{
    // The values fit 2^BWI * 360 / 3.3 + 11, rounded up: BWI 4 gives 1745.45 + 11 = 1756.45, so
    // 1757.
    const int32_t expected[10] = {121, 230, 448, 884, 1757, 3502, 6993, 13975, 27939, 55866};
    for (int32_t bwi = 0; bwi < 10; ++bwi) {
        EXPECT_EQ(ATR_BwtMs(bwi, 3.3f), expected[bwi]) << "BWI " << bwi;
        sim::resetLibraryState();
        // The low nibble stays at CWI 13 while BWI moves: BWI 4 makes TB3 4D. The character time
        // must therefore stay at 855.
        interpret({0x3B, 0x80, 0x81, 0x21, static_cast<uint8_t>(bwi << 4 | 13)});
        EXPECT_EQ(PortTable[1].bwtMs, expected[bwi]) << "TB3 BWI " << bwi;
        EXPECT_EQ(PortTable[1].cwtMs, 855) << "TB3 BWI " << bwi;
    }
    // BWI 10 to 15 fall back to 4.
    for (int32_t bwi = 10; bwi < 16; ++bwi) {
        sim::resetLibraryState();
        interpret({0x3B, 0x80, 0x81, 0x21, static_cast<uint8_t>(bwi << 4 | 13)});
        EXPECT_EQ(PortTable[1].bwtMs, 1757) << "TB3 BWI " << bwi;
    }
}

TEST(Atr, CardIfscOfAT0CardKeepsThePreviousCardsValue)
{
    sim::resetLibraryState();
    interpret({0x3B, 0x80, 0x81, 0x11, 0x80});
    EXPECT_EQ(PortTable[1].cardIfsc, 0x80);
    // There is no reset before this second ATR: the T=0 interpretation sets the protocol but
    // leaves cardIfsc at the 128 taken from the first card's TA3.
    interpret({0x3B, 0x00});
    EXPECT_EQ(PortTable[1].cardIfsc, 0x80);
    EXPECT_EQ(PortTable[1].protocol, 0);
}

TEST(Atr, AWalkThatReachesTheEndOfTheBufferStopsThere)
{
    // Every group announces all four bytes and one more group of T=1: the
    // walk runs into the end of the buffer. The buffer is a heap block of
    // exactly its size, so a read past it is seen by the address sanitizer.
    for (uint8_t fill : {0xF1, 0xF0, 0x91, 0xB1}) {
        sim::resetLibraryState();
        std::vector<uint8_t> heap(ATR_BUFFER_SIZE, fill);
        // T0 80 announces TD1 alone, so the first fill byte is read as TD1 and its low nibble
        // becomes the protocol.
        heap[0] = 0x3B;
        heap[1] = 0x80;
        // A span does not copy, so the walk reads the heap block itself.
        ATR_Interpret(1, std::span<const uint8_t, ATR_BUFFER_SIZE>(heap.data(), ATR_BUFFER_SIZE));
        const PortContext &p = PortTable[1];
        EXPECT_EQ(p.protocol, fill & 0x0F) << int(fill);
        // With bit 0x10 set in each TD, group 3 has a TA, and that byte is the fill too: 0x91
        // gives an IFSC of 145.
        if (fill & 0x10) {
            EXPECT_EQ(p.cardIfsc, fill) << int(fill);
        }
    }
}

}  // namespace
