// SPDX-License-Identifier: BSD-3-Clause
#include "decode/redact.h"

#include <algorithm>

#include "decode/bytes.h"
#include "decode/reader_codes.h"

namespace decode {

namespace {

// A T=0 transfer carries the APDU after D0 23.
constexpr size_t kReaderPrefix = 2;

void addSpan(std::vector<ByteSpan> &spans, size_t at)
{
    if (!spans.empty() && spans.back().from + spans.back().length == at) {
        ++spans.back().length;
    } else {
        spans.push_back({at, 1});
    }
}

}  // namespace

bool isSecretInstruction(uint8_t ins)
{
    return std::any_of(std::begin(kSecretCommands), std::end(kSecretCommands),
                       [ins](const SecretCommand &c) { return c.ins == ins; });
}

// One byte of a message from the host: true when it belongs to the data of
// a secret command. Lc is one byte, or 00 and two more (extended length).
bool Redactor::hide(Message &m, size_t prefix, uint8_t byte)
{
    const size_t at = m.offset++;
    if (at < prefix) {
        const uint8_t expected = at == 0 ? kReaderClass : static_cast<uint8_t>(kCmdT0Transfer);
        m.apdu = m.apdu && byte == expected;
        return false;
    }
    if (!m.apdu) {
        return false;
    }
    const size_t i = at - prefix;
    if (i < 7 && (i < 5 || m.head[4] == 0)) {
        m.head[i] = byte;
        if (i == 4 && byte != 0) {
            m.dataFrom = 5;
            m.dataEnd = 5 + byte;
        } else if (i == 6) {
            m.dataFrom = 7;
            m.dataEnd = 7 + (static_cast<size_t>(m.head[5]) << 8 | byte);
        }
        m.secret = i >= 4 && m.head[0] != 0xFF && isSecretInstruction(m.head[1]);
        return false;
    }
    return m.secret && i >= m.dataFrom && i < m.dataEnd;
}

std::vector<uint8_t> Redactor::apdu(std::vector<uint8_t> command)
{
    Message m;
    for (uint8_t &b : command) {
        if (hide(m, 0, b)) {
            b = kRedactMarker;
        }
    }
    return command;
}

bool Redactor::redact(TimedFrame &frame)
{
    Bytes &b = frame.bytes;
    if (!frame.fromHost || b.size() < 4 || (b[1] & 0x80) != 0 || (b[0] != kNadCard && b[0] != kNadToReader)) {
        return false;   // only the host's I-blocks carry command data
    }
    Link &link = links_[b[0] == kNadCard ? 0 : 1];
    const size_t prefix = b[0] == kNadCard ? 0 : kReaderPrefix;
    if (b == link.lastIn) {
        // Sent again: the same bytes stand for the same part of the message.
        frame.bytes = link.lastOut.bytes;
        frame.redacted = link.lastOut.redacted;
        return !frame.redacted.empty();
    }
    const bool lengthOk = b.size() == b[2] + 4u;
    const bool sound = frame.complete && lengthOk && lrc(b, b.size() - 1) == b.back();
    // A damaged block is no part of the message, but it may hold its bytes:
    // they are hidden as if it were the next block.
    Message trial = link.message;
    Message &m = sound ? link.message : trial;
    const size_t infEnd = std::min<size_t>(b.size() - (lengthOk ? 1 : 0), 3u + b[2]);
    std::vector<ByteSpan> spans;
    std::vector<uint8_t> original = b;
    for (size_t at = 3; at < infEnd; ++at) {
        if (hide(m, prefix, b[at])) {
            b[at] = kRedactMarker;
            addSpan(spans, at);
        }
    }
    if (sound && (b[1] & 0x20) == 0) {
        link.message = Message{};   // the last block: the next message starts afresh
    }
    if (!spans.empty() && lengthOk) {
        // Made anew so that the frame still reads as it did: right stays
        // right, wrong stays wrong, and the old LRC tells nothing of the secret.
        const bool wasRight = lrc(original, original.size() - 1) == original.back();
        b.back() = static_cast<uint8_t>(lrc(b, b.size() - 1) ^ (wasRight ? 0x00 : 0xFF));
        addSpan(spans, b.size() - 1);
    }
    frame.redacted = spans;
    if (sound) {
        link.lastIn = std::move(original);
        link.lastOut = frame;
    }
    return !spans.empty();
}

}  // namespace decode
