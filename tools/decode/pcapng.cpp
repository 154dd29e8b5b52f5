// SPDX-License-Identifier: BSD-3-Clause
#include "decode/pcapng.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "decode/reader_codes.h"

namespace decode {

namespace {

// Exported-PDU tags (each: 16-bit tag, 16-bit length, the value unpadded).
constexpr uint16_t kTagEnd = 0;
constexpr uint16_t kTagDissectorName = 12;
constexpr uint16_t kTagProtocolColumn = 33;
constexpr uint16_t kTagDirection = 35;
// Names and texts in a tag are cut to this.
constexpr size_t kMostTagBytes = 255;
// The words of an event packet at most.
constexpr size_t kMostEventBytes = 4096;

void le16(Bytes &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void le32(Bytes &out, uint32_t v)
{
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

void be16(Bytes &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void be64(Bytes &out, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void pad4(Bytes &out)
{
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

// A block: type, total length, body (padded), total length again.
Bytes block(uint32_t type, const Bytes &body)
{
    Bytes out;
    const uint32_t total = static_cast<uint32_t>(12 + ((body.size() + 3) & ~size_t{3}));
    le32(out, type);
    le32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    pad4(out);
    le32(out, total);
    return out;
}

void option(Bytes &body, uint16_t code, const Bytes &value)
{
    le16(body, code);
    le16(body, static_cast<uint32_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    pad4(body);
}

Bytes cut(const std::string &text, size_t most)
{
    return Bytes(text.begin(), text.begin() + static_cast<long>(std::min(text.size(), most)));
}

void tag(Bytes &out, uint16_t code, const Bytes &value)
{
    be16(out, code);
    be16(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

uint64_t stamp(int64_t unixUs) { return unixUs < 0 ? 0 : static_cast<uint64_t>(unixUs); }

Bytes rwlinePdu(const TimedFrame &f)
{
    Bytes out;
    out.push_back(1);
    out.push_back(static_cast<uint8_t>((f.fromHost ? kRwlineFromHost : 0) | (f.complete ? 0 : kRwlineCutShort) |
                                       (f.redacted.empty() ? 0 : kRwlineRedacted)));
    be16(out, kRwlineHeaderBytes);
    be64(out, static_cast<uint64_t>(std::max<int64_t>(f.n, 0)));
    be64(out, stamp(f.startUs));
    be64(out, stamp(f.endUs));
    out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

bool success(const Bytes &reply) { return reply.size() >= 4 && reply[2] == 0x00 && reply[3] == 0x00; }

}  // namespace

Bytes pcapngHead(const std::string &application)
{
    Bytes section;
    le32(section, 0x1A2B3C4D);   // byte order
    le16(section, 1);
    le16(section, 0);
    for (int i = 0; i < 8; ++i) {
        section.push_back(0xFF);   // section length unknown: written as it goes
    }
    option(section, 4, cut(application, kMostTagBytes));   // shb_userappl
    option(section, 0, {});
    Bytes interface;
    le16(interface, kLinkTypeExportedPdu);
    le16(interface, 0);
    le32(interface, 0);             // no snapshot length
    option(interface, 9, {6});      // if_tsresol: microseconds
    option(interface, 0, {});
    Bytes out = block(0x0A0D0D0A, section);
    const Bytes idb = block(1, interface);
    out.insert(out.end(), idb.begin(), idb.end());
    return out;
}

Bytes pcapngPacket(int64_t unixUs, const std::string &dissector, PduDirection direction, const Bytes &pdu,
                   const std::string &protocolColumn)
{
    Bytes data;
    tag(data, kTagDissectorName, cut(dissector, kMostTagBytes));
    if (direction != PduDirection::None) {
        tag(data, kTagDirection, {0, 0, 0, static_cast<uint8_t>(direction == PduDirection::Received ? 1 : 0)});
    }
    if (!protocolColumn.empty()) {
        tag(data, kTagProtocolColumn, cut(protocolColumn, kMostTagBytes));
    }
    tag(data, kTagEnd, {});
    const size_t whole = data.size() + pdu.size();
    const size_t kept = std::min(whole, kPcapngMostBytes);
    data.insert(data.end(), pdu.begin(), pdu.begin() + static_cast<long>(std::min(pdu.size(), kept - std::min(kept, data.size()))));
    const uint64_t at = stamp(unixUs);
    Bytes body;
    le32(body, 0);   // the interface
    le32(body, static_cast<uint32_t>(at >> 32));
    le32(body, static_cast<uint32_t>(at));
    le32(body, static_cast<uint32_t>(data.size()));
    le32(body, static_cast<uint32_t>(std::min<size_t>(whole, std::numeric_limits<uint32_t>::max())));
    body.insert(body.end(), data.begin(), data.end());
    return block(6, body);
}

std::vector<Bytes> framePackets(int64_t startUnixUs, const TimedFrame &frame, const LineDecoder::Frame &decoded)
{
    std::vector<Bytes> out;
    const PduDirection way = frame.fromHost ? PduDirection::Sent : PduDirection::Received;
    out.push_back(pcapngPacket(startUnixUs + frame.startUs, "rwline", way, rwlinePdu(frame)));
    const Bytes &m = decoded.messageBytes;
    if (decoded.message.empty() || decoded.messageRepeated || m.empty()) {
        return out;
    }
    const int64_t at = startUnixUs + frame.endUs;
    const uint8_t nad = decoded.fields.nad;
    if (nad == kNadCard) {
        out.push_back(pcapngPacket(at, "iso7816", way, m));
    } else if (frame.fromHost && m.size() > 2 && m[0] == kReaderClass && m[1] == kCmdT0Transfer) {
        out.push_back(pcapngPacket(at, "iso7816", way, Bytes(m.begin() + 2, m.end())));
    } else if (!frame.fromHost && m.size() > 4 && decoded.replyTo == kCmdT0Transfer && success(m)) {
        out.push_back(pcapngPacket(at, "iso7816", way, Bytes(m.begin() + 4, m.end())));
    } else if (!frame.fromHost && m.size() > 4 && decoded.replyTo == kCmdPowerOn && m[2] == 0x00 &&
               (m[3] == 0x00 || m[3] == 0x01)) {
        // To iso7816.atr: iso7816 would take any response that starts with 3B or 3F for one.
        out.push_back(pcapngPacket(at, "iso7816.atr", way, Bytes(m.begin() + 4, m.end())));
    }
    return out;
}

Bytes eventPacket(int64_t startUnixUs, int64_t atUs, const std::string &code, const std::string &text)
{
    const std::string line = code + ": " + text;
    Bytes pdu = cut(line, kMostEventBytes);
    // One line of text: what came from outside (a device's name) may hold line ends.
    std::replace_if(pdu.begin(), pdu.end(), [](uint8_t c) { return c == '\n' || c == '\r'; }, ' ');
    pdu.push_back('\n');
    return pcapngPacket(startUnixUs + atUs, "data-text-lines", PduDirection::None, pdu, "rwline-event");
}

int64_t unixNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool PcapngFile::open(const std::string &path, const std::string &application)
{
    close();
    path_ = path;
    error_.clear();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    file_ = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (file_ == nullptr) {
        error_ = path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    return write({pcapngHead(application)});
}

bool PcapngFile::write(const std::vector<Bytes> &packets)
{
    if (file_ == nullptr || !error_.empty()) {
        return false;
    }
    for (const Bytes &p : packets) {
        if (std::fwrite(p.data(), 1, p.size(), file_) != p.size()) {
            error_ = "pcapng " + path_ + ": " + std::strerror(errno);
            return false;
        }
    }
    if (std::fflush(file_) != 0) {
        error_ = "pcapng " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PcapngFile::close()
{
    if (file_ == nullptr) {
        return error_.empty();
    }
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && error_.empty()) {
        error_ = "pcapng " + path_ + ": " + std::strerror(errno);
    }
    return error_.empty();
}

}  // namespace decode
