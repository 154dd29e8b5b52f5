// SPDX-License-Identifier: BSD-3-Clause
// Every peer behaviour up to a depth: runs the T=1 engine's exchanges in
// virtual time against a peer that answers each block the library sends with
// one answer drawn from a fixed alphabet, for every sequence of answers up to
// the depth (the peer is silent after it), and checks what must hold whatever
// the peer does.
//
// The sequences form a tree: a prefix is run with silence after it, and its
// extensions are run only when the exchange went on past the prefix (when the
// prefix's last answer ended it, every extension is the same run). Each run
// starts from scratch; the work is shared by forked worker processes, since
// the engine's statics allow one exchange per process at a time.
//
// Usage: t1_exhaustive [--depth N] [--jobs N] [--show N]
//   (or RW_EXH_DEPTH, RW_EXH_JOBS). Exit status 0 when every sequence holds.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "reset.h"
#include "t1/t1.h"
#include "wire_vocabulary.h"

namespace {

using sim::Bytes;

// ---- The alphabet of answers, from the peer's side -------------------------
enum Letter : uint8_t {
    I_NS0_M0,
    I_NS0_M1,
    I_NS1_M0,
    I_NS1_M1,
    R_NR0_OK,
    R_NR0_EDC,
    R_NR0_OTHER,
    R_NR1_OK,
    R_NR1_EDC,
    R_NR1_OTHER,
    S_IFS_REQUEST,
    S_ABORT_REQUEST,
    S_WTX_REQUEST,
    S_RESYNCH_RESPONSE,
    S_IFS_RESPONSE_SAME,
    S_IFS_RESPONSE_BELOW,
    S_IFS_RESPONSE_ABOVE,
    S_ABORT_RESPONSE,
    BAD_LRC,
    UNKNOWN_PCB,
    WRONG_NAD,
    SILENCE,
    TRUNCATED,
    READER_NAD,  // only for blocks to the card
    LETTER_COUNT
};

constexpr const char *LETTER_NAMES[LETTER_COUNT] = {
    "I(ns0,m0)",      "I(ns0,m1)",       "I(ns1,m0)",        "I(ns1,m1)",     "R(nr0)",
    "R(nr0,edc)",     "R(nr0,other)",    "R(nr1)",           "R(nr1,edc)",    "R(nr1,other)",
    "S(IFS req 32)",  "S(ABORT req)",    "S(WTX req 3)",     "S(RESYNCH resp)", "S(IFS resp =)",
    "S(IFS resp <)",  "S(IFS resp >)",   "S(ABORT resp)",    "bad LRC",       "unknown PCB 0xC0",
    "wrong NAD 0x20", "silence",         "truncated I",      "reader NAD 0x21",
};

constexpr uint8_t IFS_REQUESTED = 0x80;  // what the library's S(IFS request) carries
constexpr uint8_t PEER_IFS = 0x20;       // what the peer's S(IFS request) asks for
constexpr uint8_t PEER_WTX = 3;
constexpr uint8_t WRONG_NAD_BYTE = 0x20;
constexpr int INF_SIZE = 3;  // every I-block of the peer

bool isIBlock(uint8_t letter) { return letter <= I_NS1_M1; }
int nsOf(uint8_t letter) { return letter == I_NS1_M0 || letter == I_NS1_M1 ? 1 : 0; }
bool moreOf(uint8_t letter) { return letter == I_NS0_M1 || letter == I_NS1_M1; }

// The INF of the peer's I-block at a position names that position, so a
// reply shows which blocks were taken and in which order.
Bytes infAt(int position)
{
    const auto tag = static_cast<uint8_t>(position + 1);
    return {tag, 0x5A, static_cast<uint8_t>(~tag)};
}

Bytes answerOf(uint8_t letter, int position, uint8_t nad)
{
    switch (letter) {
    case I_NS0_M0: return wire::block(nad, wire::I_NS0, infAt(position));
    case I_NS0_M1: return wire::block(nad, wire::I_MORE_NS0, infAt(position));
    case I_NS1_M0: return wire::block(nad, wire::I_NS1, infAt(position));
    case I_NS1_M1: return wire::block(nad, wire::I_MORE_NS1, infAt(position));
    case R_NR0_OK: return wire::block(nad, wire::R_NR0);
    case R_NR0_EDC: return wire::block(nad, wire::R_EDC_ERROR_NR0);
    case R_NR0_OTHER: return wire::block(nad, wire::R_OTHER_ERROR_NR0);
    case R_NR1_OK: return wire::block(nad, wire::R_NR1);
    case R_NR1_EDC: return wire::block(nad, wire::R_EDC_ERROR_NR1);
    case R_NR1_OTHER: return wire::block(nad, wire::R_OTHER_ERROR_NR1);
    case S_IFS_REQUEST: return wire::block(nad, wire::S_IFS_REQUEST, {PEER_IFS});
    case S_ABORT_REQUEST: return wire::block(nad, wire::S_ABORT_REQUEST);
    case S_WTX_REQUEST: return wire::block(nad, wire::S_WTX_REQUEST, {PEER_WTX});
    case S_RESYNCH_RESPONSE: return wire::block(nad, wire::S_RESYNCH_RESPONSE);
    case S_IFS_RESPONSE_SAME: return wire::block(nad, wire::S_IFS_RESPONSE, {IFS_REQUESTED});
    case S_IFS_RESPONSE_BELOW: return wire::block(nad, wire::S_IFS_RESPONSE, {IFS_REQUESTED - 1});
    case S_IFS_RESPONSE_ABOVE: return wire::block(nad, wire::S_IFS_RESPONSE, {IFS_REQUESTED + 1});
    case S_ABORT_RESPONSE: return wire::block(nad, wire::S_ABORT_RESPONSE);
    case BAD_LRC: return wire::damaged(wire::block(nad, wire::I_NS0, infAt(position)));
    case UNKNOWN_PCB: return wire::block(nad, wire::S_RESYNCH_REQUEST);
    case WRONG_NAD: return wire::block(WRONG_NAD_BYTE, wire::I_NS0, infAt(position));
    case SILENCE: return {};
    case TRUNCATED: return wire::truncated(wire::block(nad, wire::I_NS0, infAt(position)), 5);
    case READER_NAD: return wire::block(wire::NAD_FROM_READER, wire::I_NS0, infAt(position));
    default: return {};
    }
}

// ---- The exchanges ---------------------------------------------------------
enum class Op { Message, Control };

struct Config {
    const char *name;
    Op op;
    int32_t route;     // message
    int32_t chunks;    // message: number of I-blocks it takes
    int32_t capacity;  // message: the caller's buffer (0: the message length)
    int32_t nad;       // control
    int32_t request;   // control
    bool toCard;
};

constexpr int32_t SHORT_LENGTH = 3;
// Three reply blocks of the peer (9 bytes) do not fit: the over-long path is
// within reach at depth 3.
constexpr int32_t SHORT_CAPACITY = 8;

const std::array<Config, 10> CONFIGS = {{
    {"message short, reader", Op::Message, ROUTE_READER, 1, SHORT_CAPACITY, 0, 0, false},
    {"message chained, reader", Op::Message, ROUTE_READER, 3, 0, 0, 0, false},
    {"message short, card", Op::Message, ROUTE_CARD, 1, SHORT_CAPACITY, 0, 0, true},
    {"message chained, card", Op::Message, ROUTE_CARD, 3, 0, 0, 0, true},
    {"RESYNCH request, reader", Op::Control, 0, 0, 0, 0x10, REQ_RESYNCH, false},
    {"IFS request, reader", Op::Control, 0, 0, 0, 0x10, REQ_IFS, false},
    {"ABORT request, reader", Op::Control, 0, 0, 0, 0x10, REQ_ABORT, false},
    {"RESYNCH request, card", Op::Control, 0, 0, 0, 0x00, REQ_RESYNCH, true},
    {"IFS request, card", Op::Control, 0, 0, 0, 0x00, REQ_IFS, true},
    {"ABORT request, card", Op::Control, 0, 0, 0, 0x00, REQ_ABORT, true},
}};

int alphabetSize(const Config &c) { return c.toCard ? LETTER_COUNT : LETTER_COUNT - 1; }

int32_t kindOf(const Config &c) { return c.op == Op::Message ? KIND_MESSAGE : c.request + 1; }

// Starting sequence bits (sendSeq, recvSeq) of the addressee: all four pairs.
constexpr int PAIR_COUNT = 4;

constexpr int MAX_DEPTH = 16;
constexpr int SILENT_BOUND = 6;  // transfers an exchange may still make once the peer is silent
constexpr int MAX_FRAMES = MAX_DEPTH + SILENT_BOUND + 2;
constexpr size_t GUARD_SIZE = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

// ---- The peer --------------------------------------------------------------
struct Frame {
    uint8_t nad;
    uint8_t pcb;
    uint8_t len;
    uint8_t inf0;
    bool sound;  // LEN + 4 bytes with a correct LRC
    uint32_t totalMs;
    uint32_t intervalMs;
};

class AlphabetPeer : public sim::Peer {
public:
    // answers[letter][position], for the exchange's answering NAD.
    void prepare(uint8_t nad, int depth)
    {
        for (int l = 0; l < LETTER_COUNT; ++l) {
            for (int p = 0; p < depth; ++p) {
                answers_[l][p] = answerOf(static_cast<uint8_t>(l), p, nad);
            }
        }
    }

