// SPDX-License-Identifier: BSD-3-Clause
#include "decode/historical.h"

namespace decode {
namespace {

// Splits the historical bytes of an ATR into items, each pairing the bytes it covers with their
// meaning. decodeHistorical chooses the format by the first byte; for compact-TLV data, objects()
// walks from tag to tag and objectMeaning passes each value to the describer for its tag. The
// describers only return text, and the items come out in the order of the bytes. A wrong length or
// an object cut short is put into words instead of stopping the decoding with an error. slice()
// checks no range, so its callers must keep from + count within the vector.
Bytes slice(const Bytes &b, size_t from, size_t count)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

// Joined with "; ", each part once given.
std::string joined(const std::vector<std::string> &parts)
{
    std::string s;
    for (const std::string &p : parts) {
        s += (s.empty() ? "" : "; ") + p;
    }
    return s;
}

// Digits written as nibbles, up to the first F (the padding).
std::string digits(const Bytes &bytes, size_t most = 64)
{
    std::string s;
    for (uint8_t b : bytes) {
        for (int nibble : {b >> 4, b & 0x0F}) {
            // Stops at the first F or when most digits are there, whichever comes first: 28 0F
            // with most 3 gives "280".
            if (nibble == 0x0F || s.size() >= most) {
                return s;
            }
            s += static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
        }
    }
    return s;
}

std::string lifeCycle(uint8_t lcs)
{
    if (lcs == 0x00) return "life cycle 00: no information given";
    if (lcs == 0x01) return "life cycle 01: creation state";
    if (lcs == 0x03) return "life cycle 03: initialisation state";
    if (lcs == 0x05 || lcs == 0x07) return "life cycle " + hexByte(lcs) + ": operational state, activated";
    if (lcs == 0x04 || lcs == 0x06) return "life cycle " + hexByte(lcs) + ": operational state, deactivated";
    if (lcs >= 0x0C && lcs <= 0x0F) return "life cycle " + hexByte(lcs) + ": termination state";
    if (lcs >= 0x10) return "life cycle " + hexByte(lcs) + ": proprietary";
    // What is left here is 02 and 08 to 0B.
    return "life cycle " + hexByte(lcs) + ": reserved";
}

// The length tells what the value holds: one byte is the life cycle, two are the status word,
// three are both. The status word is taken from the end, so 05 90 00 gives life cycle 05 and SW 90
// 00. A longer value still gets its last two bytes shown as SW, with a note on the length.
std::string statusIndicator(const Bytes &v)
{
    std::vector<std::string> parts;
    if (v.size() == 1 || v.size() == 3) {
        parts.push_back(lifeCycle(v[0]));
    }
    if (v.size() >= 2) {
        parts.push_back("SW " + hex(slice(v, v.size() - 2, 2)));
    }
    if (v.empty() || v.size() > 3) {
        parts.push_back("of " + std::to_string(v.size()) + " bytes, where it has 1 to 3");
    }
    return "status indicator: " + joined(parts);
}

// Each bit or group of bits adds one part. C8, for example, has both DF name bits set, access (C8
// >> 1) & 7 = 4, which is READ BINARY, and a low bit of 0, a card with an MF.
std::string cardServiceData(uint8_t b)
{
    std::vector<std::string> parts;
    std::vector<std::string> selection;
    if (b & 0x80) selection.push_back("by full DF name");
    if (b & 0x40) selection.push_back("by partial DF name");
    parts.push_back(selection.empty()        ? "no application selection by DF name"
                    : selection.size() == 2 ? "application selection " + selection[0] + " and " + selection[1]
                                            : "application selection " + selection[0]);
    if (b & 0x20) parts.push_back("BER-TLV data objects in EF.DIR");
    if (b & 0x10) parts.push_back("BER-TLV data objects in EF.ATR");
    const int access = (b >> 1) & 0x07;
    parts.push_back(access == 4   ? "EF.DIR and EF.ATR read by READ BINARY"
                    : access == 2 ? "EF.DIR and EF.ATR read by GET DATA"
                    : access == 0 ? "EF.DIR and EF.ATR read by READ RECORD(S)"
                                  : "EF.DIR and EF.ATR access " + std::to_string(access) + " (reserved)");
    parts.push_back(b & 0x01 ? "a card without MF" : "a card with an MF");
    return "card service data: " + joined(parts);
}

// The top five bits each stand for one method, from 80 down to 08, in the order of names. B0 sets
// the first, third and fourth: "by full DF name, by path and by file identifier". The last one is
// joined with "and", those before it with commas.
std::string selectionMethods(uint8_t b)
{
    static const char *const names[] = {"by full DF name", "by partial DF name", "by path", "by file identifier",
                                        "implicit"};
    std::vector<std::string> dfs;
    for (int bit = 0; bit < 5; ++bit) {
        if (b & (0x80 >> bit)) {
            dfs.push_back(names[bit]);
        }
    }
    std::string s = "DF selection " + (dfs.empty() ? std::string("none") : dfs[0]);
    for (size_t i = 1; i < dfs.size(); ++i) {
        s += (i + 1 == dfs.size() ? " and " : ", ") + dfs[i];
    }
    std::vector<std::string> parts{s};
    if (b & 0x04) parts.push_back("short EF identifiers");
    if (b & 0x02) parts.push_back("record numbers");
    if (b & 0x01) parts.push_back("record identifiers");
    return joined(parts);
}

// For 21, bits 5 and 6 give 1, "proprietary write", bit 10 is clear, so FF is padding, and the low
// nibble 1 makes the data unit one byte.
std::string dataCoding(uint8_t b)
{
    static const char *const writes[] = {"one-time write", "proprietary write", "write OR", "write AND"};
    std::vector<std::string> parts;
    if (b & 0x80) parts.push_back("EFs of TLV structure");
    parts.push_back(std::string("write functions: ") + writes[(b >> 5) & 0x03]);
    parts.push_back(b & 0x10 ? "FF a valid first byte of a BER-TLV tag"
                             : "FF no first byte of a BER-TLV tag (padding)");
    // 2^n quartets, half a byte each.
    const int n = b & 0x0F;
    // Two quartets make a byte, so 2^n quartets are 2^(n-1) bytes: n = 5 gives 16 bytes, and the
    // largest, n = 15, gives 16384. n = 0 needs its own case, as the shift count would be
    // negative.
    parts.push_back("data unit " + (n == 0   ? std::string("half a byte")
                                    : n == 1 ? std::string("1 byte")
                                             : std::to_string(1L << (n - 1)) + " bytes"));
    return joined(parts);
}

// The low three bits hold the number of channels less one, and count only when bits 3 and 4 name
// someone who assigns them. For 91 that is chaining, assignment 2, the card, and at most 1 + 1 = 2
// channels. The highest value, 7, stands for "8 or more".
std::string chainingAndChannels(uint8_t b)
{
    std::vector<std::string> parts;
    parts.push_back(b & 0x80 ? "command chaining" : "no command chaining");
    parts.push_back(b & 0x40 ? "extended Lc and Le" : "short Lc and Le only");
    if (b & 0x20) parts.push_back("extended length information in EF.ATR");
    const int assignment = (b >> 3) & 0x03;
    if (assignment == 0) {
        parts.push_back("no logical channels");
    } else {
        const int most = (b & 0x07) + 1;
        const char *by = assignment == 3   ? "the card and the interface device"
                         : assignment == 2 ? "the card"
                                           : "the interface device";
        parts.push_back(std::string("logical channels assigned by ") + by + ", at most " +
                        (most == 8 ? std::string("8 or more") : std::to_string(most)));
    }
    return joined(parts);
}

// Describes as many of the three bytes as are there, so a shorter value is no error. Bytes past
// the third are only counted in the note.
std::string cardCapabilities(const Bytes &v)
{
    std::vector<std::string> parts;
    if (v.size() >= 1) parts.push_back(selectionMethods(v[0]));
    if (v.size() >= 2) parts.push_back(dataCoding(v[1]));
    if (v.size() >= 3) parts.push_back(chainingAndChannels(v[2]));
    if (v.empty() || v.size() > 3) parts.push_back("of " + std::to_string(v.size()) + " bytes, where it has 1 to 3");
    return "card capabilities: " + joined(parts);
}

// Tags without a name have a null entry, which must be tested for, as a std::string cannot be made
// from a null pointer. objects() needs the bare name for an object cut short, whose value it does
// not decode.
std::string tagName(int tag)
{
    static const char *const names[16] = {
        nullptr,         "country code and national data", "issuer identification number", "card service data",
        "initial access data", "card issuer's data",        "pre-issuing data",              "card capabilities",
        "status indicator", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "application identifier"};
    return names[tag & 0x0F] != nullptr ? names[tag & 0x0F] : "tag " + std::to_string(tag);
}

// v can be empty, since a length nibble of 0 is allowed, so each case has to cope with no bytes at
// all.
std::string objectMeaning(int tag, const Bytes &v)
{
    switch (tag) {
    case 0x1: {
        const std::string d = digits(v, 3);
        // The country takes three nibbles, so two bytes hold more than that only if the fourth
        // nibble is not the padding F: 28 0F shows no data, 28 01 does. The data is the whole
        // value in hex, country digits included.
        return "country code and national data: country " + d + " (ISO 3166-1)" +
               (v.size() > 2 || (v.size() == 2 && (v[1] & 0x0F) != 0x0F) ? ", data " + hex(v) : "");
    }
    case 0x2: return "issuer identification number " + digits(v) + " (ISO/IEC 7812-1)";
    case 0x3:
        return v.size() == 1 ? cardServiceData(v[0])
                             : "card service data of " + std::to_string(v.size()) + " bytes, where it has 1";
    case 0x4: return "initial access data " + hex(v);
    case 0x5: return "card issuer's data " + hex(v);
    case 0x6: return "pre-issuing data " + hex(v);
    case 0x7: return cardCapabilities(v);
    case 0x8: return statusIndicator(v);
    // The RID is the first five bytes of the identifier, so a shorter value is shown without one.
    case 0xF: return "application identifier " + hex(v) + (v.size() >= 5 ? " (RID " + hex(slice(v, 0, 5)) + ")" : "");
    default: return "tag " + std::to_string(tag) + ", no data object of the historical bytes: " + hex(v);
    }
}

// Compact-TLV objects in bytes [from, to): one tag-length byte (tag in the
// high nibble, length in the low), then the value.
void objects(const Bytes &h, size_t from, size_t to, std::vector<HistoricalItem> &out)
{
    // to must not exceed h.size(). Each round moves at by one byte or more, so the loop ends even
    // with objects of length 0.
    for (size_t at = from; at < to;) {
        const int tag = h[at] >> 4;
        const size_t length = h[at] & 0x0F;
        // An object that would run past to ends the walk, since no later tag can be found without
        // its full length. In 80 31 80 65 the object 31 80 fits, but 65 at offset 3 announces 5
        // bytes with 0 there and becomes a note.
        if (at + 1 + length > to) {
            out.push_back({slice(h, at, to - at), "note: " + tagName(tag) + " of " + std::to_string(length) +
                                                      " bytes, " + std::to_string(to - at - 1) +
                                                      " there: cut short"});
            return;
        }
        out.push_back({slice(h, at, 1 + length), objectMeaning(tag, slice(h, at + 1, length))});
        at += 1 + length;
    }
}

}  // namespace

// The first item is the category indicator itself; empty input gives an empty list.
std::vector<HistoricalItem> decodeHistorical(const Bytes &h)
{
    std::vector<HistoricalItem> out;
    if (h.empty()) {
        return out;
    }
    const uint8_t category = h[0];
    if (category == 0x00) {
        out.push_back({{category}, "category indicator: compact-TLV data objects, then the status indicator"});
        // Four bytes are the least: the category indicator and the three of the status indicator.
        // The test also keeps h.size() - 3 below from cutting into the indicator.
        if (h.size() < 4) {
            out.push_back({slice(h, 1, h.size() - 1),
                           "note: too short for the status indicator of 3 bytes at the end"});
            return out;
        }
        // Stops three bytes before the end, as the status indicator there has no tag and would be
        // misread as an object. With exactly four bytes the range is empty and no object is added.
        objects(h, 1, h.size() - 3, out);
        out.push_back({slice(h, h.size() - 3, 3), statusIndicator(slice(h, h.size() - 3, 3))});
    } else if (category == 0x10) {
        out.push_back({{category}, "category indicator: a DIR data reference follows"});
        if (h.size() == 2) {
            out.push_back({{h[1]}, "DIR data reference " + hexByte(h[1])});
        } else {
            out.push_back({slice(h, 1, h.size() - 1), "note: the DIR data reference is one byte, " +
                                                         std::to_string(h.size() - 1) + " there"});
        }
    } else if (category == 0x80) {
        out.push_back({{category}, "category indicator: compact-TLV data objects"});
        // Here the objects run to the very end; a status indicator, if present, is an object of
        // its own with tag 8.
        objects(h, 1, h.size(), out);
    } else if (category > 0x80 && category <= 0x8F) {
        // Only the indicator becomes an item in this case and the next; the bytes after it are not
        // interpreted.
        out.push_back({{category}, "category indicator " + hexByte(category) + ": reserved for future use"});
    } else {
        out.push_back(
            {{category}, "category indicator " + hexByte(category) + ": proprietary, the maker's own format"});
    }
    return out;
}

}  // namespace decode
