// SPDX-License-Identifier: BSD-3-Clause
#include "decode/card_decode.h"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "decode/bytes.h"
#include "decode/pattern.h"

namespace decode {

namespace {

std::string hexBytes(const Bytes &b, size_t from, size_t to)
{
    to = std::min(to, b.size());
    return from < to ? hex(b.data() + from, to - from) : std::string();
}

struct Word {
    uint8_t sw1;
    uint8_t sw2;
    const char *text;
};

// Status words of ISO/IEC 7816-4 that carry a meaning of their own.
constexpr Word kWords[] = {
    {0x62, 0x00, "warning: no information given (memory unchanged)"},
    {0x62, 0x81, "warning: part of the returned data may be corrupted"},
    {0x62, 0x82, "warning: end of file or record reached before reading Ne bytes"},
    {0x62, 0x83, "warning: selected file deactivated"},
    {0x62, 0x84, "warning: file control information not formatted"},
    {0x62, 0x85, "warning: selected file in termination state"},
    {0x62, 0x86, "warning: no input data available from a sensor"},
    {0x63, 0x00, "warning: no information given (memory changed)"},
    {0x63, 0x81, "warning: file filled up by the last write"},
    {0x64, 0x00, "execution error: memory unchanged"},
    {0x64, 0x01, "execution error: immediate response required by the card"},
    {0x65, 0x00, "execution error: memory changed"},
    {0x65, 0x81, "execution error: memory failure"},
    {0x66, 0x00, "security-related issue"},
    {0x67, 0x00, "wrong length"},
    {0x68, 0x00, "function in CLA not supported"},
    {0x68, 0x81, "logical channel not supported"},
    {0x68, 0x82, "secure messaging not supported"},
    {0x68, 0x83, "last command of the chain expected"},
    {0x68, 0x84, "command chaining not supported"},
    {0x69, 0x00, "command not allowed"},
    {0x69, 0x81, "command incompatible with file structure"},
    {0x69, 0x82, "security status not satisfied"},
    {0x69, 0x83, "authentication method blocked"},
    {0x69, 0x84, "reference data not usable"},
    {0x69, 0x85, "conditions of use not satisfied"},
    {0x69, 0x86, "command not allowed (no current EF)"},
    {0x69, 0x87, "expected secure messaging data objects missing"},
    {0x69, 0x88, "incorrect secure messaging data objects"},
    {0x6A, 0x00, "wrong parameters P1-P2"},
    {0x6A, 0x80, "incorrect parameters in the command data field"},
    {0x6A, 0x81, "function not supported"},
    {0x6A, 0x82, "file or application not found"},
    {0x6A, 0x83, "record not found"},
    {0x6A, 0x84, "not enough memory space in the file"},
    {0x6A, 0x85, "Nc inconsistent with TLV structure"},
    {0x6A, 0x86, "incorrect parameters P1-P2"},
    {0x6A, 0x87, "Nc inconsistent with parameters P1-P2"},
    {0x6A, 0x88, "referenced data or reference data not found"},
    {0x6A, 0x89, "file already exists"},
    {0x6A, 0x8A, "DF name already exists"},
    {0x6B, 0x00, "wrong parameters P1-P2"},
    {0x6D, 0x00, "instruction code not supported or invalid"},
    {0x6E, 0x00, "class not supported"},
    {0x6F, 0x00, "no precise diagnosis"},
};

struct Instruction {
    uint8_t ins;
    const char *name;
};

constexpr Instruction kInstructions[] = {
    {0x04, "DEACTIVATE FILE"},  {0x0E, "ERASE BINARY"},       {0x20, "VERIFY"},
    {0x22, "MANAGE SECURITY ENVIRONMENT"}, {0x24, "CHANGE REFERENCE DATA"},
    {0x2A, "PERFORM SECURITY OPERATION"}, {0x2C, "RESET RETRY COUNTER"},
    {0x44, "ACTIVATE FILE"},    {0x70, "MANAGE CHANNEL"},      {0x82, "EXTERNAL AUTHENTICATE"},
    {0x84, "GET CHALLENGE"},    {0x86, "GENERAL AUTHENTICATE"}, {0x87, "GENERAL AUTHENTICATE"},
    {0x88, "INTERNAL AUTHENTICATE"}, {0xA0, "SEARCH BINARY"},  {0xA2, "SEARCH RECORD"},
    {0xA4, "SELECT"},           {0xB0, "READ BINARY"},         {0xB1, "READ BINARY"},
    {0xB2, "READ RECORD"},      {0xB3, "READ RECORD"},         {0xC0, "GET RESPONSE"},
    {0xC2, "ENVELOPE"},         {0xCA, "GET DATA"},            {0xCB, "GET DATA"},
    {0xD0, "WRITE BINARY"},     {0xD2, "WRITE RECORD"},        {0xD6, "UPDATE BINARY"},
    {0xDA, "PUT DATA"},         {0xDB, "PUT DATA"},            {0xDC, "UPDATE RECORD"},
    {0xE0, "CREATE FILE"},      {0xE2, "APPEND RECORD"},       {0xE4, "DELETE FILE"},
};

}  // namespace

std::string statusWordMeaning(uint8_t sw1, uint8_t sw2)
{
    if (sw1 == 0x90 && sw2 == 0x00) {
        return "normal processing";
    }
    for (const Word &w : kWords) {
        if (w.sw1 == sw1 && w.sw2 == sw2) {
            return w.text;
        }
    }
    const std::string n = std::to_string(sw2);
    switch (sw1) {
    case 0x61:
        return sw2 == 0 ? "256 or more response bytes still available"
                        : n + " response bytes still available";
    case 0x6C: return "wrong Le: " + n + " bytes available";
    case 0x9F: return n + " response bytes available (9F xx, outside ISO/IEC 7816-4)";
    case 0x63:
        if ((sw2 & 0xF0) == 0xC0) {
            return "warning: counter " + std::to_string(sw2 & 0x0F) + " (tries left)";
        }
        return "warning (memory changed)";
    case 0x62:
        if (sw2 >= 0x02 && sw2 <= 0x80) {
            return "warning: query of the card, " + n + " bytes to fetch";
        }
        return "warning (memory unchanged)";
    case 0x64: return "execution error (memory unchanged)";
    case 0x65: return "execution error (memory changed)";
    case 0x66: return "security-related issue";
    case 0x67: return "wrong length";
    case 0x68: return "function in CLA not supported";
    case 0x69: return "command not allowed";
    case 0x6A: return "wrong parameters P1-P2";
    default: break;
    }
    if ((sw1 & 0xF0) == 0x90) {
        return "application-specific status";
    }
    return "not a status word of ISO/IEC 7816-4";
}

const char *instructionName(uint8_t ins)
{
    for (const Instruction &i : kInstructions) {
        if (i.ins == ins) {
            return i.name;
        }
    }
    return "";
}

std::string describeApdu(const Bytes &a)
{
    if (a.size() < 4) {
        return "too short for an APDU (" + std::to_string(a.size()) + " bytes)";
    }
    std::string name = instructionName(a[1]);
    std::string s = name.empty() ? "INS " + hexByte(a[1]) : name;
    s += ", CLA " + hexByte(a[0]) + " P1 " + hexByte(a[2]) + " P2 " + hexByte(a[3]);
    const size_t body = a.size() - 4;
    if (body == 0) {
        return s;   // case 1
    }
    auto le = [](size_t v, size_t zero) { return std::to_string(v == 0 ? zero : v); };
    if (a[4] != 0 || body == 1) {
        // Short form: Lc and data, and perhaps Le; or Le alone.
        const size_t lc = a[4];
        if (body == 1) {
            return s + ", Le " + le(lc, 256);
        }
        if (body == 1 + lc) {
            return s + ", Lc " + std::to_string(lc) + ", data " + hexBytes(a, 5, 5 + lc);
        }
        if (body == 2 + lc) {
            return s + ", Lc " + std::to_string(lc) + ", data " + hexBytes(a, 5, 5 + lc) + ", Le " +
                   le(a.back(), 256);
        }
        return s + ", " + std::to_string(body) + " bytes after the header do not match Lc " + std::to_string(lc);
    }
    // Extended form: 00 then two length bytes.
    if (body == 3) {
        return s + ", Le " + le(static_cast<size_t>(a[5] << 8 | a[6]), 65536) + " (extended)";
    }
    if (body > 3) {
        const size_t lc = static_cast<size_t>(a[5] << 8 | a[6]);
        if (body == 3 + lc) {
            return s + ", Lc " + std::to_string(lc) + " (extended), data " + hexBytes(a, 7, 7 + lc);
        }
        if (body == 5 + lc) {
            const size_t n = static_cast<size_t>(a[a.size() - 2] << 8 | a.back());
            return s + ", Lc " + std::to_string(lc) + " (extended), data " + hexBytes(a, 7, 7 + lc) + ", Le " +
                   le(n, 65536);
        }
    }
    return s + ", " + std::to_string(body) + " bytes after the header in no APDU form";
}

std::string describeResponse(const Bytes &r)
{
    if (r.size() < 2) {
        return "no status word (" + std::to_string(r.size()) + " bytes)";
    }
    const uint8_t sw1 = r[r.size() - 2];
    const uint8_t sw2 = r.back();
    return std::to_string(r.size() - 2) + " data bytes, SW " + hexByte(sw1) + " " + hexByte(sw2) + ": " +
           statusWordMeaning(sw1, sw2);
}

int clockRateFactor(int fi)
{
    static constexpr int table[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
    return fi >= 0 && fi < 16 ? table[fi] : 0;
}

int clockMaxKHz(int fi)
{
    static constexpr int table[16] = {4000, 5000, 6000, 8000, 12000, 16000, 20000, 0,
                                      0,    5000, 7500, 10000, 15000, 20000, 0,     0};
    return fi >= 0 && fi < 16 ? table[fi] : 0;
}

int baudRateDivisor(int di)
{
    static constexpr int table[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};
    return di >= 0 && di < 16 ? table[di] : 0;
}

namespace {

std::string mhz(int kHz)
{
    char s[16];
    if (kHz % 1000 == 0) {
        std::snprintf(s, sizeof s, "%d", kHz / 1000);
    } else {
        std::snprintf(s, sizeof s, "%.1f", kHz / 1000.0);
    }
    return s;
}

std::string ta1Meaning(uint8_t v)
{
    const int fi = v >> 4;
    const int di = v & 0x0F;
    std::string s = "FI " + std::to_string(fi) + ", DI " + std::to_string(di) + ": ";
    s += clockRateFactor(fi) ? "Fi " + std::to_string(clockRateFactor(fi)) : "Fi reserved";
    s += baudRateDivisor(di) ? ", Di " + std::to_string(baudRateDivisor(di)) : ", Di reserved";
    if (clockMaxKHz(fi)) {
        s += ", f max " + mhz(clockMaxKHz(fi)) + " MHz";
    }
    if (clockRateFactor(fi) && baudRateDivisor(di)) {
        s += ", " + std::to_string(clockRateFactor(fi) / baudRateDivisor(di)) + " clocks per etu";
    }
    return s;
}

std::string presence(uint8_t y, int group)
{
    std::string s;
    const char *names[] = {"TA", "TB", "TC", "TD"};
    for (int bit = 0; bit < 4; ++bit) {
        if (y & (0x10 << bit)) {
            if (!s.empty()) s += ' ';
            s += names[bit] + std::to_string(group);
        }
    }
    return s.empty() ? "no interface bytes follow" : s + " follow";
}

std::string clockStopAndClass(uint8_t v)
{
    static const char *const stop[] = {"clock stop not supported", "clock stop in state L",
                                       "clock stop in state H", "clock stop, no preference"};
    std::string classes;
    const char *names[] = {"A (5 V)", "B (3 V)", "C (1.8 V)"};
    for (int bit = 0; bit < 3; ++bit) {
        if (v & (1 << bit)) {
            classes += classes.empty() ? "" : ", ";
            classes += names[bit];
        }
    }
    return std::string(stop[v >> 6]) + "; classes " + (classes.empty() ? "none named" : classes);
}

// The meaning of TAi, TBi or TCi (kind 0, 1, 2) of group i >= 2, read for the
// protocol that TD(i-1) names.
std::string groupByteMeaning(int kind, int group, int protocol, uint8_t v)
{
    if (group == 2) {
        if (kind == 0) {
            return std::string("specific mode, T=") + std::to_string(v & 0x0F) +
                   ((v & 0x80) ? ", cannot change to the negotiable mode" : ", can change to the negotiable mode") +
                   ((v & 0x10) ? ", transmission parameters implicit" : ", transmission parameters from TA1");
        }
        if (kind == 1) {
            return "programming voltage PI2 " + std::to_string(v) + " (deprecated)";
        }
        if (protocol == 0) {
            return "waiting integer WI " + std::to_string(v) + (v == 0 ? " (reserved)" : "");
        }
    }
    if (protocol == 1 && group >= 3) {
        if (kind == 0) {
            return "IFSC " + std::to_string(v) + (v == 0 || v == 255 ? " (reserved value)" : "");
        }
        if (kind == 1) {
            const int bwi = v >> 4;
            return "BWI " + std::to_string(bwi) + (bwi > 9 ? " (reserved)" : "") + ", CWI " + std::to_string(v & 0x0F);
        }
        return std::string("error detection code: ") + ((v & 1) ? "CRC" : "LRC");
    }
    if (protocol == 15) {
        if (kind == 0) {
            return clockStopAndClass(v);
        }
        if (kind == 1) {
            return "use of contact C6 " + hexByte(v);
        }
    }
    return "for T=" + std::to_string(protocol);
}

}  // namespace

AtrBreakdown decodeAtr(const Bytes &atr)
{
    AtrBreakdown d;
    // T=0 until a TD byte names another: an ATR cut short names none.
    d.protocols.push_back(0);
    if (atr.empty()) {
        d.problems.push_back("no ATR");
        d.cutShort = true;
        d.protocols.clear();
        return d;
    }
    const uint8_t ts = atr[0];
    d.fields.push_back({"TS", 0, ts,
                        ts == 0x3B   ? "direct convention"
                        : ts == 0x3F ? "inverse convention"
                                     : "not a valid initial character"});
    if (atr.size() < 2) {
        d.problems.push_back("the ATR ends after TS");
        d.cutShort = true;
        d.protocols.clear();
        return d;
    }
    const uint8_t t0 = atr[1];
    const size_t k = t0 & 0x0F;
    d.fields.push_back({"T0", 1, t0, presence(t0, 1) + ", " + std::to_string(k) + " historical bytes"});
    size_t pos = 2;
    uint8_t y = t0;
    int group = 1;
    int protocol = 0;   // the protocol that the group's bytes belong to
    bool named = false;
    bool truncated = false;
    while (!truncated) {
        for (int kind = 0; kind < 4; ++kind) {
            if ((y & (0x10 << kind)) == 0) {
                continue;
            }
            if (pos >= atr.size()) {
                truncated = true;
                break;
            }
            const uint8_t v = atr[pos];
            static const char *const names[] = {"TA", "TB", "TC", "TD"};
            AtrField f{names[kind] + std::to_string(group), pos, v, ""};
            if (kind == 3) {
                const int t = v & 0x0F;
                // T=15 is no protocol: it marks the global interface bytes.
                f.meaning = (t == 15 ? std::string("T=15, global interface bytes")
                                     : "protocol T=" + std::to_string(t)) +
                            ", " + presence(v, group + 1);
                if (!named) {
                    d.protocols.clear();
                }
                if (t != 15) {
                    d.protocols.push_back(t);
                }
                named = true;
                if (t != 0) {
                    d.tckRequired = true;
                }
            } else if (group == 1) {
                if (kind == 0) {
                    f.meaning = ta1Meaning(v);
                    d.hasTa1 = true;
                    d.fi = v >> 4;
                    d.di = v & 0x0F;
                } else if (kind == 1) {
                    f.meaning = v == 0 ? "no programming voltage (deprecated byte)"
                                       : "programming voltage " + hexByte(v) + " (deprecated)";
                } else {
                    f.meaning = v == 255 ? "extra guard time N 255: the minimum guard time"
                                         : "extra guard time N " + std::to_string(v) + " etu";
                }
            } else {
                f.meaning = groupByteMeaning(kind, group, protocol, v);
            }
            d.fields.push_back(f);
            ++pos;
        }
        if (truncated || (y & 0x80) == 0) {
            break;
        }
        y = atr[pos - 1];
        protocol = y & 0x0F;
        ++group;
    }
    // Cut short, an ATR says no more than its TD bytes name: the T=0 of an
    // ATR without TD1 is not known to be meant.
    if (truncated) {
        d.problems.push_back("the ATR ends inside its interface bytes");
        d.cutShort = true;
        if (!named) {
            d.protocols.clear();
        }
        return d;
    }
    const size_t historicalEnd = pos + k;
    if (historicalEnd > atr.size()) {
        d.cutShort = true;
        if (!named) {
            d.protocols.clear();
        }
        d.historical.assign(atr.begin() + static_cast<long>(pos), atr.end());
        d.problems.push_back("the ATR ends after " + std::to_string(atr.size() - pos) + " of its " +
                             std::to_string(k) + " historical bytes");
        return d;
    }
    d.historical.assign(atr.begin() + static_cast<long>(pos), atr.begin() + static_cast<long>(historicalEnd));
    uint8_t x = 0;
    for (size_t i = 1; i < historicalEnd; ++i) {
        x ^= atr[i];
    }
    d.tckExpected = x;
    if (historicalEnd < atr.size() && !d.tckRequired) {
        // With T=0 alone there is no TCK: what follows is no part of the ATR.
        const size_t extra = atr.size() - historicalEnd;
        d.problems.push_back(std::to_string(extra) + (extra == 1 ? " byte" : " bytes") +
                             " after the historical bytes (" + hexBytes(atr, historicalEnd, atr.size()) +
                             "), no TCK: an ATR that names T=0 alone has none");
    } else if (historicalEnd < atr.size()) {
        const uint8_t tck = atr[historicalEnd];
        d.tckPresent = true;
        d.tckCorrect = tck == x;
        const std::string meaning = d.tckCorrect ? "check byte, correct" : "check byte, wrong: should be " + hexByte(x);
        d.fields.push_back({"TCK", historicalEnd, tck, meaning});
        if (!d.tckCorrect) {
            d.problems.push_back("wrong TCK " + hexByte(tck) + ", should be " + hexByte(x));
        }
        if (historicalEnd + 1 < atr.size()) {
            d.problems.push_back(std::to_string(atr.size() - historicalEnd - 1) + " bytes after TCK");
        }
    } else if (d.tckRequired) {
        d.problems.push_back("no TCK, though a protocol other than T=0 is named (it should be " + hexByte(x) + ")");
    }
    return d;
}

std::string printable(const Bytes &bytes)
{
    std::string s;
    for (uint8_t b : bytes) {
        s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return s;
}

namespace {

// A pattern of the list against the ATR in the list's form ("3B F9 13 ...").
bool matches(const std::string &pattern, const std::string &atr)
{
    if (pattern.find_first_of("[]()*+?|\\^$") == std::string::npos) {
        if (pattern.size() != atr.size()) {
            return false;
        }
        for (size_t i = 0; i < atr.size(); ++i) {
            if (pattern[i] != '.' && pattern[i] != atr[i]) {
                return false;
            }
        }
        return true;
    }
    return matchesPattern(pattern, atr);
}

}  // namespace

std::vector<std::string> cardNames(const Bytes &atr, const std::string &listFile)
{
    std::vector<std::string> names;
    for (CardEntry &e : cardEntries(atr, listFile)) {
        names.push_back(std::move(e.name));
        names.insert(names.end(), e.more.begin(), e.more.end());
    }
    return names;
}

std::vector<CardEntry> cardEntries(const Bytes &atr, const std::string &listFile)
{
    std::vector<CardEntry> entries;
    std::ifstream in(listFile);
    if (!in || atr.empty()) {
        return entries;
    }
    const std::string wanted = hexBytes(atr, 0, atr.size());
    bool inMatch = false;
    bool startsEntry = false;   // the next name line begins an entry
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            inMatch = false;
            continue;
        }
        if (line[0] == '\t') {
            const size_t start = line.find_first_not_of(" \t");
            if (inMatch && start != std::string::npos) {
                if (startsEntry) {
                    entries.push_back({line.substr(start), {}});
                    startsEntry = false;
                } else {
                    entries.back().more.push_back(line.substr(start));
                }
            }
            continue;
        }
        for (char &c : line) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        inMatch = matches(line, wanted);
        startsEntry = inMatch;
    }
    return entries;
}

}  // namespace decode