    void start(const uint8_t *sequence, int length, int allowedFrames)
    {
        sequence_ = sequence;
        length_ = length;
        allowed_ = allowedFrames;
        count = 0;
        overrun = false;
    }

    void onFrame(int port, const Bytes &frame) override
    {
        const int i = count++;
        if (i < MAX_FRAMES) {
            Frame &f = frames[static_cast<size_t>(i)];
            f = Frame{};
            if (frame.size() >= 3) {
                f.nad = frame[0];
                f.pcb = frame[1];
                f.len = frame[2];
                f.inf0 = frame.size() > 4 ? frame[3] : 0;
                uint8_t lrc = 0;
                for (uint8_t b : frame) {
                    lrc ^= b;
                }
                f.sound = frame.size() == static_cast<size_t>(f.len) + 4 && lrc == 0;
            }
            const auto &records = sim::records();
            for (size_t j = records.size(); j-- > 0;) {
                if (records[j].call == sim::Call::SetTimeouts) {
                    f.totalMs = records[j].timeouts.readTotalTimeoutConstant;
                    f.intervalMs = records[j].timeouts.readIntervalTimeout;
                    break;
                }
            }
        }
        if (i >= allowed_) {
            // The exchange has gone on too long: a failing read ends it.
            overrun = true;
            sim::failNext(sim::Call::Read);
            return;
        }
        if (i < length_ && sequence_[i] != SILENCE) {
            sim::queue(port, answers_[sequence_[i]][static_cast<size_t>(i)]);
        }
    }

