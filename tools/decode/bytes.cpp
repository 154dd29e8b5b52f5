// SPDX-License-Identifier: BSD-3-Clause
#include "decode/bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace decode {

namespace {

void appendHex(std::string &out, uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

std::string hexText(const uint8_t *bytes, size_t size, bool spaced, size_t max)
{
    std::string out;
    const size_t shown = max == 0 ? size : std::min(max, size);
    for (size_t i = 0; i < shown; ++i) {
        if (spaced && i > 0) {
            out += ' ';
        }
        appendHex(out, bytes[i]);
    }
    if (shown < size) {
        out += " ... (" + std::to_string(size) + " bytes)";
    }
    return out;
}

}  // namespace

std::string hex(const uint8_t *bytes, size_t size, size_t max) { return hexText(bytes, size, true, max); }

std::string hex(const Bytes &bytes, size_t max) { return hexText(bytes.data(), bytes.size(), true, max); }

std::string plainHex(const uint8_t *bytes, size_t size) { return hexText(bytes, size, false, 0); }

std::string plainHex(const Bytes &bytes) { return hexText(bytes.data(), bytes.size(), false, 0); }

std::string hexByte(uint8_t byte) { return hexText(&byte, 1, false, 0); }

std::string escaped(const std::string &text)
{
    std::string s;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            s += "\\x";
            appendHex(s, u);
        } else {
            s += c;
        }
    }
    return s;
}

namespace {

int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
            message += escaped(std::string(1, c));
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
