// SPDX-License-Identifier: BSD-3-Clause
#include "emulator/card_app.h"

#include <algorithm>
#include <cstdio>

namespace emu {

using decode::Bytes;

namespace {

// Runs the commands of a small card file system and wraps them in the length rules of T=0 or T=1.
// t1Apdu() and t0Tpdu() parse the raw bytes into an Apdu and pass it to run(), which picks the
// command by its instruction; the answer comes back as data and two status bytes. The commands
// share the current DF and EF, kept as indices into files_, so a SELECT or a short file identifier
// decides what later reads see. In T=0, response data may wait in held_ until GET RESPONSE fetches
// them. reset() puts all this state back to the start.
CardResponse status(uint8_t sw1, uint8_t sw2) { return CardResponse{{}, sw1, sw2}; }

// SW2 of 6C xx / 61 xx: the length, with 256 written as 0x00.
uint8_t lengthByte(size_t n) { return static_cast<uint8_t>(n >= 256 ? 0 : n); }

// The low two bits are ignored, so 00 to 03 and A0 pass, while 04 or 80 leads to 6E 00.
bool classAccepted(uint8_t cla) { return (cla & 0xFC) == 0x00 || cla == 0xA0; }

// Instructions whose data go from the card to the host (case 2 in T=0).
bool outgoing(uint8_t ins) { return ins == 0xB0 || ins == 0xB2 || ins == 0x84 || ins == 0xC0; }

// t0Tpdu() asks this before run() sees the command. A new instruction therefore has to be added
// here as well as to the switch in run(), and to outgoing() if its data go to the host.
bool known(uint8_t ins) { return outgoing(ins) || ins == 0xA4; }

// The length is written as one byte, so in BER coding the value must stay below 128 bytes.
Bytes tlv(uint8_t tag, const Bytes &value)
{
    // Sized once and filled: GCC 12 at -O2 misreads an insert after a
    // braced initialiser as a copy out of bounds.
    Bytes out(2 + value.size());
    out[0] = tag;
    out[1] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), out.begin() + 2);
    return out;
}

void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

Bytes CardResponse::bytes() const
{
    Bytes out = data;
    out.push_back(sw1);
    out.push_back(sw2);
    return out;
}

Bytes binaryContent()
{
    Bytes out;
    for (int row = 0; row < 24; ++row) {
        // Each row is exactly 16 characters plus the terminator, which the insert below leaves
        // out. 24 rows make 384 bytes, and the number at the start of a row is its own offset.
        char line[17];
        std::snprintf(line, sizeof line, "%04X:EF0101 row\n", row * 16);
        out.insert(out.end(), line, line + 16);
    }
    return out;
}

std::vector<Bytes> recordContent()
{
    std::vector<Bytes> out;
    for (const char *text : {"record 1: alpha", "record 2: bravo", "record 3: charlie", "record 4: delta"}) {
        out.emplace_back(text, text + std::char_traits<char>::length(text));
    }
    return out;
}

Bytes dirRecord()
{
    Bytes app = tlv(0x4F, kAid);
    append(app, tlv(0x50, Bytes{'E', 'M', 'U'}));
    return tlv(0x61, app);
}

CardApp::CardApp(uint32_t seed) : seed_(seed), random_(seed)
{
    // The parent numbers are positions in this list: the MF must stay at 0, where reset() and
    // select() expect it, and the DF at 2, which its two EFs name as parent. Inserting an entry
    // earlier means renumbering them.
    files_.push_back({kMf, Kind::Df, -1, {}, {}, {}, 0});
    files_.push_back({kEfDir, Kind::Records, 0, {}, {}, {dirRecord()}, 30});
    files_.push_back({kDf, Kind::Df, 0, kAid, {}, {}, 0});
    files_.push_back({kEfBinary, Kind::Binary, 2, {}, binaryContent(), {}, 1});
    files_.push_back({kEfRecords, Kind::Records, 2, {}, {}, recordContent(), 2});
    reset();
}

void CardApp::reset()
{
    currentDf_ = 0;
    currentEf_ = -1;
    held_.clear();
    // Going back to the seed makes the challenges after each reset repeat the same sequence.
    random_ = seed_;
}