    std::array<Frame, MAX_FRAMES> frames{};
    int count = 0;
    bool overrun = false;

private:
    std::array<std::array<Bytes, MAX_DEPTH>, LETTER_COUNT> answers_;
    const uint8_t *sequence_ = nullptr;
    int length_ = 0;
    int allowed_ = 0;
};

// ---- One run ---------------------------------------------------------------
struct Runner {
    const Config *config = nullptr;
    int pair = 0;
    AlphabetPeer peer;
    std::vector<uint8_t> buffer;
    Bytes message;
    int32_t capacity = 0;
    int32_t ifs = 0;
    int runsSinceReset = 0;

    void setUp(const Config &c, int startPair, int depth)
    {
        config = &c;
        pair = startPair;
        peer.prepare(c.toCard ? wire::NAD_CARD : wire::NAD_FROM_READER, depth);
        ifs = c.route == ROUTE_CARD ? PORT_DEFAULTS.cardIfsc : PORT_DEFAULTS.readerIfs;
        message.clear();
        if (c.op == Op::Message) {
            const int32_t length = c.chunks == 1 ? SHORT_LENGTH : (c.chunks - 1) * ifs + 1;
            for (int32_t i = 0; i < length; ++i) {
                message.push_back(static_cast<uint8_t>(i * 7 + 1));
            }
            capacity = c.capacity != 0 ? c.capacity : length;
            buffer.assign(static_cast<size_t>(capacity) + GUARD_SIZE, 0);
        }
        freshLine();
    }

