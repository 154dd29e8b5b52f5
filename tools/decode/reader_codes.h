// SPDX-License-Identifier: BSD-3-Clause
// The reader's own words: the statuses of its replies, as both the reader
// model and the decoder of a line use them.
#pragma once

#include <cstdint>

namespace decode {
// Inline, so that a user of the reader model can take just these names.
inline namespace status_names {

// Reply status bytes that the reader uses. The first status byte is 0x00
// throughout; the library decides on the second.
inline constexpr uint8_t kStatusOk = 0x00;
inline constexpr uint8_t kStatusNoCard = 0xAD;         // no card, or card not powered
inline constexpr uint8_t kStatusWrongProtocol = 0xAB;  // D0 23 while a T=1 card is active
inline constexpr uint8_t kStatusRefused = 0xA8;        // D0 23 with a malformed TPDU, bad D0 E4
inline constexpr uint8_t kStatusBusy = 0xB0;           // D0 E1 while powering down
inline constexpr uint8_t kStatusPoweredDown = 0xAA;    // D0 E1 after busy replies
inline constexpr uint8_t kStatusPpsFailed = 0xE8;      // D0 E7 invalid
inline constexpr uint8_t kStatusBadLength = 0x67;      // wrong number of parameter bytes
inline constexpr uint8_t kStatusUnknownCommand = 0x6D; // D0 xx with an unknown code
inline constexpr uint8_t kStatusBadClass = 0x6E;       // INF that does not start with 0xD0

}  // namespace status_names
}  // namespace decode