Bytes CardApp::t1Apdu(const Bytes &apdu)
{
    // Short APDU cases: 4 bytes case 1, 5 case 2, 5 + Lc case 3, 6 + Lc case 4.
    if (apdu.size() < 4) {
        return status(0x67, 0x00).bytes();
    }
    Apdu a{apdu[0], apdu[1], apdu[2], apdu[3], {}, 0};
    // A lone fifth byte is Le, not Lc, and Le 0x00 means 256.
    if (apdu.size() == 5) {
        a.ne = apdu[4] == 0 ? 256 : apdu[4];
    } else if (apdu.size() > 5) {
        // An Lc of 0 is refused, which also shuts out extended lengths. For example, 00 A4 00 00
        // 02 3F 00 has 7 = 5 + 2 bytes and so no Le, leaving ne at 0; one more byte would be Le.
        const size_t lc = apdu[4];
        if (lc == 0 || (apdu.size() != 5 + lc && apdu.size() != 6 + lc)) {
            return status(0x67, 0x00).bytes();
        }
        a.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<long>(lc));
        if (apdu.size() == 6 + lc) {
            a.ne = apdu.back() == 0 ? 256 : apdu.back();
        }
    }
    return run(a, Protocol::T1).bytes();
}

std::optional<Bytes> CardApp::t0Tpdu(const Bytes &tpdu, uint8_t moreByte, bool holdOutgoing)
{
    if (tpdu.size() < 5) {
        return std::nullopt;
    }
    Apdu a{tpdu[0], tpdu[1], tpdu[2], tpdu[3], Bytes(tpdu.begin() + 5, tpdu.end()), 0};
    const uint8_t p3 = tpdu[4];
    if (!a.data.empty() && a.data.size() != p3) {
        return std::nullopt;
    }
    // The card answers a TPDU it cannot take with status bytes at once,
    // before any data would move.
    if ((a.ins & 0xF0) == 0x60 || (a.ins & 0xF0) == 0x90) {
        // INS values 6X and 9X would be confused with SW1 in T=0, so they are refused before the
        // class is even checked. Here, as with the other refusals by status below, a response
        // still waiting is dropped.
        held_.clear();
        return status(0x6D, 0x00).bytes();
    }
    if (!classAccepted(a.cla)) {
        held_.clear();
        return status(0x6E, 0x00).bytes();
    }
    // This has to come before the check for missing P3 data further down: an unknown instruction
    // with P3 08 and no data gets 6D 00 from the card, not nullopt.
    if (!known(a.ins)) {
        held_.clear();
        return status(0x6D, 0x00).bytes();
    }
    if (outgoing(a.ins)) {
        if (!a.data.empty()) {
            held_.clear();
            return status(0x67, 0x00).bytes();
        }
        a.ne = p3 == 0 ? 256 : p3;
        if (a.ins == 0xC0) {
            // GET RESPONSE hands out what the previous command left.
            if (held_.empty()) {
                return status(0x69, 0x85).bytes();
            }
            // The held bytes are kept on this path, so the host can ask again with the right
            // length. With 20 bytes held, P3 00 asks for 256 and gets 6C 14.
            if (static_cast<size_t>(a.ne) > held_.size()) {
                return status(0x6C, lengthByte(held_.size())).bytes();
            }
            // A shorter request takes its bytes from the front and announces the rest: with 40
            // bytes held, P3 10 returns 16 of them and then 61 18 (or 9F 18) for the 24 left.
            CardResponse r{Bytes(held_.begin(), held_.begin() + a.ne), 0x90, 0x00};
            held_.erase(held_.begin(), held_.begin() + a.ne);
            if (!held_.empty()) {
                r.sw1 = moreByte;
                r.sw2 = lengthByte(held_.size());
            }
            return r.bytes();
        }
        held_.clear();
        CardResponse r = run(a, Protocol::T0);
        // Only a full success is held. A 6C xx or an error goes straight back, so the host can
        // correct its command. 256 held bytes are announced as length 00.
        if (holdOutgoing && !r.data.empty() && r.sw1 == 0x90 && r.sw2 == 0x00) {
            held_ = r.data;
            return status(moreByte, lengthByte(held_.size())).bytes();
        }
        return r.bytes();
    }
    held_.clear();
    if (p3 != 0 && a.data.empty()) {
        return std::nullopt;   // the card would wait for P3 bytes the reader does not have
    }
    // Incoming data: a response is held and announced, never sent directly.
    a.ne = 256;
    CardResponse r = run(a, Protocol::T0);
    // With ne set to 256, select() takes the response as wanted and builds the file control data,
    // unless P2 is 0C.
    if (!r.data.empty() && r.sw1 == 0x90 && r.sw2 == 0x00) {
        held_ = r.data;
        return status(moreByte, lengthByte(held_.size())).bytes();
    }
    r.data.clear();
    return r.bytes();
}

