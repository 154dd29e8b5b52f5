// SPDX-License-Identifier: BSD-3-Clause
// What the card's bytes say, in words: the Answer-to-Reset byte by byte,
// command APDUs and status words. Shared by the line decoder and rwtool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace decode {

using Bytes = std::vector<uint8_t>;

// The meaning of a status word, e.g. "normal processing" for 90 00 or
// "21 response bytes still available" for 61 15.
std::string statusWordMeaning(uint8_t sw1, uint8_t sw2);

// The name of an instruction byte ("SELECT", "READ BINARY"), or "" when the
// byte names no interindustry command.
const char *instructionName(uint8_t ins);

// One command APDU in words: "SELECT, P1 04 P2 00, Lc 7, data A0 00 ..., Le 256".
std::string describeApdu(const Bytes &apdu);

// A response APDU: "16 data bytes, SW 90 00: normal processing".
std::string describeResponse(const Bytes &response);

// Transmission factors: Fi and the maximum clock in kHz for an FI index, Di
// for a DI index; 0 where the index is reserved.
int clockRateFactor(int fi);
int clockMaxKHz(int fi);
int baudRateDivisor(int di);

// One byte of an ATR with its name and meaning.
struct AtrField {
    std::string name;      // "TS", "T0", "TA1", ..., "TCK"
    size_t offset = 0;
    uint8_t value = 0;
    std::string meaning;
};

struct AtrBreakdown {
    std::vector<AtrField> fields;   // every interface byte, in order; TCK last when present
    Bytes historical;
    std::vector<int> protocols;     // as the TD bytes name them, T=15 (global bytes) left out; T=0
                                    // when none, unless the ATR is cut short
    bool cutShort = false;          // the ATR ends before T0 and the TD bytes say it does
    int fi = 1, di = 1;             // the indices of TA1 (1, 1 without it)
    bool hasTa1 = false;
    bool tckPresent = false;        // the ATR carries a check byte
    bool tckRequired = false;       // a protocol other than T=0 is named, so it must
    bool tckCorrect = false;
    uint8_t tckExpected = 0;
    std::vector<std::string> problems;  // truncated, extra bytes, missing or wrong TCK
};

AtrBreakdown decodeAtr(const Bytes &atr);

// Historical bytes as text: printable ASCII as is, every other byte as '.'.
std::string printable(const Bytes &bytes);

// The card's names from a list of known ATRs in the format of the system's
// list (an ATR pattern a line, with '.' for any hex digit, then the names on
// lines that start with a tab). Empty when the file is missing or holds no match.
std::vector<std::string> cardNames(const Bytes &atr, const std::string &listFile);

// The same, one entry a matching pattern: its first line names the card, the
// others say more (versions, a web address).
struct CardEntry {
    std::string name;
    std::vector<std::string> more;
};
std::vector<CardEntry> cardEntries(const Bytes &atr, const std::string &listFile);

}  // namespace decode
