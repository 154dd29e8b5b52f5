// SPDX-License-Identifier: BSD-3-Clause
#include "decode/bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace decode {

std::string hexByte(uint8_t byte)
{
    char two[3];
    std::snprintf(two, sizeof two, "%02X", byte);
    return two;
}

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

namespace {

int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A character for a message: control bytes and bytes outside ASCII as \xNN.
std::string shown(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
        return std::string(1, c);
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", u);
    return text;
}

}  // namespace

std::optional<Bytes> parseHex(const std::string &text, std::string *error)
{
    Bytes bytes;
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':') {
            if (high >= 0) {
                *error = "a byte needs two hex digits (position " + std::to_string(i) + ")";
                return std::nullopt;
            }
            continue;
        }
        const int v = nibble(c);
        if (v < 0) {
            // Appended piece by piece: GCC 12's -Wrestrict misreads "literal" + temporary in Release.
            std::string message = "'";
            message += shown(c);
            message += "' is not a hex digit (position ";
            message += std::to_string(i + 1);
            message += ")";
            *error = message;
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        *error = "odd number of hex digits";
        return std::nullopt;
    }
    if (bytes.empty()) {
        *error = "no bytes";
        return std::nullopt;
    }
    return bytes;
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