    // The simulated line keeps records of every call: start it again now and
    // then so that they do not pile up.
    void freshLine()
    {
        sim::reset();
        sim::resetLinkState();
        sim::resetEngineState();
        sim::addDevice(1);
        COM_Open(1);
        sim::setPeer(&peer);
        runsSinceReset = 0;
    }

    struct Outcome {
        int32_t status = 0;
        int32_t length = 0;
        int transfers = 0;
        int64_t elapsedMs = 0;
        bool overrun = false;
    };

    Outcome run(const uint8_t *sequence, int length)
    {
        if (++runsSinceReset > 2000) {
            freshLine();
        }
        PortContext &port = PortTable[1];
        port = PORT_DEFAULTS;
        port.openPort = 1;
        sim::resetEngineState();
        const int32_t send = pair >> 1;
        const int32_t recv = pair & 1;
        if (config->toCard) {
            port.cardSendSeq = send;
            port.cardRecvSeq = recv;
        } else {
            port.readerSendSeq = send;
            port.readerRecvSeq = recv;
        }
        // IFS and ABORT request exchanges work on the bits as they stand.
        T1PortTable[1].protocol.sendSeq = send;
        T1PortTable[1].protocol.recvSeq = recv;

        int effective = length;
        while (effective > 0 && sequence[effective - 1] == SILENCE) {
            --effective;
        }
        peer.start(sequence, length, effective + SILENT_BOUND);
        Outcome out;
        const int64_t start = sim::nowMs();
        if (config->op == Op::Message) {
            std::fill(buffer.begin(), buffer.end(), GUARD_BYTE);
            std::copy(message.begin(), message.end(), buffer.begin());
            out.length = static_cast<int32_t>(message.size());
            out.status = T1_Exchange(1, &out.length, std::span<uint8_t>(buffer.data(), static_cast<size_t>(capacity)),
                                     config->route);
        } else {
            out.status = T1_Control(1, config->nad, config->request, config->request == REQ_IFS ? IFS_REQUESTED : 0);
        }
        out.elapsedMs = sim::nowMs() - start;
        out.transfers = peer.count;
        out.overrun = peer.overrun;
        return out;
    }

    bool statusAllowed(int32_t status) const
    {
        const int32_t kind = kindOf(*config);
        switch (status) {
        case STATUS_OK: return kind != KIND_ABORT;
        case STATUS_EDC_OR_SILENCE:
        case STATUS_BAD_BLOCK:
        case STATUS_NO_ANSWER:
        case STATUS_SEQUENCE:
        case STATUS_ABORTED:
        case STATUS_RESEND_ASKED:
        case STATUS_PROTOCOL:
        case STATUS_RESYNCH_FAILED:
        case STATUS_UNEXPECTED_ANSWER: return true;
        case STATUS_CARD_MUTE: return config->toCard;
        case STATUS_IFS_LARGER: return kind == KIND_IFS;
        case STATUS_REPLY_TOO_LONG: return kind == KIND_MESSAGE;
        default: return false;
        }
    }

