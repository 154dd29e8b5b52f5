// SPDX-License-Identifier: BSD-3-Clause
#include "decode/bytes.h"

#include <algorithm>
#include <cstdio>

namespace decode {

std::string hex(const Bytes &bytes, size_t max)
{
    std::string out;
    const size_t shown = max == 0 ? bytes.size() : std::min(max, bytes.size());
    for (size_t i = 0; i < shown; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", i ? " " : "", bytes[i]);
        out += two;
    }
    if (shown < bytes.size()) {
        out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return out;
}

uint8_t lrc(const Bytes &bytes, size_t count)
{
    uint8_t x = 0;
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        x ^= bytes[i];
    }
    return x;
}

Bytes makeBlock(uint8_t nad, uint8_t pcb, const Bytes &inf)
{
    // Sized once and filled (see tlv() in card_app.cpp for why).
    Bytes b(3 + inf.size() + 1);
    b[0] = nad;
    b[1] = pcb;
    b[2] = static_cast<uint8_t>(inf.size());
    std::copy(inf.begin(), inf.end(), b.begin() + 3);
    b.back() = lrc(b, b.size() - 1);
    return b;
}

}  // namespace decode