// The class is checked again because T=1 commands arrive here without a check. GET RESPONSE is not
// in the switch: t0Tpdu() handles it itself, so in T=1 it gets 6D 00.
CardResponse CardApp::run(const Apdu &apdu, Protocol protocol)
{
    if (!classAccepted(apdu.cla)) {
        return status(0x6E, 0x00);
    }
    switch (apdu.ins) {
    case 0xA4:
        return select(apdu, protocol);
    case 0xB0:
        return readBinary(apdu, protocol);
    case 0xB2:
        return readRecord(apdu, protocol);
    case 0x84:
        return getChallenge(apdu);
    default:
        return status(0x6D, 0x00);
    }
}

// Looks only at direct children and returns an index into files_, or -1. The MF has parent -1, so
// it is never found below a DF.
int CardApp::child(int df, uint16_t fid) const
{
    for (size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].parent == df && files_[i].fid == fid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Searches only the current DF, so SFI 30 is found while the MF is current but not inside 7F10.
// DFs are skipped because their SFI of 0 is just a filler.
int CardApp::bySfi(uint8_t sfi) const
{
    for (size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].parent == currentDf_ && files_[i].kind != Kind::Df && files_[i].sfi == sfi) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// For EF 0101 the body is 80 02 01 80 (384 bytes), 82 01 01, 83 02 01 01, 88 01 08 and 8A 01 05,
// 17 bytes in all. The SFI sits in the upper five bits of its byte, so 1 becomes 08.
Bytes CardApp::fileControl(int file, uint8_t tag) const
{
    const File &f = files_[static_cast<size_t>(file)];
    Bytes body;
    switch (f.kind) {
    case Kind::Df:
        append(body, tlv(0x82, {0x38}));
        break;
    case Kind::Binary:
        append(body, tlv(0x80, {static_cast<uint8_t>(f.data.size() >> 8), static_cast<uint8_t>(f.data.size())}));
        append(body, tlv(0x82, {0x01}));
        break;
    case Kind::Records:
        append(body, tlv(0x82, {0x04}));
        break;
    }
    append(body, tlv(0x83, {static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid)}));
    if (!f.name.empty()) {
        append(body, tlv(0x84, f.name));
    }
    if (f.kind != Kind::Df) {
        append(body, tlv(0x88, {static_cast<uint8_t>(f.sfi << 3)}));
    }
    append(body, tlv(0x8A, {0x05}));
    return tlv(tag, body);
}

