// SPDX-License-Identifier: BSD-3-Clause
#include "hex.h"

#include <cctype>

namespace rwtool {
namespace {

// Converts between bytes and hex text for command arguments, scripts and output. parseHex walks
// its input once, pairing digits through nibble, and gives either all the bytes or a reason, never
// a partial result. toPlainHex builds on toHex, and escaped makes text printable, including the
// character that parseHex complains about.
int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> parseHex(const std::string &text, std::string *error)
{
    std::vector<uint8_t> bytes;
    // Holds the first digit of an unfinished byte, or -1 between bytes.
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':') {
            // Separators may stand between bytes but not inside one: "00 A4" passes, "0 0" is
            // refused.
            if (high >= 0) {
                *error = "a byte needs two hex digits (position " + std::to_string(i) + ")";
                return std::nullopt;
            }
            continue;
        }
        const int v = nibble(c);
        if (v < 0) {
            std::string why = "'";
            why += escaped(std::string(1, c));
            why += "' is not a hex digit (position ";
            why += std::to_string(i + 1);
            *error = why + ")";
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            // The first digit is the upper half: 'A' then '4' gives 10 << 4 | 4, which is 0xA4.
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

std::string toHex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0x0F];
    }
    return s;
}

std::string toPlainHex(const uint8_t *bytes, size_t length)
{
    std::string s = toHex(bytes, length);
    std::erase(s, ' ');
    return s;
}

std::string escaped(const std::string &text)
{
    std::string s;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The unsigned copy matters, as a signed char above 0x7F would be negative. A newline
        // becomes \x0A.
        if (u < 0x20 || u >= 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            s += "\\x";
            s += digits[u >> 4];
            s += digits[u & 15];
        } else {
            s += c;
        }
    }
    return s;
}

}  // namespace rwtool