    // A successful message exchange: the reply is the INF of peer I-blocks
    // in the order sent, each taken once, chained with alternating N(S), the
    // last one without M and the answer that ended the exchange, none from
    // before an ABORT that the library answered.
    std::string checkReply(const uint8_t *sequence, int length, const Outcome &out) const
    {
        if (out.length <= 0 || out.length % INF_SIZE != 0 || out.length > capacity) {
            return "reply length " + std::to_string(out.length) + " is no whole number of peer INF fields";
        }
        int lastAbort = -1;
        for (int i = 0; i + 1 < out.transfers && i < length; ++i) {
            if (sequence[i] == S_ABORT_REQUEST &&
                peer.frames[static_cast<size_t>(i + 1)].pcb == wire::S_ABORT_RESPONSE) {
                lastAbort = i;
            }
        }
        const int blocks = out.length / INF_SIZE;
        int previous = -1;
        for (int b = 0; b < blocks; ++b) {
            const uint8_t *chunk = buffer.data() + b * INF_SIZE;
            const int index = chunk[0] - 1;
            if (index < 0 || index >= length || !isIBlock(sequence[index]) ||
                !std::equal(chunk, chunk + INF_SIZE, infAt(index).begin())) {
                return "reply block " + std::to_string(b) + " is not the INF of a peer I-block";
            }
            if (index <= previous) {
                return "reply blocks out of order or taken twice";
            }
            if (index <= lastAbort) {
                return "reply holds a block from before the answered ABORT";
            }
            if (previous >= 0 && nsOf(sequence[index]) == nsOf(sequence[previous])) {
                return "reply blocks " + std::to_string(b - 1) + " and " + std::to_string(b) + " have the same N(S)";
            }
            const bool last = b == blocks - 1;
            if (moreOf(sequence[index]) == last) {
                return last ? "reply ends with a chained block" : "reply has a block without M before its end";
            }
            previous = index;
        }
        if (previous != out.transfers - 1) {
            return "the exchange succeeded but its last answer is not the reply's last block";
        }
        const PortContext &port = PortTable[1];
        const int32_t recv = config->toCard ? port.cardRecvSeq : port.readerRecvSeq;
        if (recv != (nsOf(sequence[previous]) ^ 1)) {
            return "stored recvSeq does not follow the last reply block";
        }
        return {};
    }

    std::string checkControlSuccess(const uint8_t *sequence, int length, const Outcome &out) const
    {
        const int last = out.transfers - 1;
        const uint8_t answer = last >= 0 && last < length ? sequence[last] : static_cast<uint8_t>(SILENCE);
        if (config->request == REQ_RESYNCH) {
            if (answer != S_RESYNCH_RESPONSE) {
                return "RESYNCH request succeeded without a RESYNCH response";
            }
            const PortContext &port = PortTable[1];
            const bool zero = config->toCard ? port.cardSendSeq == 0 && port.cardRecvSeq == 0
                                             : port.readerSendSeq == 0 && port.readerRecvSeq == 0;
            if (!zero) {
                return "RESYNCH response left the addressee's sequence pair non-zero";
            }
        } else if (config->request == REQ_IFS) {
            if (answer != S_IFS_RESPONSE_SAME && answer != S_IFS_RESPONSE_BELOW) {
                return "IFS request succeeded without an IFS response at or below the request";
            }
        }
        return {};
    }

