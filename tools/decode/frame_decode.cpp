// SPDX-License-Identifier: BSD-3-Clause
#include "decode/frame_decode.h"

#include <algorithm>
#include <cstdio>

#include "decode/card_decode.h"
#include "decode/bytes.h"
#include "decode/reader_codes.h"

namespace decode {

// Puts T=1 blocks into words at three levels: the block, its fields and the message its chain
// carries. LineDecoder::decode parses a frame, builds the summary and the field line, and adds
// only I-blocks with a correct length and LRC to one of four chains, kept by direction and link.
// The block that ends a chain passes the message to messageWords, which picks the APDU, reader
// command or reader reply wording. A reply is worded by the command before it, which the decoder
// remembers, so frames must go in as they crossed the line. The free functions keep no state.
const char *commandName(uint8_t code)
{
    for (const ReaderCommand &c : kReaderCommands) {
        if (c.code == code) {
            return c.name;
        }
    }
    return "unknown command";
}

// The top bits of the PCB pick the kind: 0 is an I-block, 10 an R-block, 11 an S-block. Neither
// the length nor the LRC is checked here, so a damaged block still gets its words.
std::string describeBlock(const Bytes &b)
{
    if (b.size() < 3) {
        return "fragment " + hex(b);
    }
    const uint8_t pcb = b[1];
    char head[48];
    if ((pcb & 0x80) == 0) {
        std::snprintf(head, sizeof head, "I(%d,%d)", (pcb >> 6) & 1, (pcb >> 5) & 1);
    } else if ((pcb & 0xC0) == 0x80) {
        static const char *const errors[] = {"", ",EDC", ",other", ",err3"};
        std::snprintf(head, sizeof head, "R(%d%s)", (pcb >> 4) & 1, errors[pcb & 3]);
    } else {
        static const char *const types[] = {"RESYNCH", "IFS", "ABORT", "WTX"};
        // The type has five bits but the table four entries, so a type above 3 must not reach it.
        const char *type = (pcb & 0x1F) < 4 ? types[pcb & 0x1F] : "?";
        std::snprintf(head, sizeof head, "S(%s %s)", type, (pcb & 0x20) ? "resp" : "req");
    }
    std::string text = head;
    if (b.size() > 3 && b[2] > 0) {
        // The last byte is taken for the LRC even when the block is shorter than LEN says, so it
        // is not shown as INF. With LEN 5 and 6 bytes in all, the end is min(5, 8) = 5 and two INF
        // bytes are shown. The size test above keeps the end from falling before the start.
        const Bytes inf(b.begin() + 3, b.begin() + std::min<size_t>(b.size() - 1, 3u + b[2]));
        text += ' ';
        text += hex(inf, 16);
    }
    return text;
}

std::string describeHostBlock(const Bytes &block)
{
    const int nad = block.empty() ? -1 : block[0];
    // The order of the tests matters: block[2] is read only once the size allows it, and the LRC
    // is compared only in a frame of the right length.
    const bool sound = block.size() >= 4 && block.size() == block[2] + 4u &&
                       lrc(block, block.size() - 1) == block.back();
    std::string text = nad == kNadToReader ? "reader " : nad == kNadCard ? "card " : "? ";
    text += describeBlock(block);
    if (!sound) {
        text += block.size() >= 3 && block.size() != block[2] + 4u ? " [wrong length]" : " [bad LRC]";
    } else if (nad == kNadToReader && (block[1] & 0x80) == 0 && block.size() > 5 && block[3] == 0xD0) {
        // A sound block has LEN + 4 bytes, so more than 5 bytes means LEN is at least 2 and
        // block[4] is still INF, not the LRC.
        text += std::string(" ") + commandName(block[4]);
    }
    return text;
}

// With fewer than three bytes all fields keep their defaults and prologue stays false, so callers
// test that first. From three bytes on, the fields are filled in even when the length or the LRC
// is wrong.
BlockFields parseBlock(const Bytes &b)
{
    BlockFields f;
    if (b.size() < 3) {
        return f;
    }
    f.prologue = true;
    f.nad = b[0];
    f.pcb = b[1];
    f.len = b[2];
    f.lengthOk = b.size() == f.len + 4u;
    f.lrc = b.back();
    f.lrcExpected = lrc(b, b.size() - 1);
    // In a frame of the wrong length the last byte need not be the LRC, so a chance match there
    // does not count.
    f.lrcOk = f.lengthOk && f.lrc == f.lrcExpected;
    if ((f.pcb & 0x80) == 0) {
        f.kind = 'I';
        f.sequence = (f.pcb >> 6) & 1;
        f.more = (f.pcb & 0x20) != 0;
    } else if ((f.pcb & 0xC0) == 0x80) {
        f.kind = 'R';
        f.sequence = (f.pcb >> 4) & 1;
        f.error = f.pcb & 0x03;
    } else {
        f.kind = 'S';
        f.sType = f.pcb & 0x1F;
        f.sResponse = (f.pcb & 0x20) != 0;
    }
    // Only in a frame of the right length is the last byte known to be the LRC and left out.
    // Otherwise all that arrived is kept, up to LEN: with LEN 5 and 6 bytes in all, the end is
    // min(6, 8) = 6 and inf gets three bytes, one more than describeBlock shows.
    const size_t end = std::min<size_t>(b.size() - (f.lengthOk ? 1 : 0), 3u + f.len);
    if (end > 3) {
        f.inf.assign(b.begin() + 3, b.begin() + static_cast<long>(end));
    }
    return f;
}

std::string nadMeaning(uint8_t nad)
{
    switch (nad) {
    case kNadToReader: return "host to reader";
    case kNadFromReader: return "reader to host";
    case kNadCard: return "card";
    default: break;
    }
    char s[64];
    // The low three bits are the sender and bits 4 to 6 the receiver: 53 gives "node 3 to node 5".
    std::snprintf(s, sizeof s, "node %d to node %d: neither reader nor card", nad & 0x07, (nad >> 4) & 0x07);
    return s;
}

// Expects fields filled by parseBlock: error indexes a table of four unchecked, which holds
// because parseBlock masks it to 0..3. A kind other than 'I' or 'R' is worded as an S-block.
std::string pcbMeaning(const BlockFields &f)
{
    char s[96];
    switch (f.kind) {
    case 'I':
        std::snprintf(s, sizeof s, "I-block, N(S) %d, %s", f.sequence,
                      f.more ? "chained: more blocks of the message follow" : "last block of its message");
        return s;
    case 'R': {
        static const char *const errors[] = {"", ", EDC or parity error", ", other error", ", error code 3"};
        // N(R) is the number of the block wanted next, so it is printed twice. The mask 2C covers
        // the bits that are neither the kind, N(R) nor the error code; 92 is thus N(R) 1 with
        // error 2 and no reserved bit set.
        std::snprintf(s, sizeof s, "R-block, N(R) %d: send the block with N(S) %d%s%s", f.sequence, f.sequence,
                      errors[f.error], (f.pcb & 0x2C) ? " (reserved bits set)" : "");
        return s;
    }
    default: break;
    }
    static const char *const types[] = {"RESYNCH", "IFS", "ABORT", "WTX"};
    if (f.sType > 3) {
        std::snprintf(s, sizeof s, "S-block of unknown type %02X", f.pcb);
        return s;
    }
    std::string text = std::string("S-block: ") + types[f.sType] + (f.sResponse ? " response" : " request");
    // An S-block with LEN 0, or one cut off after the prologue, has no INF, so inf[0] is read only
    // after the test for empty.
    if (!f.inf.empty() && f.sType == 1) {
        text += " (IFS " + std::to_string(f.inf[0]) + ")";
    } else if (!f.inf.empty() && f.sType == 3) {
        text += " (waiting time multiplier " + std::to_string(f.inf[0]) + ")";
    }
    return text;
}

// The command changes the words for two statuses only: 01 after E6, and kStatusPoweredDown after
// E1.
std::string readerStatusMeaning(uint8_t command, uint8_t s)
{
    switch (s) {
    case 0x00: return "success";
    case 0x01: return command == 0xE6 ? "Answer-to-Reset delivered (no PPS to follow)" : "status 01";
    case kStatusBadLength: return "wrong number of parameter bytes";
    case kStatusUnknownCommand: return "unknown command";
    case kStatusBadClass: return "not a reader command (class byte)";
    case kStatusRefused: return "refused";
    case kStatusPoweredDown: return command == 0xE1 ? "card not powered, or powered down now" : "card not powered";
    case kStatusWrongProtocol: return "wrong protocol: the active card does not take T=0 transfers";
    case kStatusNoCard: return "no card, or the card is not powered";
    case kStatusBusy: return "busy powering down: ask again";
    case 0xB1:
    case 0xDA: return "activation failed";
    case 0xE0:
    case 0xE2: return "power-up failed: the card is powered down";
    case kStatusPpsFailed: return "PPS failed";
    case 0xE9: return "accepted";
    case 0xD3: return "T=0 transfer: the card answered with a procedure error";
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8:
    case 0xD9:
    case 0xDE: return "T=0 transfer failed";
    default: return "status without a known meaning";
    }
}

namespace {

// The PPS starts at from: 2 in a command, behind D0 and the code, and 0 in the data of a reply.
// With less than PPSS and PPS0 there is nothing to take apart and the bytes are given as hex;
// std::min keeps the start inside the vector.
std::string ppsWords(const Bytes &p, size_t from)
{
    if (p.size() < from + 2) {
        return hex(Bytes(p.begin() + static_cast<long>(std::min(from, p.size())), p.end()));
    }
    const Bytes pps(p.begin() + static_cast<long>(from), p.end());
    std::string s = hex(pps) + ": PPSS " + hexByte(pps[0]) + ", PPS0 " + hexByte(pps[1]) + " (T=" +
                    std::to_string(pps[1] & 0x0F) + ")";
    size_t at = 2;
    // PPS0 tells which bytes follow. FF 11 95 7B has bit 10 set, so 95 is PPS1 with FI index 9 and
    // DI index 5, and at moves to 3. PPS2 and PPS3 are only stepped over.
    if ((pps[1] & 0x10) && at < pps.size()) {
        const int fi = pps[at] >> 4;
        const int di = pps[at] & 0x0F;
        s += ", PPS1 " + hexByte(pps[at]) + " (Fi " + std::to_string(clockRateFactor(fi)) + ", Di " +
             std::to_string(baudRateDivisor(di)) + ")";
        ++at;
    }
    at += ((pps[1] & 0x20) ? 1 : 0) + ((pps[1] & 0x40) ? 1 : 0);
    uint8_t x = 0;
    // The XOR runs over the PCK too, so a correct PPS gives 0: FF ^ 11 ^ 95 is 7B, and 7B ^ 7B is
    // 0. The result counts only when exactly one byte, the PCK, is left after those PPS0
    // announces.
    for (uint8_t b : pps) x ^= b;
    if (at + 1 == pps.size()) {
        s += x == 0 ? ", PCK correct" : ", PCK wrong";
    } else {
        s += ", length does not match PPS0";
    }
    return s;
}

// The top five bits tell the protocol, and any pattern other than the two tested adds no protocol.
// For example, 79 gives "a card is in the slot, T=0, powered".
std::string senseWords(uint8_t state)
{
    std::string s = (state & 0x40) ? "a card is in the slot" : "no card in the slot";
    if ((state & 0xF8) == 0xF8) {
        s += ", T=1";
    } else if ((state & 0xF8) == 0x78) {
        s += ", T=0";
    }
    s += (state & 0x01) ? ", powered" : ", not powered";
    return s;
}

}  // namespace

// Commands with a known layout return early; a 23 without parameters or an E6 without exactly two
// goes on to the plain parameter list.
std::string describeReaderCommand(const Bytes &m)
{
    if (m.size() < 2 || m[0] != 0xD0) {
        return "not a reader command: " + hex(m, 16);
    }
    const uint8_t code = m[1];
    std::string s = "D0 " + hexByte(code) + " " + commandName(code);
    const Bytes params(m.begin() + 2, m.end());
    if (code == 0x23 && !params.empty()) {
        return s + ", TPDU " + hex(params, 16) + ": " + describeApdu(params);
    }
    if (code == 0xE7) {
        return s + " " + ppsWords(m, 2);
    }
    if (code == 0xE6 && params.size() == 2) {
        return s + ", mode " + hexByte(params[0]) + ", " + hexByte(params[1]);
    }
    if (!params.empty()) {
        s += ", parameters " + hex(params, 16);
    }
    return s;
}

// The status bytes stand at r[2] and r[3], and the data starts at r[4]. Only the second status
// byte is put into words. The data is decoded by the command, whatever the status says.
std::string describeReaderReply(uint8_t command, const Bytes &r)
{
    if (r.size() < 4) {
        return "reply too short for its status bytes (" + std::to_string(r.size()) + " bytes)";
    }
    std::string s = std::string("reply to ") + commandName(command) + ": status " + hexByte(r[2]) + " " + hexByte(r[3]) +
                    " " + readerStatusMeaning(command, r[3]);
    const Bytes data(r.begin() + 4, r.end());
    if (data.empty()) {
        return s;
    }
    switch (command) {
    case 0xC0: return s + "; identification \"" + printable(data) + "\"";
    case 0x31: return s + "; state " + hexByte(data[0]) + ": " + senseWords(data[0]);
    case 0x23: return s + "; card: " + hex(data, 16) + " (" + describeResponse(data) + ")";
    case 0xE7: return s + "; PPS response " + ppsWords(data, 0);
    case 0xE6: {
        const AtrBreakdown atr = decodeAtr(data);
        s += "; ATR " + hex(data) + ": T=" + std::to_string(atr.protocols.front());
        if (atr.hasTa1) {
            s += ", Fi " + std::to_string(clockRateFactor(atr.fi)) + " Di " + std::to_string(baudRateDivisor(atr.di));
        }
        if (!atr.historical.empty()) {
            s += ", historical \"" + printable(atr.historical) + "\"";
        }
        for (const std::string &p : atr.problems) {
            s += "; " + p;
        }
        return s;
    }
    default: return s + "; data " + hex(data, 16);
    }
}

// A reader command sets pendingCommand_, and its reply uses it up and moves it to
// answeredCommand_, where decode finds it if the reply is sent again. Messages on the card link
// return first and leave both alone, so card traffic cannot part a reader command from its reply.
std::string LineDecoder::messageWords(const Bytes &m, bool fromHost, bool cardLink)
{
    if (cardLink) {
        return fromHost ? "APDU " + hex(m, 16) + ": " + describeApdu(m) : "response " + describeResponse(m);
    }
    if (fromHost) {
        pendingCommand_ = m.size() >= 2 && m[0] == 0xD0 ? m[1] : -1;
        return "reader command " + describeReaderCommand(m);
    }
    if (pendingCommand_ < 0) {
        return "reader reply " + hex(m, 16) + " with no command before it";
    }
    const uint8_t command = static_cast<uint8_t>(pendingCommand_);
    answeredCommand_ = pendingCommand_;
    pendingCommand_ = -1;
    return describeReaderReply(command, m);
}

LineDecoder::Frame LineDecoder::decode(const Bytes &frame, bool fromHost)
{
    Frame out;
    out.fromHost = fromHost;
    out.fields = parseBlock(frame);
    const BlockFields &f = out.fields;
    if (fromHost) {
        out.summary = "host->" + describeHostBlock(frame);
    } else {
        const char *from = f.nad == kNadFromReader ? "reader" : f.nad == kNadCard ? "card" : "?";
        out.summary = std::string(from) + "->host " + describeBlock(frame);
    }
    if (!f.prologue) {
        out.details.push_back(std::to_string(frame.size()) + " bytes, too short for a block");
        return out;
    }
    std::string line = "NAD " + hexByte(f.nad) + " (" + nadMeaning(f.nad) + "), PCB " + hexByte(f.pcb) + " (" +
                       pcbMeaning(f) + "), LEN " + std::to_string(f.len);
    if (!f.lengthOk) {
        line += ", but " + std::to_string(frame.size()) + " bytes arrived (a block of LEN " + std::to_string(f.len) +
                " has " + std::to_string(f.len + 4) + ")";
    } else if (f.lrcOk) {
        line += ", LRC " + hexByte(f.lrc) + " correct";
    } else {
        line += ", LRC " + hexByte(f.lrc) + " wrong, should be " + hexByte(f.lrcExpected);
    }
    out.details.push_back(line);
    if (!f.lrcOk) {
        return out;   // a damaged block is no part of any message
    }
    const bool cardLink = f.nad == kNadCard;
    // Every NAD other than the card's counts as the reader link.
    Chain &chain = chains_[fromHost ? 1 : 0][cardLink ? 1 : 0];
    // After RESYNCH block numbers start at 0 again, so a new block could equal lastBlock byte for
    // byte and pass for a repeat. Request and response alike clear both directions of this link;
    // the other link keeps its chains.
    if (f.kind == 'S' && f.sType == 0) {
        for (auto &side : chains_) {
            side[cardLink ? 1 : 0] = Chain{};
        }
        if (!cardLink) {
            pendingCommand_ = -1;
        }
        return out;
    }
    if (f.kind != 'I') {
        return out;
    }
    // N(S) alternates, so a new block differs from the one before it even when its INF is the
    // same. An equal frame is therefore a repeat, and its INF must not be added twice.
    const bool repeated = frame == chain.lastBlock;
    chain.lastBlock = frame;
    if (!repeated) {
        // length goes on counting past the limit while collected stops growing. With 8100 bytes
        // collected, a block of 200 makes length 8300 and is not added, nor is any later block of
        // the chain.
        chain.length += f.inf.size();
        if (chain.length <= kMostMessage) {
            chain.collected.insert(chain.collected.end(), f.inf.begin(), f.inf.end());
        }
    }
    const bool tooLong = chain.length > kMostMessage;
    if (f.more) {
        out.details.push_back(std::string(repeated ? "sent again; " : "") + "chain: " +
                              std::to_string(chain.length) + " bytes of the message so far" +
                              (tooLong ? "; chain too long (more than " + std::to_string(kMostMessage) +
                                             " bytes), its bytes not kept"
                                       : ""));
        return out;
    }
    if (tooLong) {
        out.message = "chain too long: " + std::to_string(chain.length) + " bytes, more than the " +
                      std::to_string(kMostMessage) + " a message can have; not decoded";
        chain.collected.clear();
        chain.lastMessage.clear();
        chain.length = 0;
    } else if (repeated && chain.collected.empty()) {
        // Completing a message empties collected, so a repeat of its last block finds nothing
        // there and lastMessage is worded again.
        out.details.push_back("sent again");
        if (!fromHost && !cardLink && pendingCommand_ < 0) {
            pendingCommand_ = answeredCommand_;   // the same reply once more
        }
        // Read before messageWords runs, which sets pendingCommand_ back to -1 for a reader reply.
        // The same order holds for a new message below.
        out.replyTo = fromHost || cardLink ? -1 : pendingCommand_;
        out.message = messageWords(chain.lastMessage, fromHost, cardLink);
        out.messageRepeated = true;
    } else {
        chain.lastMessage = chain.collected;
        chain.collected.clear();
        chain.length = 0;
        out.replyTo = fromHost || cardLink ? -1 : pendingCommand_;
        out.message = messageWords(chain.lastMessage, fromHost, cardLink);
    }
    out.messageBytes = chain.lastMessage;
    out.details.push_back(out.message);
    return out;
}

}  // namespace decode
