// SPDX-License-Identifier: BSD-3-Clause
// The reader as seen from the far end of the serial line: a T=1 peer with node
// address 1 that answers reader commands, passes blocks with NAD 0x00 to a T=1
// card and carries TPDUs for a T=0 card inside reader command D0 23.
//
// The model is transport-independent: it receives one complete block at a
// time and returns what the reader sends back, with the silence before each
// block. The pty runner and the simulated line of the tests both drive it.
//
// Written from the reader's side only, so that it can disagree with the
// driver when the driver is wrong.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/bytes.h"
#include "decode/reader_codes.h"

namespace emu {

using namespace decode::status_names;

enum class CardType { None, T0, T1 };

class Card;

// A fault or behaviour that fires on some occasions: the first `skip`
// occasions pass, then `count` occasions fire (count < 0: every one after).
struct Counted {
    int skip = 0;
    int count = 0;

    // Counts one occasion; true when it fires.
    bool fire();
    bool armed() const { return count != 0; }
    static Counted once(int skip = 0) { return Counted{skip, 1}; }
    static Counted always() { return Counted{0, -1}; }
};

// Replaces the status bytes of a reader reply (the command is still performed).
struct StatusOverride {
    uint8_t sw1 = 0x00;
    uint8_t sw2 = 0x00;
    Counted when = Counted::always();
};

struct Config {
    // --- the reader ---
    std::string ident = "K-273T emulator 1.0";       // data of D0 C0
    std::array<uint8_t, 2> leadBytes{0xA5, 0x5A};    // the two leading bytes of every reply
    int readerChunk = 254;      // largest INF of a reader reply block (also bounded by IFSD)
    int readerIfsd = 254;       // the host's receive size on the reader link until it sends S(IFS)
    int readerMaxInf = 254;     // largest INF that the reader accepts from the host
    std::map<uint8_t, StatusOverride> statusOverride;  // by command code (the byte after 0xD0)

    // --- the card in the slot ---
    CardType card = CardType::T1;
    uint8_t t1Ta1 = 0x13;       // FI 1, DI 3
    uint8_t t1Ifsc = 0xFE;      // TA3: the card's IFSC (0 counts as 32)
    uint8_t t1Tb3 = 0x45;       // BWI 4, CWI 5
    int cardIfsdDefault = 32;   // the host's receive size on the card link until S(IFS)
    uint8_t t0Ta1 = 0x00;       // 0: the T=0 ATR has no TA1
    bool t0Use9F = false;       // the T=0 card signals held response data with 9F xx
    bool t0HoldOutgoing = false;  // the T=0 card announces outgoing data as well, for GET RESPONSE
    uint32_t challengeSeed = 0x5EED1234;
    // A card of its own in the slot in place of the built-in ones (which the
    // fields above describe); the reader takes what it needs from its ATR.
    std::shared_ptr<Card> slotCard;

    // --- timing ---
    int64_t turnaroundMs = 0;   // silence before every reply block
    bool pace = false;          // 9600 bit/s, 11 bits per byte, both directions
    int64_t busyMs = 0;         // D0 E1 answers busy for this long after the first one
    int64_t busyReplyMs = 100;  // how long each busy reply takes to come

    // --- requests of the reader's own ---
    Counted wtxReader;          // S(WTX request) before a reply to a reader command
    Counted wtxCard;            // S(WTX request) before a reply to a T=1 APDU
    std::vector<uint8_t> slowIns;  // T=1 APDUs with these INS always ask for WTX first
    uint8_t wtxValue = 2;       // INF of the S(WTX request)
    int64_t wtxReplyDelayMs = 0;   // processing time after the host's S(WTX response)
    Counted abortReader;        // S(ABORT request) instead of a reply / chain ack (reader link)
    Counted abortCard;          // the same on the card link
    // A T=1 APDU of slowIns computes this long, asking for more time every
    // wtxEveryMs (the first request after that long too); 0: it asks once.
    int64_t computeMs = 0;
    int64_t wtxEveryMs = 0;
    // A peer that never stops asking: the host's block is answered with the
    // S-block request askPcb and nothing else (0xC3 S(WTX request) carrying
    // wtxValue, 0xC1 S(IFS request) carrying 254).
    Counted askForever;
    uint8_t askPcb = 0xC3;