CardResponse CardApp::select(const Apdu &apdu, Protocol protocol)
{
    const Bytes &d = apdu.data;
    const auto fidAt = [&d](size_t i) { return static_cast<uint16_t>(d[i] << 8 | d[i + 1]); };
    // Leaves P2 values 00, 04 and 0C: the first or only occurrence, answered with tag 6F, with tag
    // 62, or with no data.
    if ((apdu.p2 & 0xF3) != 0 || (apdu.p2 & 0x0C) == 0x08) {
        return status(0x6A, 0x86);
    }
    int found = -1;
    switch (apdu.p1) {
    case 0x00:   // MF, DF or EF by identifier
        if (d.empty()) {
            found = 0;
            break;
        }
        if (d.size() != 2) {
            return status(0x6A, 0x87);
        }
        // The order is the MF, a child of the current DF, its parent, then a DF beside it, which
        // includes the current DF itself. An EF beside the current DF is not reachable this way:
        // with 7F10 current, 2F00 ends in 6A 82.
        if (fidAt(0) == kMf) {
            found = 0;
        } else if ((found = child(currentDf_, fidAt(0))) < 0) {
            const int parent = files_[static_cast<size_t>(currentDf_)].parent;
            if (parent >= 0 && files_[static_cast<size_t>(parent)].fid == fidAt(0)) {
                found = parent;
            } else if (parent >= 0) {
                found = child(parent, fidAt(0));
                if (found >= 0 && files_[static_cast<size_t>(found)].kind != Kind::Df) {
                    found = -1;
                }
            }
        }
        break;
    case 0x01:   // child DF
    case 0x02:   // EF of the current DF
        if (d.size() != 2) {
            return status(0x6A, 0x87);
        }
        found = child(currentDf_, fidAt(0));
        // P1 01 accepts only a DF and P1 02 only an EF; a match of the other kind counts as not
        // found.
        if (found >= 0 && (files_[static_cast<size_t>(found)].kind == Kind::Df) != (apdu.p1 == 0x01)) {
            found = -1;
        }
        break;
    case 0x03:   // parent DF
        if (!d.empty()) {
            return status(0x6A, 0x87);
        }
        // At the MF this is -1, which becomes 6A 82 below.
        found = files_[static_cast<size_t>(currentDf_)].parent;
        break;
    case 0x04:   // DF name, right-truncation allowed
        if (d.empty() || d.size() > 16) {
            return status(0x6A, 0x87);
        }
        // Names are searched in the whole card, not just below the current DF, and the first match
        // wins. A0 00 is enough to select 7F10.
        for (size_t i = 0; i < files_.size(); ++i) {
            const Bytes &name = files_[i].name;
            if (!name.empty() && d.size() <= name.size() && std::equal(d.begin(), d.end(), name.begin())) {
                found = static_cast<int>(i);
                break;
            }
        }
        break;
    case 0x08:   // path from the MF
    case 0x09: { // path from the current DF
        if (d.empty() || d.size() % 2 != 0) {
            return status(0x6A, 0x87);
        }
        // Each pair of bytes steps from a DF to one of its children, so 7F 10 01 01 from the MF
        // goes from index 0 to 2 to 3. The path does not name its starting DF, and an EF may stand
        // only at its end.
        int at = apdu.p1 == 0x08 ? 0 : currentDf_;
        for (size_t i = 0; i < d.size() && at >= 0; i += 2) {
            if (files_[static_cast<size_t>(at)].kind != Kind::Df) {
                at = -1;
                break;
            }
            at = child(at, fidAt(i));
        }
        found = at;
        break;
    }
    default:
        return status(0x6A, 0x86);
    }
    // Up to here nothing has been changed, so a failed SELECT leaves the current DF and EF as they
    // were.
    if (found < 0) {
        return status(0x6A, 0x82);
    }
    if (files_[static_cast<size_t>(found)].kind == Kind::Df) {
        currentDf_ = found;
        currentEf_ = -1;
    } else {
        // A path can end in an EF of another DF, so the current DF has to follow it for later SFI
        // lookups.
        currentDf_ = files_[static_cast<size_t>(found)].parent;
        currentEf_ = found;
    }
    if (apdu.p2 == 0x0C || apdu.ne == 0) {
        return status(0x90, 0x00);
    }
    Bytes control = fileControl(found, apdu.p2 == 0x04 ? 0x62 : 0x6F);
    // The file is already selected when this asks for the right Le. For EF 0101 the control data
    // are 19 bytes, so Le 05 gets 6C 13. In T=0 ne is 256 here and the length is settled by GET
    // RESPONSE.
    if (protocol == Protocol::T1 && apdu.ne != 256 && static_cast<size_t>(apdu.ne) < control.size()) {
        return status(0x6C, lengthByte(control.size()));
    }
    return CardResponse{control, 0x90, 0x00};
}