    // Every block the library sent is sound, addressed to the exchange's NAD,
    // and went out with the time-outs of its route. On the card route the
    // S(WTX response) to the request just received waits the extended time;
    // the same block sent again later does not (the extension lasts for the
    // one transfer after the request was answered).
    std::string checkFrames(const uint8_t *sequence, int length, const Outcome &out) const
    {
        const uint8_t nad = config->toCard ? wire::NAD_CARD : wire::NAD_TO_READER;
        const bool cardRoute = config->op == Op::Message && config->route == ROUTE_CARD;
        const int n = std::min(out.transfers, MAX_FRAMES);
        for (int i = 0; i < n; ++i) {
            const Frame &f = peer.frames[static_cast<size_t>(i)];
            const std::string which = "block " + std::to_string(i + 1) + " sent ";
            if (!f.sound) {
                return which + "is malformed";
            }
            if (f.nad != nad) {
                return which + "has the wrong NAD";
            }
            uint32_t total = T1_READER_TOTAL_MS;
            uint32_t interval = T1_INTERVAL_MS;
            if (cardRoute) {
                const bool granted = f.pcb == wire::S_WTX_RESPONSE && i > 0 && i - 1 < length &&
                                     sequence[i - 1] == S_WTX_REQUEST;
                const uint32_t multiplier = granted ? std::max<uint32_t>(f.inf0, 1) : 1;
                total = multiplier * static_cast<uint32_t>(PORT_DEFAULTS.bwtMs);
                interval = static_cast<uint32_t>(std::max(PORT_DEFAULTS.cwtMs, T1_INTERVAL_MS));
            }
            if (f.totalMs != total || f.intervalMs != interval) {
                return which + "with time-outs " + std::to_string(f.totalMs) + "/" + std::to_string(f.intervalMs) +
                       " ms instead of " + std::to_string(total) + "/" + std::to_string(interval);
            }
        }
        return {};
    }

    // Empty when every property holds, else what failed.
    std::string check(const uint8_t *sequence, int length, const Outcome &out) const
    {
        if (out.overrun) {
            return "did not end within " + std::to_string(SILENT_BOUND) + " transfers once the peer was silent";
        }
        if (!statusAllowed(out.status)) {
            return "result " + std::to_string(out.status) + " is not a status this exchange can end with";
        }
        const PortContext &port = PortTable[1];
        const ProtocolVariables &protocol = T1PortTable[1].protocol;
        for (int32_t bit : {protocol.sendSeq, protocol.recvSeq, port.readerSendSeq, port.readerRecvSeq,
                            port.cardSendSeq, port.cardRecvSeq}) {
            if (bit != 0 && bit != 1) {
                return "a sequence bit is " + std::to_string(bit);
            }
        }
        if (config->op == Op::Message) {
            if (!std::all_of(buffer.begin() + capacity, buffer.end(), [](uint8_t b) { return b == GUARD_BYTE; })) {
                return "bytes written past the reply buffer";
            }
            if (out.status == STATUS_OK) {
                std::string reply = checkReply(sequence, length, out);
                if (!reply.empty()) {
                    return reply;
                }
            } else if (out.length != static_cast<int32_t>(message.size())) {
                return "failed exchange changed the length to " + std::to_string(out.length);
            }
        } else if (out.status == STATUS_OK) {
            std::string success = checkControlSuccess(sequence, length, out);
            if (!success.empty()) {
                return success;
            }
        }
        int64_t budget = 0;
        for (int i = 0; i < std::min(out.transfers, MAX_FRAMES); ++i) {
            budget += peer.frames[static_cast<size_t>(i)].totalMs;
        }
        if (out.elapsedMs > budget) {
            return "took " + std::to_string(out.elapsedMs) + " ms, more than the " + std::to_string(budget) +
                   " ms of its time-outs";
        }
        return checkFrames(sequence, length, out);
    }

