// SPDX-License-Identifier: BSD-3-Clause
#include "harness.h"

#include <algorithm>
#include <cstring>

#include "link/link.h"
#include "peer.h"
#include "reset.h"
#include "t1/t1.h"
#include "wire_vocabulary.h"

namespace fuzz {

// Aborting makes libFuzzer report a crash and keep the input that led to it.
void fail(const char *what, long long value)
{
    std::fprintf(stderr, "fuzz check failed: %s (%lld)\n", what, value);
    std::abort();
}

uint8_t Tape::byte()
{
    // Past the end this yields 0 and leaves pos_ alone. A recording writes that 0 out too;
    // otherwise the replay would read the first byte of the next chunk in its place.
    const uint8_t value = pos_ < data_.size() ? data_[pos_++] : 0;
    if (out_) {
        out_->push_back(value);
    }
    return value;
}

Bytes Tape::bytes(size_t n)
{
    Bytes b;
    // A short read is not padded, in a recording either, so a script must hold all n bytes: the
    // replay would take the missing ones from whatever was recorded next.
    while (b.size() < n && !empty()) {
        b.push_back(byte());
    }
    return b;
}

void Tape::record(std::span<const uint8_t> bytes)
{
    if (out_) {
        out_->insert(out_->end(), bytes.begin(), bytes.end());
    }
}

namespace {

// The silence before an answer, by kind >> 3: fine steps around the byte and
// busy times, coarse ones around the read time-outs.
constexpr std::array<int64_t, 32> DELAYS_MS = {0,    1,    2,    5,    10,   20,   50,   99,
                                               100,  101,  150,  200,  250,  500,  999,  1000,
                                               1001, 1500, 1999, 2000, 2001, 2500, 3000, 4000,
                                               4999, 5000, 5001, 6000, 8000, 10000, 20000, 60000};

uint8_t delayStep(int64_t ms)
{
    size_t best = 0;
    for (size_t i = 0; i < DELAYS_MS.size(); ++i) {
        // The strict comparison keeps the earlier entry on a tie: 15 ms becomes 10, not 20. A
        // delay of 400 ms becomes step 13, which is 500 ms.
        if (std::llabs(DELAYS_MS[i] - ms) < std::llabs(DELAYS_MS[best] - ms)) {
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}
constexpr uint8_t MODE_REPLY = 0;
constexpr uint8_t MODE_RAW = 1;
constexpr uint8_t MODE_CHAINED = 2;
constexpr uint8_t MODE_BLOCK = 3;
constexpr uint8_t KIND_LONG = 4;

// Swaps source and destination address, since the answer travels the other way: 0x12 becomes 0x21.
uint8_t answeringNad(uint8_t nad) { return static_cast<uint8_t>((nad << 4) | (nad >> 4)); }

}  // namespace

ChunkPeer::ChunkPeer(Tape &tape) : tape_(tape) { sim::setPeer(this); }

// Unregisters the peer so that no later frame is delivered to a destroyed object.
ChunkPeer::~ChunkPeer() { sim::setPeer(nullptr); }

Bytes ChunkPeer::cooperative(const Bytes &frame, const Bytes &data, bool chained)
{
    if (frame.size() < 4) {
        return {};
    }
    const uint8_t nad = answeringNad(frame[0]);
    const uint8_t pcb = frame[1];
    const size_t link = (frame[0] >> 4) == 0 ? 1 : 0;
    if ((pcb & 0xE0) == 0xC0) {
        // The library's S request: its response, with the request's INF.
        if (pcb == wire::S_RESYNCH_REQUEST) {
            peerSeq_[link] = 0;
        }
        Bytes inf;
        // With one INF byte the frame is NAD, PCB, LEN, INF and checksum, five bytes; in a shorter
        // one frame[3] would be the checksum.
        if (frame[2] > 0 && frame.size() > 4) {
            inf.push_back(frame[3]);
        }
        return wire::block(nad, static_cast<uint8_t>(pcb | 0x20), inf);
    }
    // N(R) names the block expected next, so it is the opposite of the N(S) in bit 6: block 0 is
    // acknowledged with 1.
    if (wire::hasMore(pcb)) {
        // A chained block of the library: acknowledge it.
        return wire::block(nad, wire::pcbR(((pcb >> 6) & 1) ^ 1));
    }
    Bytes inf(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), 255)));
    const int ns = peerSeq_[link];
    // Flips for each I-block built here, separately for each link, so the numbers run 0, 1, 0
    // until a RESYNCH request sets them back.
    peerSeq_[link] ^= 1;
    return wire::block(nad, wire::pcbI(ns, chained), inf);
}