CardResponse CardApp::readBinary(const Apdu &apdu, Protocol protocol)
{
    size_t offset = static_cast<size_t>(apdu.p1 << 8 | apdu.p2);
    // With the top bit set, P1 carries an SFI in its low five bits and P2 alone is the offset: P1
    // 81 P2 10 reads EF 0101 from byte 16. Otherwise P1 and P2 form a 15-bit offset into the
    // current EF.
    if (apdu.p1 & 0x80) {
        const int file = bySfi(apdu.p1 & 0x1F);
        if ((apdu.p1 & 0x60) != 0 || file < 0) {
            return status(0x6A, 0x82);
        }
        // The file becomes current even if a later check refuses the read.
        currentEf_ = file;
        offset = apdu.p2;
    }
    if (currentEf_ < 0) {
        return status(0x69, 0x86);
    }
    const File &f = files_[static_cast<size_t>(currentEf_)];
    if (f.kind != Kind::Binary) {
        return status(0x69, 0x81);
    }
    if (apdu.ne == 0 || !apdu.data.empty()) {
        return status(0x67, 0x00);
    }
    if (offset >= f.data.size()) {
        return status(0x6B, 0x00);
    }
    const size_t available = f.data.size() - offset;
    const size_t wanted = static_cast<size_t>(apdu.ne);
    const auto from = f.data.begin() + static_cast<long>(offset);
    if (wanted <= available) {
        return CardResponse{Bytes(from, from + static_cast<long>(wanted)), 0x90, 0x00};
    }
    // At offset 368 of EF 0101, 16 bytes are left. Le 20 then gets 6C 10 in T=0, but the 16 bytes
    // with 62 82 in T=1.
    if (protocol == Protocol::T0) {
        return status(0x6C, lengthByte(available));
    }
    // T=1: Le 0x00 asks for "up to 256"; a smaller explicit Le past the end
    // gets what there is and a warning.
    return CardResponse{Bytes(from, f.data.end()), static_cast<uint8_t>(wanted == 256 ? 0x90 : 0x62),
                        static_cast<uint8_t>(wanted == 256 ? 0x00 : 0x82)};
}

CardResponse CardApp::readRecord(const Apdu &apdu, Protocol protocol)
{
    // The low three bits must be 4, meaning that P1 is a record number. The upper five hold an
    // SFI, or 0 for the current EF: P2 14 names SFI 2.
    if ((apdu.p2 & 0x07) != 0x04) {
        return status(0x6A, 0x86);
    }
    if (apdu.p2 >> 3) {
        const int file = bySfi(static_cast<uint8_t>(apdu.p2 >> 3));
        if (file < 0) {
            return status(0x6A, 0x82);
        }
        currentEf_ = file;
    }
    if (currentEf_ < 0) {
        return status(0x69, 0x86);
    }
    const File &f = files_[static_cast<size_t>(currentEf_)];
    if (f.kind != Kind::Records) {
        return status(0x69, 0x81);
    }
    if (apdu.ne == 0 || !apdu.data.empty()) {
        return status(0x67, 0x00);
    }
    // Records count from 1, so 0 has to be refused before the index is formed below.
    if (apdu.p1 == 0 || apdu.p1 > f.records.size()) {
        return status(0x6A, 0x83);
    }
    const Bytes &record = f.records[apdu.p1 - 1u];
    const size_t wanted = static_cast<size_t>(apdu.ne);
    // T=0 needs the exact length: record 3 has 17 bytes, so Le 00 gets 6C 11 there but the whole
    // record in T=1. A longer explicit Le in T=1 gets the record with 62 82, and one that is too
    // short gets 6C in both.
    if (wanted == record.size() || (protocol == Protocol::T1 && wanted == 256)) {
        return CardResponse{record, 0x90, 0x00};
    }
    if (protocol == Protocol::T1 && wanted > record.size()) {
        return CardResponse{record, 0x62, 0x82};
    }
    return status(0x6C, lengthByte(record.size()));
}

CardResponse CardApp::getChallenge(const Apdu &apdu)
{
    if (apdu.p1 != 0 || apdu.p2 != 0) {
        return status(0x6A, 0x86);
    }
    if (apdu.ne == 0 || !apdu.data.empty()) {
        return status(0x67, 0x00);
    }
    CardResponse r{{}, 0x90, 0x00};
    for (int i = 0; i < apdu.ne; ++i) {
        // The state advances once per byte and carries over to the next command, so the sequence
        // depends only on the seed and the bytes drawn since the reset. The top byte is used
        // because the low bits of such a generator repeat after short periods.
        random_ = random_ * 1664525u + 1013904223u;
        r.data.push_back(static_cast<uint8_t>(random_ >> 24));
    }
    return r;
}

}  // namespace emu
