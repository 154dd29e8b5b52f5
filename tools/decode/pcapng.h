// SPDX-License-Identifier: BSD-3-Clause
// A line as a pcapng file for Wireshark, as it goes: one interface of
// exported PDUs (link type 252), whose packets name the dissector of their
// bytes. Each frame of the line goes to the project's dissector rwline
// (tools/sniff/rwline.lua) behind a header of its own; the card message a
// frame completes follows it, for Wireshark's iso7816 (APDUs and
// responses) or iso7816.atr (an ATR); events of the capture go as text.
//
// The rwline header, big-endian, before the frame's bytes:
//   0  version (1)             1  flags: 1 from the host, 2 cut short (no whole frame), 4 redacted
//   2  length of the header    4  frame number      12  line time of the first byte (us)
//  20  line time of the last byte (us)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "decode/frame_decode.h"
#include "decode/timed_frame.h"

namespace decode {

inline constexpr uint32_t kLinkTypeExportedPdu = 252;
// Bytes of one packet kept at most; a longer one is cut, its length kept.
inline constexpr size_t kPcapngMostBytes = 65536;
inline constexpr size_t kRwlineHeaderBytes = 28;
inline constexpr uint8_t kRwlineFromHost = 0x01;
inline constexpr uint8_t kRwlineCutShort = 0x02;
inline constexpr uint8_t kRwlineRedacted = 0x04;

// Wireshark's point-to-point direction of a packet.
enum class PduDirection : int { None = -1, Sent = 0, Received = 1 };

// The start of a file: its section header and its one interface.
Bytes pcapngHead(const std::string &application);
// One packet for the dissector named, at unixUs (microseconds since 1970);
// protocolColumn, when given, is what Wireshark shows as its protocol.
Bytes pcapngPacket(int64_t unixUs, const std::string &dissector, PduDirection direction, const Bytes &pdu,
                   const std::string &protocolColumn = {});

// The packets of one frame, decoded: the frame for rwline, then the card
// message it completes (a message sent again is not repeated).
std::vector<Bytes> framePackets(int64_t startUnixUs, const TimedFrame &frame, const LineDecoder::Frame &decoded);
// An event of the capture ("program-opened") with its text.
Bytes eventPacket(int64_t startUnixUs, int64_t atUs, const std::string &code, const std::string &text);

// The wall-clock now, in microseconds since 1970.
int64_t unixNowUs();

// A pcapng file written as it goes: every packet is flushed at once, and a
// failed write is kept (error()) and ends the writing.
class PcapngFile {
public:
    PcapngFile() = default;
    ~PcapngFile() { close(); }
    PcapngFile(const PcapngFile &) = delete;
    PcapngFile &operator=(const PcapngFile &) = delete;

    // Created for its owner only: a line carries PINs and keys.
    bool open(const std::string &path, const std::string &application);
    bool write(const std::vector<Bytes> &packets);
    bool isOpen() const { return file_ != nullptr; }
    const std::string &error() const { return error_; }
    bool close();

private:
    std::FILE *file_ = nullptr;
    std::string path_;
    std::string error_;
};

}  // namespace decode