    // --- faults on the blocks the reader sends (each counted per reply block) ---
    Counted dropReply;          // not sent at all
    Counted badLrc;             // LRC inverted
    Counted wrongNad;           // NAD replaced by wrongNadValue (LRC kept right)
    uint8_t wrongNadValue = 0x20;
    Counted delayReply;         // delayed by delayReplyMs more
    int64_t delayReplyMs = 3000;
    // A half-duplex reader that waits for the card: while it holds a delayed
    // block back, it hears nothing the host sends (and answers none of it).
    bool halfDuplex = false;
    int silentAfter = -1;       // >= 0: after this many blocks received, answer nothing
};

// Bytes to send, after delayMs of silence counted from the end of the
// previous output (or from the moment the block arrived, for the first).
// byteUs is the time per byte when paced, 0 to send them back to back.
// delayUs and byteNs say the same in finer units, for a runner in real time
// that keeps the line's exact pace (1145833 ns a byte, where byteUs rounds).
struct ReaderAnswer {
    decode::Bytes bytes;
    int64_t delayMs = 0;
    int64_t byteUs = 0;
    int64_t delayUs = 0;
    int64_t byteNs = 0;
};

enum class Direction { HostToReader, ReaderToHost };

struct TraceEntry {
    int64_t atMs = 0;
    Direction direction = Direction::HostToReader;
    decode::Bytes bytes;   // as on the wire (faults included)
    std::string text;   // e.g. "host->reader I(0,0) D0 C0 identify"
};

std::string toText(const TraceEntry &entry);  // "[  12 ms] host->reader ..."

// ATRs of the virtual cards for a configuration.
decode::Bytes t1Atr(const Config &config);
decode::Bytes t0Atr(const Config &config);

class BuiltInCard;

class ReaderModel {
public:
    explicit ReaderModel(Config config = {});
    ~ReaderModel();
    ReaderModel(const ReaderModel &) = delete;
    ReaderModel &operator=(const ReaderModel &) = delete;

    // One complete block received from the host (NAD PCB LEN INF LRC) at nowMs.
    // Returns what the reader sends back (usually one block; empty = silence).
    std::vector<ReaderAnswer> onBlock(const decode::Bytes &block, int64_t nowMs);

    Config &config() { return config_; }
    const std::vector<TraceEntry> &trace() const { return trace_; }
    void clearTrace() { trace_.clear(); }

    // The slot: a card is put in (powered off) or taken out.
    void insertCard(CardType type);
    void removeCard();
    bool cardPowered() const { return powered_; }
    int blocksReceived() const { return blocksReceived_; }

    // Sequence bits of the two links, for tests: N(S) of the next I-block the
    // reader (or card) sends, and N(S) it expects from the host.
    struct LinkState {
        int sendSeq;
        int recvSeq;
        int ifsd;
    };
    LinkState readerLink() const;
    LinkState cardLink() const;

private:
    struct Link;
    enum class Addressee { Reader, Card };

    void handleBlock(Link &link, const decode::Bytes &block, bool sound);
    void handleIBlock(Link &link, const decode::Bytes &block);
    void handleRBlock(Link &link, const decode::Bytes &block);
    void handleSBlock(Link &link, const decode::Bytes &block);
    void resetLink(Link &link);
    // The next part of a long computation, before the next request for time.
    int64_t computeStep(Link &link) const;
    void startReply(Link &link, decode::Bytes message, int64_t delayMs, bool wtx);
    void sendNextChunk(Link &link, int64_t delayMs);
    void sendControl(Link &link, uint8_t pcb, const decode::Bytes &inf = {}, const std::string &note = {});
    void sendError(Link &link, uint8_t code, const std::string &why);
    void send(Link &link, const decode::Bytes &block, int64_t delayMs, const std::string &note);
    void emit(decode::Bytes block, int64_t delayMs, const std::string &from, std::string note);

    decode::Bytes readerCommand(const decode::Bytes &message, int64_t &delayMs);
    decode::Bytes readerReply(uint8_t code, uint8_t sw2, const decode::Bytes &data = {});
    decode::Bytes powerOn(const decode::Bytes &message);
    decode::Bytes pps(const decode::Bytes &message);
    decode::Bytes powerOff(int64_t &delayMs);
    decode::Bytes t0Transfer(const decode::Bytes &message);
    Card &card() const;
    // The card did not answer, or left: the reader powers it down.
    void cardLost(const std::string &why);
    void powerDown();

    Config config_;
    std::unique_ptr<Link> reader_;
    std::unique_ptr<Link> card_;
    std::unique_ptr<BuiltInCard> builtIn_;
    std::vector<TraceEntry> trace_;
    std::vector<ReaderAnswer> out_;
    int64_t now_ = 0;
    int64_t cursorMs_ = 0;        // where the last output of this onBlock ends
    int64_t inboundMs_ = 0;       // paced: time the host's block took to arrive
    int64_t inboundUs_ = 0;       // the same in microseconds
    int blocksReceived_ = 0;
    bool powered_ = false;
    bool ppsAllowed_ = false;
    int protocol_ = 1;            // of the card powered, from its ATR
    uint8_t ta1_ = 0x11;          // the same
    int64_t busyStart_ = -1;
    int64_t deafUntilMs_ = -1;    // half duplex: when the held block starts out
};

}  // namespace emu
