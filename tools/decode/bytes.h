// SPDX-License-Identifier: BSD-3-Clause
// Bytes as the tools show and build them: hex text, the LRC of a block and a
// whole T=1 block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace decode {

using Bytes = std::vector<uint8_t>;

// The one hex formatter of the tools, two upper-case digits a byte.
// "00 A4 04 00", for people; with max > 0 at most max bytes, then the count.
std::string hex(const uint8_t *bytes, size_t size, size_t max = 0);
std::string hex(const Bytes &bytes, size_t max = 0);
// "00A40400", for programs (JSON, captures).
std::string plainHex(const uint8_t *bytes, size_t size);
std::string plainHex(const Bytes &bytes);
// "A4": one byte.
std::string hexByte(uint8_t byte);
// Text for a message: control bytes and bytes outside ASCII as \xNN.
std::string escaped(const std::string &text);
// XOR of the first count bytes.
uint8_t lrc(const Bytes &bytes, size_t count);
// Hex text as bytes: two digits a byte, bytes apart or together ("00 A4 04
// 00", "00a40400", "00:A4"); nullopt with the reason in *error for anything
// else, an empty text included.
std::optional<Bytes> parseHex(const std::string &text, std::string *error);
// NAD PCB LEN INF LRC.
Bytes makeBlock(uint8_t nad, uint8_t pcb, const Bytes &inf = {});

}  // namespace decode
