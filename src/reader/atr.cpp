// SPDX-License-Identifier: BSD-3-Clause
#include "reader/reader.h"

namespace {

struct AtrWalk {
    std::span<const uint8_t, ATR_BUFFER_SIZE> atr;
    size_t position;
    // Moves to the next byte; false when the buffer has none.
    bool next()
    {
        ++position;
        return position < atr.size();
    }
    uint8_t byte() const { return atr[position]; }
};

// Groups 2 and later, from the TD byte at walk.position that announces group 2.
// Only the first TA and the first TB of group 3 or later count.
void walkGroups(PortContext &p, AtrWalk &walk, int32_t &cwi, int32_t &bwi)
{
    bool taTaken = false;
    bool tbTaken = false;
    for (int group = 2;; ++group) {
        const uint8_t y = walk.byte();
        if (y & 0x10) {
            if (!walk.next()) {
                return;
            }
            if (!taTaken && group > 2) {
                p.cardIfsc = walk.byte() != 0 ? walk.byte() : ATR_CARD_IFSC_DEFAULT;
                taTaken = true;
            }
        }
        if (y & 0x20) {
            if (!walk.next()) {
                return;
            }
            if (!tbTaken && group > 2) {
                bwi = walk.byte() >> 4;
                if (bwi >= 10) {
                    bwi = ATR_BWI_DEFAULT;
                }
                cwi = walk.byte() & 0x0F;
                tbTaken = true;
            }
        }
        if ((y & 0x40) && !walk.next()) {
            return;
        }
        if (!(y & 0x80) || !walk.next()) {
            return;
        }
        // Global bytes of T=15 and the bytes of other protocols are not ours.
        if ((walk.byte() & 0x0F) > 1) {
            return;
        }
    }
}

}  // namespace

int32_t ATR_CwtMs(int32_t cwi)
{
    // 11 + 2^CWI etu at 9.6 etu per millisecond, truncated, plus 1.
    const double product = static_cast<double>((1 << cwi) + 11) * -0.10416666666666667;
    return 1 - static_cast<int32_t>(product);
}

int32_t ATR_BwtMs(int32_t bwi, float clockMHz)
{
    const int32_t cycles = (1 << bwi) * 360;
    return 1 + static_cast<int32_t>(static_cast<double>(cycles) / static_cast<double>(clockMHz) +
                                    static_cast<double>(11.0f));
}

void ATR_Interpret(int32_t port, std::span<const uint8_t, ATR_BUFFER_SIZE> atr)
{
    if (!PORT_IsValid(port)) {
        return;
    }
    PortContext &p = PortTable[static_cast<size_t>(port)];
    p.protocol = 0;
    p.di = 1;
    p.fi = 1;
    int32_t cwi = ATR_CWI_DEFAULT;
    int32_t bwi = ATR_BWI_DEFAULT;

    const uint8_t t0 = atr[1];
    AtrWalk walk{atr, 1};
    if (t0 & 0x10) {
        walk.position = 2;
        p.di = walk.byte() & 0x0F;
        p.fi = walk.byte() >> 4;
    }
    if (t0 & 0x20) {
        ++walk.position;
    }
    if (t0 & 0x40) {
        ++walk.position;
    }
    if (!(t0 & 0x80)) {
        p.readerIfs = ATR_READER_IFS;
    } else {
        ++walk.position;
        p.protocol = walk.byte() & 0x0F;
        if (p.protocol == 0) {
            p.readerIfs = ATR_READER_IFS;
        } else {
            p.cardIfsc = ATR_CARD_IFSC_DEFAULT;
        }
        walkGroups(p, walk, cwi, bwi);
    }
    p.cwtMs = ATR_CwtMs(cwi);
    p.bwtMs = ATR_BwtMs(bwi, p.clockMHz);
}
