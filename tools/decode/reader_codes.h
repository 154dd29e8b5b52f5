// SPDX-License-Identifier: BSD-3-Clause
// The reader's own words: its addresses, its commands and the statuses of
// its replies, one table that both the reader model and the decoder of a
// line use.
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

// Node addresses: host (2) to reader (1), reader to host, and the card's.
inline constexpr uint8_t kNadToReader = 0x12;
inline constexpr uint8_t kNadFromReader = 0x21;
inline constexpr uint8_t kNadCard = 0x00;

// A reader command is D0 (its class) and a code, then its parameters.
inline constexpr uint8_t kReaderClass = 0xD0;

enum ReaderCommandCode : uint8_t {
    kCmdT0Transfer = 0x23,
    kCmdStartUpA = 0x30,
    kCmdSense = 0x31,
    kCmdClosing = 0x32,
    kCmdEject = 0x39,
    kCmdStartUpB = 0x41,
    kCmdIdentify = 0xC0,
    kCmdPowerOff = 0xE1,
    kCmdStartUpParameters = 0xE4,
    kCmdPowerOn = 0xE6,
    kCmdPps = 0xE7,
};

struct ReaderCommand {
    uint8_t code;
    const char *name;
};

inline constexpr ReaderCommand kReaderCommands[] = {
    {kCmdT0Transfer, "T=0 transfer"},
    {kCmdStartUpA, "start-up A"},
    {kCmdSense, "sense"},
    {kCmdClosing, "closing"},
    {kCmdEject, "eject"},
    {kCmdStartUpB, "start-up B"},
    {kCmdIdentify, "identify"},
    {kCmdPowerOff, "power off"},
    {kCmdStartUpParameters, "start-up parameters"},
    {kCmdPowerOn, "power on"},
    {kCmdPps, "PPS"},
};

}  // namespace decode
