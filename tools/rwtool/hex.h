// SPDX-License-Identifier: BSD-3-Clause
// Hex strings of APDUs, with or without spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rwtool {

// "00 A4 04 00" or "00a40400"; nullopt with a reason for anything else.
std::optional<std::vector<uint8_t>> parseHex(const std::string &text, std::string *error);
std::string toHex(const uint8_t *bytes, size_t length);
// Hex without spaces, for programs: "00A40400".
std::string toPlainHex(const uint8_t *bytes, size_t length);
// Text for a message: control bytes and bytes outside ASCII as \xNN.
std::string escaped(const std::string &text);

}  // namespace rwtool
