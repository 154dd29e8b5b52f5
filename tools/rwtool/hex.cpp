// SPDX-License-Identifier: BSD-3-Clause
#include "hex.h"

#include <cctype>

#include "decode/bytes.h"

namespace rwtool {

// One parser for every hex text of the tools.
std::optional<std::vector<uint8_t>> parseHex(const std::string &text, std::string *error)
{
    return decode::parseHex(text, error);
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