    std::string describe(const uint8_t *sequence, int length, const Outcome &out, const std::string &why) const
    {
        std::string s = std::string(config->name) + ", start sendSeq " + std::to_string(pair >> 1) + " recvSeq " +
                        std::to_string(pair & 1) + ": [";
        for (int i = 0; i < length; ++i) {
            s += i ? ", " : "";
            s += LETTER_NAMES[sequence[i]];
        }
        s += "] -> result " + std::to_string(out.status) + " after " + std::to_string(out.transfers) +
             " transfers; sent PCBs";
        char hexByte[8];
        for (int i = 0; i < std::min(out.transfers, MAX_FRAMES); ++i) {
            std::snprintf(hexByte, sizeof hexByte, " %02X", peer.frames[static_cast<size_t>(i)].pcb);
            s += hexByte;
        }
        return s + ": " + why;
    }
};

// ---- Enumeration -----------------------------------------------------------
struct Tally {
    uint64_t sequences = 0;  // prefixes of the tree, each a distinct sequence then silence
    uint64_t runs = 0;       // exchanges actually run (a trailing silence repeats its parent)
    uint64_t failures = 0;
};

struct Explorer {
    Runner runner;
    int depth = 0;
    int show = 0;
    FILE *out = nullptr;
    Tally tally;
    std::array<uint8_t, MAX_DEPTH> sequence{};

    void report(int length, const Runner::Outcome &o, const std::string &why)
    {
        ++tally.failures;
        if (tally.failures <= static_cast<uint64_t>(show)) {
            std::fprintf(out, "FAIL %s\n", runner.describe(sequence.data(), length, o, why).c_str());
        }
    }

    // Runs the prefix of this length and checks it; true when the exchange
    // went on past it.
    bool visit(int length, int *transfers)
    {
        ++tally.sequences;
        ++tally.runs;
        const Runner::Outcome o = runner.run(sequence.data(), length);
        const std::string why = runner.check(sequence.data(), length, o);
        if (!why.empty()) {
            report(length, o, why);
        }
        *transfers = o.transfers;
        return o.transfers > length;
    }

