// SPDX-License-Identifier: BSD-3-Clause
#include "emulator/reader_model.h"

#include <algorithm>
#include <cstdio>

#include "decode/frame_decode.h"
#include "emulator/card.h"

namespace emu {

using decode::Bytes;
using decode::hex;
using decode::lrc;
using decode::makeBlock;

namespace {

// Rounded up from 1145.83 µs; multiplied by a block's length and divided by 1000, it gives the
// whole milliseconds of the trace and of delayMs. kByteNs serves the finer figures.
constexpr int64_t kByteUs = 1146;       // 11 bits at 9600 bit/s
constexpr int64_t kByteNs = 1145833;    // the same, to the nanosecond

}  // namespace

// A spent or unset counter returns before skip is touched, and a negative count is never
// decremented, so it goes on firing. With skip 2 and count 1 the calls give false, false, true,
// then false from there on.
bool Counted::fire()
{
    if (count == 0) {
        return false;
    }
    if (skip > 0) {
        --skip;
        return false;
    }
    if (count > 0) {
        --count;
    }
    return true;
}

std::string toText(const TraceEntry &entry)
{
    // Room for the longest case: a 64-bit number takes at most 20 characters, which with the
    // bracket, the unit and the terminator makes 27.
    char at[32];
    std::snprintf(at, sizeof at, "[%8lld ms] ", static_cast<long long>(entry.atMs));
    return at + entry.text;
}

Bytes t1Atr(const Config &config)
{
    // TS T0(TA1 TB1 TC1 TD1, 9 historical) TA1 TB1=00 TC1=00 TD1=T1 TD2=T1(TA3 TB3) TA3 TB3
    Bytes atr{0x3B, 0xF9, config.t1Ta1, 0x00, 0x00, 0x81, 0x31, config.t1Ifsc, config.t1Tb3};
    // The text must stay 9 characters long, because the low half of T0 (0xF9) announces that many
    // historical bytes.
    for (char c : std::string("EMU-T1-01")) {
        atr.push_back(static_cast<uint8_t>(c));
    }
    uint8_t tck = 0;
    // TCK is the XOR of everything from T0 on, so the loop starts at 1 to leave TS out.
    for (size_t i = 1; i < atr.size(); ++i) {
        tck ^= atr[i];
    }
    atr.push_back(tck);
    return atr;
}

Bytes t0Atr(const Config &config)
{
    // No TD1: T=0 only, and no TCK. Two historical bytes 14 50.
    if (config.t0Ta1 == 0) {
        return {0x3B, 0x02, 0x14, 0x50};
    }
    // T0 changes from 0x02 to 0x12 because its high half announces TA1; the low half still counts
    // two historical bytes.
    return {0x3B, 0x12, config.t0Ta1, 0x14, 0x50};
}

// One T=1 link seen from the reader's end: the reader itself, or the card.
struct ReaderModel::Link {
    std::string name;
    uint8_t nad;             // NAD of the blocks sent on this link
    int ns = 0;              // N(S) of the next I-block sent
    int nr = 0;              // N(S) expected in the host's next I-block
    int ifsd = 254;          // largest INF the host takes
    int ifsdDefault = 254;
    int maxInf = 254;        // largest INF accepted from the host
    Bytes rx;                // the host's chain so far
    Bytes tx;                // the reply being sent
    size_t txOffset = 0;
    bool txChaining = false; // a chained I-block was sent and waits for its R-block
    // Set by sendNextChunk and cleared once the host's next I-block is accepted, or by an abort or
    // a reset. While it holds, an R-block asking for pendingNs gets pendingI again.
    bool pendingValid = false;
    Bytes pendingI;          // the last I-block sent, until the host moves on
    int pendingNs = 0;
    // Kept by resetLink, so that an R-block after a RESYNCH still gets the RESYNCH response
    // repeated. Powering the card on or down clears it for the card link.
    Bytes lastAny;           // the last block sent, whatever it was
    enum class Wait { None, Wtx, Abort } wait = Wait::None;
    Bytes held;              // reply held back until the S(WTX response)
    uint8_t wtxAsked = 0;
    int64_t computeLeft = 0; // of a long computation, after the request under way
};

// config_ is declared before the other members and so is built first; builtIn_ relies on that
// order. The card link's maxInf keeps its initial 254 until powerOn reads the card's own limit
// from the ATR.
ReaderModel::ReaderModel(Config config)
    : config_(std::move(config)),
      reader_(std::make_unique<Link>()),
      card_(std::make_unique<Link>()),
      builtIn_(std::make_unique<BuiltInCard>(config_))
{
    reader_->name = "reader";
    reader_->nad = decode::kNadFromReader;
    reader_->ifsd = reader_->ifsdDefault = config_.readerIfsd;
    reader_->maxInf = config_.readerMaxInf;
    card_->name = "card";
    card_->nad = decode::kNadCard;
    card_->ifsd = card_->ifsdDefault = config_.cardIfsdDefault;
}

// Defined here and not in the header, since the unique_ptr members need the complete Link and
// BuiltInCard types to destroy them.
ReaderModel::~ReaderModel() = default;

// A slotCard takes precedence over the built-in card. It is looked up at each call, so a change
// made through config() counts from the next use.
Card &ReaderModel::card() const { return config_.slotCard ? *config_.slotCard : *builtIn_; }

void ReaderModel::insertCard(CardType type)
{
    // Powering down comes first, so that powerOff is called while config_.card still names the old
    // card, and no T=1 state carries over to the new one.
    powerDown();
    config_.card = type;
}

void ReaderModel::removeCard()
{
    powerDown();
    config_.card = CardType::None;
}

ReaderModel::LinkState ReaderModel::readerLink() const { return {reader_->ns, reader_->nr, reader_->ifsd}; }
ReaderModel::LinkState ReaderModel::cardLink() const { return {card_->ns, card_->nr, card_->ifsd}; }

// Every reply made while handling the block goes through emit, which appends to out_; the handlers
// themselves return nothing. cursorMs_ starts at nowMs and moves forward as blocks are queued, so
// several replies follow one another in time.
std::vector<ReaderAnswer> ReaderModel::onBlock(const Bytes &block, int64_t nowMs)
{
    out_.clear();
    now_ = nowMs;
    cursorMs_ = nowMs;
    // The time the host's block spends on the line, which emit adds to the first reply and then
    // zeroes. Five paced bytes give 5 ms here and 5729 µs in the finer figure.
    inboundMs_ = config_.pace ? static_cast<int64_t>(block.size()) * kByteUs / 1000 : 0;
    inboundUs_ = config_.pace ? static_cast<int64_t>(block.size()) * kByteNs / 1000 : 0;
    // A block that falls in the deaf period is traced but changes nothing else: it is not counted
    // towards silentAfter and no link sees it.
    if (config_.halfDuplex && nowMs < deafUntilMs_) {
        trace_.push_back({nowMs, Direction::HostToReader, block,
                          "host->" + decode::describeHostBlock(block) + " (reader busy: not heard)"});
        return {};
    }
    ++blocksReceived_;

    // An empty block gets -1, which matches neither address, so it is traced as ignored and goes
    // unanswered.
    const int nad = block.empty() ? -1 : block[0];
    // The length test comes first so that block[2] exists when it is read. LEN must account for
    // the whole block: 5 bytes need LEN 1, for NAD, PCB, LEN and LRC add 4.
    const bool sound = block.size() >= 4 && block.size() == block[2] + 4u &&
                       lrc(block, block.size() - 1) == block.back();
    std::string text = "host->" + decode::describeHostBlock(block);
    // The current block is already counted, so with silentAfter 2 the first two blocks are handled
    // and the third meets silence; 0 means silence from the start.
    if (config_.silentAfter >= 0 && blocksReceived_ > config_.silentAfter) {
        text += " (reader silent)";
    } else if (nad != decode::kNadToReader && nad != decode::kNadCard) {
        text += " (not for this reader: ignored)";
    }
    trace_.push_back({nowMs, Direction::HostToReader, block, text});

    if (config_.silentAfter >= 0 && blocksReceived_ > config_.silentAfter) {
        return {};
    }
    // The address is tested before fire(), so blocks for other nodes use up no occasion. The
    // host's block is not looked at further: sequence bits and chains stay as they were, even if
    // it was damaged.
    if ((nad == decode::kNadToReader || nad == decode::kNadCard) && config_.askForever.fire()) {
        Link &link = nad == decode::kNadToReader ? *reader_ : *card_;
        const uint8_t value = config_.askPcb == 0xC1 ? 0xFE : config_.wtxValue;
        sendControl(link, config_.askPcb, {value}, " (asks again)");
        return out_;
    }
    if (nad == decode::kNadToReader) {
        handleBlock(*reader_, block, sound);
    } else if (nad == decode::kNadCard) {
        // A block for the card goes to its link only while the card is powered with T=1. Such a
        // block also ends the time in which a PPS is accepted. The refusal in the other branch
        // goes straight to emit, so neither link remembers it as its last block.
        if (powered_ && protocol_ == 1) {
            ppsAllowed_ = false;
            handleBlock(*card_, block, sound);
        } else {
            // The card cannot answer: the reader answers itself, from its own address.
            emit(makeBlock(decode::kNadFromReader, 0x82), 0, "reader", " (no active T=1 card)");
        }
    }
    return out_;
}

// Sorts by the top PCB bits: 0 is an I-block, 10 an R-block, 11 an S-block. The handlers index
// into the block without checking its size, so an unsound one must be turned away here.
void ReaderModel::handleBlock(Link &link, const Bytes &block, bool sound)
{
    if (!sound) {
        sendError(link, 0x01, "EDC");
        return;
    }
    const uint8_t pcb = block[1];
    if ((pcb & 0x80) == 0) {
        handleIBlock(link, block);
    } else if ((pcb & 0xC0) == 0x80) {
        handleRBlock(link, block);
    } else {
        handleSBlock(link, block);
    }
}

void ReaderModel::handleIBlock(Link &link, const Bytes &block)
{
    const uint8_t pcb = block[1];
    const int ns = (pcb >> 6) & 1;
    const bool more = (pcb & 0x20) != 0;
    // The low five bits of an I-block's PCB must be zero; bit 6 is N(S) and bit 5 says that more
    // follows.
    if (pcb & 0x1F) {
        sendError(link, 0x02, "bad PCB");
        return;
    }
    // The host may not start a message while a chain of ours waits for its R-block or an S-request
    // waits for its response. Accepting one would mix two exchanges in the same link state.
    if (link.txChaining || link.wait != Link::Wait::None) {
        sendError(link, 0x02, "I-block while the reader is sending");
        return;
    }
    // Also catches a repeat of a block already taken: after N(S)=0 is accepted nr is 1, so the
    // same block again is refused, not appended twice. The refusal carries N(R)=1, which shows the
    // host where the link stands.
    if (ns != link.nr) {
        sendError(link, 0x02, "sequence error");
        return;
    }
    if (block[2] > link.maxInf) {
        sendError(link, 0x02, "INF longer than " + std::to_string(link.maxInf));
        return;
    }
    // Accepted: it also acknowledges the reader's last I-block.
    link.nr ^= 1;
    // From here a repeat request can no longer bring back the previous reply, which the host has
    // acknowledged by moving on.
    link.pendingValid = false;
    link.rx.insert(link.rx.end(), block.begin() + 3, block.end() - 1);
    Counted &abort = &link == reader_.get() ? config_.abortReader : config_.abortCard;
    if (more) {
        // In mid-chain the abort discards what has been collected and waits for the host's S(ABORT
        // response) in place of acknowledging the part.
        if (abort.fire()) {
            link.rx.clear();
            link.wait = Link::Wait::Abort;
            sendControl(link, 0xC2);
        } else {
            // nr has already been flipped, so the R-block names the next block expected: after
            // N(S)=0 it is 0x90.
            sendControl(link, static_cast<uint8_t>(0x80 | link.nr << 4));
        }
        return;
    }
    Bytes message = std::move(link.rx);
    link.rx.clear();
    int64_t delayMs = 0;
    Bytes reply;
    bool wtx = false;
    if (&link == reader_.get()) {
        // The command is carried out before WTX or abort is decided, so its effects stand even
        // when the reply is held back or replaced by an abort request.
        reply = readerCommand(message, delayMs);
        wtx = config_.wtxReader.fire();
    } else {
        CardAnswer answer = card().t1Apdu(message);
        // cardLost resets this very link, so nothing may be sent on it afterwards; the reply goes
        // out under the reader's address and the method ends.
        if (!answer.ok()) {
            // The reader answers in the card's place, as for a card that cannot.
            cardLost(answer.status == CardAnswer::Status::Mute ? "card mute" : "card gone");
            emit(makeBlock(decode::kNadFromReader, 0x82), 0, "reader", " (no active T=1 card)");
            return;
        }
        reply = std::move(answer.bytes);
        const bool slow = message.size() > 1 &&
                          std::find(config_.slowIns.begin(), config_.slowIns.end(), message[1]) != config_.slowIns.end();
        // fire() stands before the test of slow so that the occasion is counted for slow
        // instructions too.
        wtx = config_.wtxCard.fire() || slow;
        // The first part of the computation passes before the first request for time, so
        // computeStep takes its share here already.
        if (slow && config_.computeMs > 0) {
            link.computeLeft = config_.computeMs;
            delayMs = computeStep(link);
        }
    }
    if (abort.fire()) {
        link.wait = Link::Wait::Abort;
        sendControl(link, 0xC2);
        return;
    }
    startReply(link, std::move(reply), delayMs, wtx);
}

void ReaderModel::handleRBlock(Link &link, const Bytes &block)
{
    const uint8_t pcb = block[1];
    const int nr = (pcb >> 4) & 1;
    const bool error = (pcb & 0x03) != 0;
    // Bits 2, 3 and 5 must be clear and an R-block carries no INF. Bit 4 is N(R) and the two low
    // bits are the error code.
    if ((pcb & 0x2C) != 0 || block[2] != 0) {
        sendError(link, 0x02, "bad R-block");
        return;
    }
    // The block the host missed is the S-request itself, so that goes out again and the wait
    // continues.
    if (link.wait != Link::Wait::None) {
        send(link, link.lastAny, 0, " (again)");
        return;
    }
    if (link.txChaining) {
        // In a chain, N(R) differing from the number just sent means the block arrived. With
        // pendingNs 0, 0x90 brings the next part, while 0x80, or any R-block with an error code,
        // brings the same part again.
        if (nr != link.pendingNs && !error) {
            sendNextChunk(link, 0);   // the host took the chained block
        } else {
            send(link, link.pendingI, 0, " (again)");
        }
        return;
    }
    // The reply is repeated even if some other block, such as an error R-block, was sent after it.
    // Any other N(R) gets the last block sent, and a link that has sent nothing answers with the
    // number it expects.
    if (link.pendingValid && nr == link.pendingNs) {
        send(link, link.pendingI, 0, " (again)");   // the reply did not arrive whole
    } else if (!link.lastAny.empty()) {
        send(link, link.lastAny, 0, " (again)");
    } else {
        sendControl(link, static_cast<uint8_t>(0x80 | link.nr << 4));
    }
}

// Each accepted case returns; a break means a wrong length, value or moment and ends in the error
// R-block at the bottom.
void ReaderModel::handleSBlock(Link &link, const Bytes &block)
{
    const uint8_t pcb = block[1];
    const uint8_t len = block[2];
    switch (pcb) {
    case 0xC0:   // RESYNCH request
        if (len != 0) {
            break;
        }
        // The reset comes before the response, so the response is what lastAny holds afterwards.
        resetLink(link);
        sendControl(link, 0xE0);
        return;
    case 0xC1:   // IFS request: the host's receive size from now on
        if (len != 1 || block[3] == 0) {
            break;
        }
        // Holds until a RESYNCH or a reset of the card restores the default. A value of 255 is
        // accepted here and limited to 254 in sendNextChunk.
        link.ifsd = block[3];
        sendControl(link, 0xE1, {block[3]});
        return;
    case 0xC2:   // ABORT request: whatever chain is under way ends
        if (len != 0) {
            break;
        }
        link.rx.clear();
        link.tx.clear();
        link.txChaining = false;
        link.pendingValid = false;
        link.wait = Link::Wait::None;
        sendControl(link, 0xE2);
        return;
    case 0xE3:   // WTX response: the reply that waited goes out now
        if (link.wait != Link::Wait::Wtx || len != 1) {
            break;
        }
        // Cleared before startReply, which sets the wait again when more time is needed.
        link.wait = Link::Wait::None;
        // The last trace entry is still the host's block, as nothing has been emitted for it yet.
        // A different value is noted there and otherwise accepted.
        if (block[3] != link.wtxAsked) {
            trace_.back().text += " (not the value asked for)";
        }
        // With computeMs 1000 and wtxEveryMs 400 the requests come after 400, 400 and 200 ms, and
        // the third response releases the reply. In this branch startReply puts the reply back
        // into held, so held must not be cleared.
        if (link.computeLeft > 0) {
            const int64_t step = computeStep(link);
            startReply(link, std::move(link.held), step, true);  // still computing: ask again
            return;
        }
        startReply(link, std::move(link.held), config_.wtxReplyDelayMs, false);
        link.held.clear();
        return;
    case 0xE2:   // ABORT response to the reader's own request
        if (link.wait != Link::Wait::Abort || len != 0) {
            break;
        }
        link.wait = Link::Wait::None;
        link.rx.clear();
        link.tx.clear();
        link.txChaining = false;
        // With both directions emptied, the R-block tells the host which N(S) to send next.
        sendControl(link, static_cast<uint8_t>(0x80 | link.nr << 4));
        return;
    default:
        break;
    }
    sendError(link, 0x02, "unexpected S-block");
}

// Back to the state after an ATR or RESYNCH: both numbers 0, no chain, no wait, the default IFSD.
// maxInf and lastAny are left alone; powerOn and powerDown deal with lastAny themselves.
void ReaderModel::resetLink(Link &link)
{
    link.ns = 0;
    link.nr = 0;
    link.ifsd = link.ifsdDefault;
    link.rx.clear();
    link.tx.clear();
    link.txOffset = 0;
    link.txChaining = false;
    link.pendingValid = false;
    link.pendingI.clear();
    link.wait = Link::Wait::None;
    link.held.clear();
    link.computeLeft = 0;
}

int64_t ReaderModel::computeStep(Link &link) const
{
    // The lower bound of 1 ms makes each step shorten computeLeft, so the computation ends even
    // when wtxEveryMs is 0.
    const int64_t step = std::min(link.computeLeft, std::max<int64_t>(config_.wtxEveryMs, 1));
    link.computeLeft -= step;
    return step;
}

void ReaderModel::startReply(Link &link, Bytes message, int64_t delayMs, bool wtx)
{
    if (wtx) {
        link.held = std::move(message);
        link.wait = Link::Wait::Wtx;
        // Kept with the link because config() lets the value be changed before the response comes
        // in.
        link.wtxAsked = config_.wtxValue;
        send(link, makeBlock(link.nad, 0xC3, {config_.wtxValue}), delayMs, "");
        return;
    }
    link.tx = std::move(message);
    link.txOffset = 0;
    sendNextChunk(link, delayMs);
}

// Cuts the next I-block from tx. A 70-byte card reply at IFSD 32 goes out as 32, 32 and 6 bytes
// with PCBs 0x20, 0x60 and 0x00 if ns was 0. An empty message still makes one I-block with no INF.
void ReaderModel::sendNextChunk(Link &link, int64_t delayMs)
{
    int limit = link.ifsd;
    if (&link == reader_.get()) {
        limit = std::min(limit, config_.readerChunk);
    }
    // At least 1, or a chain would never advance with a readerChunk of 0; at most 254, whatever
    // IFSD was set.
    limit = std::clamp(limit, 1, 254);
    const size_t left = link.tx.size() - link.txOffset;
    const size_t chunk = std::min(left, static_cast<size_t>(limit));
    const bool more = left > chunk;
    const auto from = link.tx.begin() + static_cast<long>(link.txOffset);
    const Bytes inf(from, from + static_cast<long>(chunk));
    link.txOffset += chunk;
    link.txChaining = more;
    link.pendingNs = link.ns;
    link.pendingI = makeBlock(link.nad, static_cast<uint8_t>(link.ns << 6 | (more ? 0x20 : 0x00)), inf);
    link.pendingValid = true;
    // Flipped on sending, not on acknowledgement. Repeats must therefore use the stored pendingI,
    // because a block built again would carry the wrong number.
    link.ns ^= 1;
    send(link, link.pendingI, delayMs, "");
}

void ReaderModel::sendControl(Link &link, uint8_t pcb, const Bytes &inf, const std::string &note)
{
    send(link, makeBlock(link.nad, pcb, inf), 0, note);
}

void ReaderModel::sendError(Link &link, uint8_t code, const std::string &why)
{
    // N(R) is the number still expected, so the host can tell which block to repeat: nr 1 with
    // code 2 gives 0x92.
    sendControl(link, static_cast<uint8_t>(0x80 | link.nr << 4 | code), {}, " (" + why + ")");
}

void ReaderModel::send(Link &link, const Bytes &block, int64_t delayMs, const std::string &note)
{
    // Stored before emit applies any faults to its own copy, so a repeat starts from the intact
    // block. On a repeat, block can be lastAny itself; assigning a vector to itself leaves it
    // unchanged.
    link.lastAny = block;
    emit(block, delayMs, link.name, note);
}

void ReaderModel::emit(Bytes block, int64_t delayMs, const std::string &from, std::string note)
{
    delayMs += config_.turnaroundMs;
    const bool delayed = config_.delayReply.fire();
    if (delayed) {
        delayMs += config_.delayReplyMs;
        note += " [delayed " + std::to_string(config_.delayReplyMs) + " ms]";
    }
    // Taken before inboundMs_ is added, as that figure is already rounded. After 5 paced bytes and
    // a 10 ms turnaround, delayUs is 15729 and delayMs is 15.
    const int64_t delayUs = delayMs * 1000 + inboundUs_;
    delayMs += inboundMs_;
    inboundMs_ = 0;
    inboundUs_ = 0;
    // The NAD fault comes before the LRC fault: it computes a fresh LRC, which would undo an
    // inversion made earlier.
    if (config_.wrongNad.fire()) {
        block[0] = config_.wrongNadValue;
        block.back() = lrc(block, block.size() - 1);
        note += " [NAD changed]";
    }
    if (config_.badLrc.fire()) {
        block.back() ^= 0xFF;
        note += " [bad LRC]";
    }
    // Asked last, so a dropped block still uses up an occasion of the other faults. It appears in
    // the trace but is not queued, and cursorMs_ stays put.
    const bool drop = config_.dropReply.fire();
    if (drop) {
        note += " [dropped]";
    }
    const int64_t byteUs = config_.pace ? kByteUs : 0;
    const int64_t start = cursorMs_ + delayMs;
    if (delayed) {
        // The deaf period lasts until the delayed block starts out, and applies even if that block
        // is then dropped.
        deafUntilMs_ = start;
    }
    trace_.push_back({start, Direction::ReaderToHost, block, from + "->host " + decode::describeBlock(block) + note});
    if (drop) {
        return;
    }
    // Must precede the push_back, which moves the bytes out of block.
    cursorMs_ = start + static_cast<int64_t>(block.size()) * byteUs / 1000;
    out_.push_back({std::move(block), delayMs, byteUs, delayUs, config_.pace ? kByteNs : 0});
}

// ---------------------------------------------------------------------------
// Reader commands. Reply INF: the two leading bytes, status 0x00 and the
// second status byte, then the data.

Bytes ReaderModel::readerReply(uint8_t code, uint8_t sw2, const Bytes &data)
{
    Bytes reply{config_.leadBytes[0], config_.leadBytes[1], 0x00, sw2};
    auto it = config_.statusOverride.find(code);
    // The counter advances only for replies to this command code. Just the two status bytes are
    // replaced; the data still follows.
    if (it != config_.statusOverride.end() && it->second.when.fire()) {
        reply[2] = it->second.sw1;
        reply[3] = it->second.sw2;
    }
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

Bytes ReaderModel::readerCommand(const Bytes &m, int64_t &delayMs)
{
    // Read before the checks so that statusOverride can match refused commands too; a message
    // shorter than two bytes counts as code 0x00.
    const uint8_t code = m.size() > 1 ? m[1] : 0x00;
    if (m.empty() || m[0] != decode::kReaderClass) {
        return readerReply(code, kStatusBadClass);
    }
    if (m.size() < 2) {
        return readerReply(code, kStatusBadLength);
    }
    // Cannot wrap below zero, since shorter messages have returned by now.
    const size_t params = m.size() - 2;
    switch (code) {
    case decode::kCmdIdentify:
        if (params != 0) {
            return readerReply(code, kStatusBadLength);
        }
        return readerReply(code, kStatusOk, Bytes(config_.ident.begin(), config_.ident.end()));
    case decode::kCmdStartUpA:
    case decode::kCmdStartUpB:
    case decode::kCmdClosing:
        return readerReply(code, params == 0 ? kStatusOk : kStatusBadLength);
    case decode::kCmdStartUpParameters:
        return readerReply(code, params == 2 ? kStatusOk : kStatusBadLength);
    case decode::kCmdSense: {
        if (params != 0) {
            return readerReply(code, kStatusBadLength);
        }
        // Bit 6: a card is present; bits 3 to 7 all set: T=1, bits 3 to 6: T=0;
        // bit 0: the card is powered.
        uint8_t state = 0x00;
        const Bytes atr = card().atr();   // empty: no card
        if (atr.empty()) {
            // A card that vanished while powered is noticed here. cardLost clears powered_, so bit
            // 0 stays clear in the state reported below; a powered T=1 card gives 0xF9.
            if (powered_) {
                cardLost("card gone");
            }
        } else {
            state = atrTraits(atr).protocol == 1 ? 0xF8 : 0x78;
        }
        if (powered_) {
            state |= 0x01;
        }
        return readerReply(code, kStatusOk, {state});
    }
    case decode::kCmdEject:
        if (params != 0) {
            return readerReply(code, kStatusBadLength);
        }
        if (!card().present()) {
            return readerReply(code, kStatusNoCard);
        }
        // The card is powered down, and its link reset, before it leaves the slot.
        powerDown();
        card().eject();
        return readerReply(code, kStatusOk);
    case decode::kCmdPowerOn:
        return powerOn(m);
    case decode::kCmdPps:
        return pps(m);
    case decode::kCmdPowerOff:
        if (params != 0) {
            return readerReply(code, kStatusBadLength);
        }
        return powerOff(delayMs);
    case decode::kCmdT0Transfer:
        return t0Transfer(m);
    default:
        return readerReply(code, kStatusUnknownCommand);
    }
}

// The reader's own link is left untouched throughout, because the reply to this command still has
// to go out on it.
Bytes ReaderModel::powerOn(const Bytes &m)
{
    if (m.size() != 4) {
        return readerReply(decode::kCmdPowerOn, kStatusBadLength);
    }
    if (m[2] > 1 || m[3] != 0x32) {
        return readerReply(decode::kCmdPowerOn, kStatusRefused);
    }
    if (!card().present()) {
        return readerReply(decode::kCmdPowerOn, kStatusNoCard);
    }
    // A cold or warm reset: the card starts over, and so does its T=1 link.
    CardAnswer atr = card().powerOn();
    const AtrTraits traits = atrTraits(atr.bytes);
    if (!atr.ok() || !traits.valid) {
        // No ATR: to the host the slot holds no card that answers.
        cardLost(atr.status == CardAnswer::Status::Mute ? "card mute" : "no ATR");
        return readerReply(decode::kCmdPowerOn, kStatusNoCard);
    }
    powered_ = true;
    ppsAllowed_ = true;
    // A power-off under way is forgotten; the next one starts its busy time afresh.
    busyStart_ = -1;
    protocol_ = traits.protocol;
    ta1_ = traits.ta1;
    resetLink(*card_);
    // Otherwise an R-block to the fresh card could bring back a block from before the reset.
    card_->lastAny.clear();
    // Read from the configuration again, since resetLink restored the default stored earlier and
    // config() may have changed it.
    card_->ifsd = card_->ifsdDefault = config_.cardIfsdDefault;
    card_->maxInf = traits.ifsc;
    return readerReply(decode::kCmdPowerOn, kStatusOk, atr.bytes);
}

Bytes ReaderModel::pps(const Bytes &m)
{
    if (m.size() != 6) {
        return readerReply(decode::kCmdPps, kStatusBadLength);
    }
    if (!card().present() || !powered_) {
        return readerReply(decode::kCmdPps, kStatusNoCard);
    }
    const Bytes request(m.begin() + 2, m.end());
    const uint8_t protocol = static_cast<uint8_t>(protocol_);
    const uint8_t ta1 = ta1_;
    const bool allowed = ppsAllowed_;
    // Cleared before the request is judged, so a refused PPS uses up the one chance as well. For a
    // T=1 card with TA1 0x13, FF 11 13 FD is valid, and on success it is echoed.
    ppsAllowed_ = false;
    // Only right after the ATR; PPSS FF, PPS1 alone, the card's protocol, the
    // card's own FI/DI or the defaults, and a check byte that makes all four XOR to 0.
    const bool valid = allowed && request[0] == 0xFF && (request[1] & 0xF0) == 0x10 &&
                       (request[1] & 0x0F) == protocol && (request[2] == ta1 || request[2] == 0x11) &&
                       (request[0] ^ request[1] ^ request[2] ^ request[3]) == 0;
    if (!valid) {
        return readerReply(decode::kCmdPps, kStatusPpsFailed);
    }
    return readerReply(decode::kCmdPps, kStatusOk, request);
}

Bytes ReaderModel::powerOff(int64_t &delayMs)
{
    // Powering down takes busyMs: the first request starts it and every
    // request until it is over is answered busy; the one after is told 0xAA.
    if (config_.busyMs > 0 && (powered_ || busyStart_ >= 0)) {
        if (busyStart_ < 0) {
            busyStart_ = now_;
        }
        if (now_ - busyStart_ < config_.busyMs) {
            delayMs = config_.busyReplyMs;
            return readerReply(decode::kCmdPowerOff, kStatusBusy);
        }
        powerDown();
        return readerReply(decode::kCmdPowerOff, kStatusPoweredDown);
    }
    powerDown();
    return readerReply(decode::kCmdPowerOff, kStatusOk);
}

// Ends card power, the PPS chance and any busy period together, so that none outlives the others.
// The reader link keeps its sequence numbers.
void ReaderModel::powerDown()
{
    powered_ = false;
    ppsAllowed_ = false;
    busyStart_ = -1;
    card().powerOff();
    resetLink(*card_);
    card_->lastAny.clear();
}

Bytes ReaderModel::t0Transfer(const Bytes &m)
{
    if (!card().present() || !powered_) {
        return readerReply(decode::kCmdT0Transfer, kStatusNoCard);
    }
    if (protocol_ != 0) {
        return readerReply(decode::kCmdT0Transfer, kStatusWrongProtocol);
    }
    ppsAllowed_ = false;
    // readerCommand has made sure of two leading bytes, so the range is valid; it may be empty.
    CardAnswer answer = card().t0Tpdu(Bytes(m.begin() + 2, m.end()));
    // Must come before the general failure test: a refused TPDU leaves the card powered, whereas
    // the other failures power it down through cardLost.
    if (answer.status == CardAnswer::Status::Refused) {
        return readerReply(decode::kCmdT0Transfer, kStatusRefused);
    }
    if (!answer.ok()) {
        cardLost(answer.status == CardAnswer::Status::Mute ? "card mute" : "card gone");
        return readerReply(decode::kCmdT0Transfer, kStatusNoCard);
    }
    return readerReply(decode::kCmdT0Transfer, kStatusOk, answer.bytes);
}

void ReaderModel::cardLost(const std::string &why)
{
    if (!trace_.empty()) {
        // The reason is added to the host's block that brought it to light, as the reply has not
        // been traced yet.
        trace_.back().text += " (" + why + ")";
    }
    powerDown();
}

}  // namespace emu