void ChunkPeer::onFrame(int port, const Bytes &frame)
{
    ++frames_;
    if (tape_.recording()) {
        const LiveReply reply = tape_.live(port, frame);
        // A chunk can express at most 255 + 256 = 511 bytes. A reply of 300 is recorded as
        // KIND_LONG with a length byte of 44.
        const size_t n = std::min<size_t>(reply.bytes.size(), 511);
        const uint8_t step = delayStep(reply.delayMs);
        const uint8_t kind = static_cast<uint8_t>(MODE_RAW | (n >= 256 ? KIND_LONG : 0) | step << 3);
        const std::array<uint8_t, 2> head{kind, static_cast<uint8_t>(n & 0xFF)};
        tape_.record(head);
        const Bytes bytes(reply.bytes.begin(), reply.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        tape_.record(bytes);
        if (!bytes.empty()) {
            // Queues with the rounded delay, not the model's own, so that the recorded run has the
            // timing its replay will have. An empty reply still leaves a chunk of length 0 on the
            // tape, which keeps chunks and frames in step.
            sim::queue(port, bytes, DELAYS_MS[step]);
        }
        return;
    }
    if (tape_.empty()) {
        ++silentFrames_;
        return;
    }
    const uint8_t kind = tape_.byte();
    const uint8_t mode = kind & 3;
    size_t length = tape_.byte();
    // The other modes build a block whose LEN is a single byte, so only raw data may exceed 255.
    if (mode == MODE_RAW && (kind & KIND_LONG)) {
        length += 256;
    }
    const Bytes data = tape_.bytes(length);
    Bytes answer;
    switch (mode) {
    case MODE_REPLY: answer = cooperative(frame, data, false); break;
    case MODE_RAW: answer = data; break;
    case MODE_CHAINED: answer = cooperative(frame, data, true); break;
    case MODE_BLOCK:
    default: {
        const uint8_t pcb = data.empty() ? 0 : data[0];
        const Bytes inf = data.empty() ? Bytes{} : Bytes(data.begin() + 1, data.end());
        answer = wire::block(answeringNad(frame.empty() ? 0 : frame[0]), pcb, inf);
        break;
    }
    }
    // An empty answer, from a raw chunk of length 0 or a frame too short to answer, is silence
    // too, but is not counted in silentFrames_.
    if (!answer.empty()) {
        sim::queue(port, answer, DELAYS_MS[kind >> 3]);
    }
}

void Guarded::checkGuards() const
{
    static const std::array<uint8_t, GUARD> pattern = [] {
        std::array<uint8_t, GUARD> p{};
        p.fill(PATTERN);
        return p;
    }();
    check(std::memcmp(storage_.data(), pattern.data(), GUARD) == 0, "a byte before the caller's buffer changed");
    // For a capacity of 300 the caller's bytes are 64 to 363 and this guard is 364 to 427.
    check(std::memcmp(storage_.data() + GUARD + capacity_, pattern.data(), GUARD) == 0,
          "a byte behind the caller's buffer changed");
}

void freshLibrary()
{
    sim::resetLibraryState();
    sim::addDevice(1);
}

void openPort() { check(COM_Open(1) == 0, "COM_Open on a fresh line"); }

void armFailure(uint8_t failAt)
{
    // Values from 0xF0 up leave every call working. Arm after openPort, as runAtr does, because
    // openPort aborts when COM_Open fails.
    if (failAt < 0xF0) {
        sim::failNthCall(failAt);
    }
}

void checkPortConsistent(int port)
{
    const bool open = PORT_IsOpen(port);
    // Counts the handles of the whole simulation, so it fits targets that open a single port: an
    // open port with 0 handles aborts, and so does a closed one with 1.
    check(open == (sim::openHandles() == 1), "port open exactly while its handle is", sim::openHandles());
    if (open) {
        check(ComHandleTable[static_cast<size_t>(port)] != PLAT_INVALID_HANDLE, "open port without a handle");
    }
}

void checkEngineAtRest(int port)
{
    const PortContext &p = PortTable[static_cast<size_t>(port)];
    const ExchangeContext &exchange = T1PortTable[static_cast<size_t>(port)].exchange;
    const ProtocolVariables &protocol = T1PortTable[static_cast<size_t>(port)].protocol;
    for (int32_t bit : {p.readerSendSeq, p.readerRecvSeq, p.cardSendSeq, p.cardRecvSeq, protocol.sendSeq,
                        protocol.recvSeq}) {
        check(bit == 0 || bit == 1, "sequence bit", bit);
    }
    check(p.linkBroken == 0 || p.linkBroken == 1, "linkBroken", p.linkBroken);
    check(p.wtxMultiplier == 1, "waiting-time extension outlived its transfer", p.wtxMultiplier);
    check(exchange.blockBuffer == nullptr && exchange.savedBlock == nullptr && exchange.messageBuffer.empty(),
          "the exchange kept a pointer to a caller's buffer");
    check(protocol.nadOverride == 0 && protocol.ifsRequestValue == 0, "S-request settings outlived the request");
    for (size_t i = 0; i < PortTable.size(); ++i) {
        if (static_cast<int>(i) != port) {
            // Compares raw bytes with the defaults. This is why interpretDirectly puts port 2 back
            // to PORT_DEFAULTS after using it.
            check(std::memcmp(&PortTable[i], &PORT_DEFAULTS, sizeof(PortContext)) == 0,
                  "the record of another port changed", static_cast<long long>(i));
        }
    }
}

bool isEngineStatus(int32_t status)
{
    return oneOf(status,
                 {STATUS_OK, STATUS_PORT, STATUS_EDC_OR_SILENCE, STATUS_CARD_MUTE, STATUS_BAD_BLOCK, STATUS_LINE}) ||
           (status <= STATUS_NO_ANSWER && status >= STATUS_REPLY_TOO_LONG);
}

}  // namespace fuzz