    // The subtree below a prefix that went on past its end (transfers made).
    void below(int length, int transfers)
    {
        if (length >= depth) {
            return;
        }
        const int letters = alphabetSize(*runner.config);
        for (int l = 0; l < letters; ++l) {
            sequence[static_cast<size_t>(length)] = static_cast<uint8_t>(l);
            if (l == SILENCE) {
                // The same run as the prefix; only its extensions differ.
                ++tally.sequences;
                if (transfers > length + 1) {
                    below(length + 1, transfers);
                }
                continue;
            }
            int t = 0;
            if (visit(length + 1, &t)) {
                below(length + 1, t);
            }
        }
    }
};

// A unit of work: one exchange from one starting pair, and a prefix. Prefixes
// shorter than the split are checked alone; those of the split's length with
// their whole subtree.
struct Job {
    uint8_t config;
    uint8_t pair;
    uint8_t length;
    std::array<uint8_t, 2> prefix;
};

std::vector<Job> makeJobs(int depth, int split)
{
    std::vector<Job> jobs;
    for (uint8_t c = 0; c < CONFIGS.size(); ++c) {
        const int letters = alphabetSize(CONFIGS[c]);
        for (uint8_t p = 0; p < PAIR_COUNT; ++p) {
            jobs.push_back({c, p, 0, {}});
            if (depth >= 1) {
                for (int a = 0; a < letters; ++a) {
                    jobs.push_back({c, p, 1, {static_cast<uint8_t>(a), 0}});
                    if (split >= 2 && depth >= 2) {
                        for (int b = 0; b < letters; ++b) {
                            jobs.push_back({c, p, 2, {static_cast<uint8_t>(a), static_cast<uint8_t>(b)}});
                        }
                    }
                }
            }
        }
    }
    return jobs;
}

void runJob(Explorer &e, const Job &job, int split)
{
    const Config &config = CONFIGS[job.config];
    if (e.runner.config != &config || e.runner.pair != job.pair) {
        e.runner.setUp(config, job.pair, e.depth);
    }
    const bool subtree = job.length == split || job.length == e.depth;
    // The prefix exists only when each shorter prefix went on past its end.
    for (int len = 0; len < job.length; ++len) {
        std::copy(job.prefix.begin(), job.prefix.begin() + len, e.sequence.begin());
        const Runner::Outcome o = e.runner.run(e.sequence.data(), len);
        if (o.transfers <= len) {
            return;
        }
    }
    std::copy(job.prefix.begin(), job.prefix.begin() + job.length, e.sequence.begin());
    int transfers = 0;
    const bool trailingSilence = job.length > 0 && job.prefix[job.length - 1] == SILENCE;
    bool goesOn = false;
    if (trailingSilence) {
        ++e.tally.sequences;  // the same run as its parent, which its own job checks
        const Runner::Outcome o = e.runner.run(e.sequence.data(), job.length);
        transfers = o.transfers;
        goesOn = transfers > job.length;
    } else {
        goesOn = e.visit(job.length, &transfers);
    }
    if (subtree && goesOn) {
        e.below(job.length, transfers);
    }
}

int envInt(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char **argv)
{
    int depth = envInt("RW_EXH_DEPTH", 4);
    int workers = envInt("RW_EXH_JOBS", 0);
    int show = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--depth" || arg == "--jobs" || arg == "--show") && i + 1 < argc) {
            const int v = std::atoi(argv[++i]);
            (arg == "--depth" ? depth : arg == "--jobs" ? workers : show) = v;
        } else {
            std::fprintf(stderr, "usage: %s [--depth N] [--jobs N] [--show N]\n", argv[0]);
            return 2;
        }
    }
    if (depth < 0 || depth > MAX_DEPTH) {
        std::fprintf(stderr, "depth must be 0 to %d\n", MAX_DEPTH);
        return 2;
    }
    if (workers <= 0) {
        workers = static_cast<int>(std::min(6u, std::max(1u, std::thread::hardware_concurrency())));
    }
    workers = std::clamp(workers, 1, 6);
    const int split = depth >= 4 ? 2 : 1;
    const std::vector<Job> jobs = makeJobs(depth, split);

    // Shared between the workers: the next job, and each worker's tally.
    struct Shared {
        std::atomic<size_t> next;
        Tally tallies[6];
    };
    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    auto *shared = new (memory) Shared{};
    std::vector<FILE *> logs;
    for (int w = 0; w < workers; ++w) {
        logs.push_back(std::tmpfile());
        if (!logs.back()) {
            std::perror("tmpfile");
            return 2;
        }
    }
    const auto begin = std::chrono::steady_clock::now();
    std::fflush(stdout);
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 2;
        }
        if (pid == 0) {
            Explorer e;
            e.depth = depth;
            e.show = show;
            e.out = logs[static_cast<size_t>(w)];
            for (size_t j; (j = shared->next.fetch_add(1)) < jobs.size();) {
                runJob(e, jobs[j], split);
            }
            shared->tallies[w] = e.tally;
            std::fflush(e.out);
            std::_Exit(0);
        }
        children.push_back(pid);
    }
    bool workersOk = true;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        workersOk = workersOk && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    Tally total;
    int shown = 0;
    for (int w = 0; w < workers; ++w) {
        total.sequences += shared->tallies[w].sequences;
        total.runs += shared->tallies[w].runs;
        total.failures += shared->tallies[w].failures;
        std::rewind(logs[static_cast<size_t>(w)]);
        char line[4096];
        while (std::fgets(line, sizeof line, logs[static_cast<size_t>(w)])) {
            if (shown++ < show) {
                std::fputs(line, stdout);
            }
        }
    }
    std::printf("depth %d: %llu sequences (%llu exchanges run) over %zu exchanges x %d starting pairs, "
                "%llu failing, %.1f s with %d workers\n",
                depth, static_cast<unsigned long long>(total.sequences), static_cast<unsigned long long>(total.runs),
                CONFIGS.size(), PAIR_COUNT, static_cast<unsigned long long>(total.failures), seconds, workers);
    if (!workersOk) {
        std::printf("a worker process failed\n");
        return 1;
    }
    return total.failures == 0 ? 0 : 1;
}
