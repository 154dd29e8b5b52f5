// SPDX-License-Identifier: BSD-3-Clause
// The application inside both virtual cards: a small ISO 7816-4 file system
// and the commands that reach it, with the length rules of T=0 and of T=1.
//
// Files (the same on both cards):
//   MF 3F00
//     EF.DIR 2F00   linear, SFI 30, one record: 61 0E 4F 07 <AID> 50 03 "EMU"
//     DF 7F10       name (AID) A0 00 00 00 01 02 03
//       EF 0101     transparent, SFI 1, 384 bytes: 24 rows "%04X:EF0101 row\n"
//       EF 0102     linear, SFI 2, records "record 1: alpha" .. "record 4: delta"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/bytes.h"

namespace emu {

enum class Protocol { T0, T1 };

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    decode::Bytes data;
    int ne = 0;   // 0: no Le; otherwise 1 to 256 (Le 0x00)
};

struct CardResponse {
    decode::Bytes data;
    uint8_t sw1 = 0x90;
    uint8_t sw2 = 0x00;
    decode::Bytes bytes() const;   // data, then SW1 SW2
};

inline const decode::Bytes kAid{0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
inline constexpr uint16_t kMf = 0x3F00, kEfDir = 0x2F00, kDf = 0x7F10, kEfBinary = 0x0101,
                          kEfRecords = 0x0102;

decode::Bytes binaryContent();              // EF 0101
std::vector<decode::Bytes> recordContent();  // EF 0102, record 1 first
decode::Bytes dirRecord();                   // EF 2F00 record 1

class CardApp {
public:
    explicit CardApp(uint32_t seed = 1);

    // Reset of the card: MF current, no current EF, no response held.
    void reset();

    // A T=1 APDU (short lengths): the response data followed by SW1 SW2.
    decode::Bytes t1Apdu(const decode::Bytes &apdu);

    // A TPDU (CLA INS P1 P2 P3 [data]) as a T=0 card receives it: the card's
    // bytes (data, then SW1 SW2); nullopt when the reader cannot carry the
    // TPDU (shorter than 5 bytes, or data that disagree with P3).
    // moreByte is 0x61 or 0x9F, the SW1 that announces held response data.
    // holdOutgoing: outgoing data too are held and announced, to be fetched
    // with GET RESPONSE (as some cards answer READ BINARY).
    std::optional<decode::Bytes> t0Tpdu(const decode::Bytes &tpdu, uint8_t moreByte, bool holdOutgoing = false);

    // One command with the length rules of the protocol.
    CardResponse run(const Apdu &apdu, Protocol protocol);

private:
    enum class Kind { Df, Binary, Records };
    struct File {
        uint16_t fid;
        Kind kind;
        int parent;   // index, -1 for the MF
        decode::Bytes name;
        decode::Bytes data;
        std::vector<decode::Bytes> records;
        uint8_t sfi;
    };

    CardResponse select(const Apdu &apdu, Protocol protocol);
    CardResponse readBinary(const Apdu &apdu, Protocol protocol);
    CardResponse readRecord(const Apdu &apdu, Protocol protocol);
    CardResponse getChallenge(const Apdu &apdu);
    int child(int df, uint16_t fid) const;
    int bySfi(uint8_t sfi) const;
    decode::Bytes fileControl(int file, uint8_t tag) const;

    std::vector<File> files_;
    int currentDf_ = 0;
    int currentEf_ = -1;
    decode::Bytes held_;          // T=0: response data waiting for GET RESPONSE
    uint32_t seed_;
    uint32_t random_;
};

}  // namespace emu
