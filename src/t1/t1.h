// SPDX-License-Identifier: BSD-3-Clause
// The T=1 block protocol engine: block builder and checker, the table-driven
// exchange state machine, and the exchange driver with its S-block requests.
// Everything the library says to the reader, and through it to a T=1 card,
// goes through T1_Exchange or T1_Control.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/link.h"
#include "rejection.h"

// ---- What the library relies on from the reader ---------------------------
// The reader is a T=1 peer with node address 1 (PortContext.nodeAddress); the
// library is host address 2, so blocks for the reader carry NAD 0x12 and the
// reader answers with 0x21 (0x00 is accepted too). Blocks with NAD 0x00 pass
// through to the card.
inline constexpr uint8_t T1_HOST_ADDRESS = 2;
inline constexpr uint8_t T1_NAD_CARD = 0x00;
inline constexpr int32_t T1_READER_TOTAL_MS = 2000;       // route 0 and S-block requests
inline constexpr int32_t T1_READER_LONG_TOTAL_MS = 5000;  // T=0 transfer through the reader
inline constexpr int32_t T1_INTERVAL_MS = 100;            // between bytes, and the floor for cwtMs
// When the reader answers a block meant for the card, its NAD's source nibble
// is the reader's own address 1.
inline constexpr uint8_t T1_READER_SOURCE_NIBBLE = 1;

inline constexpr int T1_BLOCK_BUFFER_SIZE = 272;
using T1Block = std::array<uint8_t, T1_BLOCK_BUFFER_SIZE>;

enum T1Kind : int32_t { KIND_MESSAGE = 0, KIND_RESYNCH = 1, KIND_IFS = 2, KIND_ABORT = 3 };
enum T1Route : int32_t { ROUTE_READER = 0, ROUTE_READER_LONG = 1, ROUTE_CARD = 2 };
enum T1Request : int32_t { REQ_RESYNCH = 0, REQ_IFS = 1, REQ_ABORT = 2 };

// ---- Block layout ----------------------------------------------------------
// NAD, PCB, LEN, INF (LEN bytes), LRC: a block is LEN + 4 bytes.
inline constexpr int T1_OFFSET_NAD = 0;
inline constexpr int T1_OFFSET_PCB = 1;
inline constexpr int T1_OFFSET_LEN = 2;
inline constexpr int T1_OFFSET_INF = 3;
inline constexpr int T1_BLOCK_OVERHEAD = 4;
inline constexpr int32_t T1_IFS_MIN = 1;
inline constexpr int32_t T1_IFS_MAX = 255;

// PCB: the block type is in bits 7 and 6.
inline constexpr uint8_t T1_PCB_TYPE_MASK = 0xC0;
inline constexpr uint8_t T1_PCB_R_TYPE = 0x80;
inline constexpr uint8_t T1_PCB_S_TYPE = 0xC0;
inline constexpr uint8_t T1_PCB_NS_BIT = 0x40;  // I-block N(S), bit 6
inline constexpr uint8_t T1_PCB_M_BIT = 0x20;   // I-block more data, bit 5
inline constexpr uint8_t T1_PCB_NR_BIT = 0x10;  // R-block N(R), bit 4
inline constexpr int T1_NS_SHIFT = 6;
inline constexpr int T1_NR_SHIFT = 4;

inline constexpr uint8_t T1_PCB_I_LAST = 0x00;
inline constexpr uint8_t T1_PCB_I_CHAINED = 0x20;
inline constexpr uint8_t T1_PCB_R_ACK = 0x80;
inline constexpr uint8_t T1_PCB_R_EDC_ERROR = 0x81;    // error code 1: EDC or parity
inline constexpr uint8_t T1_PCB_R_OTHER_ERROR = 0x82;  // error code 2
inline constexpr uint8_t T1_PCB_RESYNCH_REQUEST = 0xC0;
inline constexpr uint8_t T1_PCB_IFS_REQUEST = 0xC1;
inline constexpr uint8_t T1_PCB_ABORT_REQUEST = 0xC2;
inline constexpr uint8_t T1_PCB_WTX_REQUEST = 0xC3;
inline constexpr uint8_t T1_PCB_RESYNCH_RESPONSE = 0xE0;
inline constexpr uint8_t T1_PCB_IFS_RESPONSE = 0xE1;
inline constexpr uint8_t T1_PCB_ABORT_RESPONSE = 0xE2;
inline constexpr uint8_t T1_PCB_WTX_RESPONSE = 0xE3;
// receivedPcb of a block that the checks rejected.
inline constexpr uint8_t T1_PCB_REJECTED = 0xFF;


// ---- State machine -----------------------------------------------------------
enum T1State : int32_t {
    ST_AWAIT_REPLY_NS0 = 1,
    ST_AWAIT_REPLY_NS1 = 2,
    ST_AWAIT_ACK_NS0 = 3,
    ST_AWAIT_ACK_NS1 = 4,
    ST_RECEIVE_CHAIN_NR0 = 5,
    ST_RECEIVE_CHAIN_NR1 = 6,
    ST_ABORT_ANSWERED = 7,
    ST_ABORT_REQUESTED = 8,
    ST_IFS_REQUESTED = 9,
    ST_RESYNCH_REQUESTED = 10,
};
inline constexpr int32_t T1_STATE_COUNT = 10;

enum T1Event : int32_t {
    EV_I_NS0 = 1,
    EV_I_NS1 = 2,
    EV_I_MORE_NS0 = 3,
    EV_I_MORE_NS1 = 4,
    EV_R_NR0 = 5,
    EV_R_NR1 = 6,
    EV_R_ERROR_NR0 = 7,
    EV_R_ERROR_NR1 = 8,
    EV_IFS_REQUEST = 9,
    EV_ABORT_REQUEST = 10,
    EV_WTX_REQUEST = 11,
    EV_RESYNCH_RESPONSE = 12,
    EV_IFS_RESPONSE = 13,
    EV_ABORT_RESPONSE = 14,
    EV_BAD_BLOCK = 15,
    EV_UNKNOWN_PCB = 16,
    EV_NO_ANSWER = 17,
    EV_WRONG_NAD = 18,
};
inline constexpr int32_t T1_EVENT_COUNT = 18;

enum T1Action : uint8_t {
    ACT_TAKE_REPLY = 1,
    ACT_TAKE_FIRST_CHAINED = 2,
    ACT_TAKE_LAST_CHAINED = 3,
    ACT_TAKE_NEXT_CHAINED = 4,
    ACT_REJECT_I_WHILE_SENDING = 5,
    ACT_NAK_BAD_BLOCK = 6,
    ACT_TAKE_CHAIN_ACK = 12,
    ACT_PEER_NAK_REPLY = 15,
    ACT_PEER_NAK_CHAIN = 16,
    ACT_PEER_NAK_RECEIVE = 17,
    ACT_TAKE_REPLY_AFTER_ABORT = 20,
    ACT_TAKE_CHAINED_AFTER_ABORT = 21,
    ACT_END_AFTER_ABORT = 22,
    ACT_NAK_PROTOCOL_RECEIVE = 23,
    ACT_NAK_RECEIVE = 24,
    ACT_NAK_PROTOCOL = 25,
    ACT_WRONG_NAD = 30,
    ACT_NO_ANSWER = 31,
    ACT_NO_ANSWER_RECEIVE = 32,
    ACT_FAIL_PROTOCOL = 70,
    ACT_ANSWER_IFS = 81,
    ACT_ANSWER_ABORT = 82,
    ACT_ANSWER_WTX = 83,
    ACT_RESYNCH_UNEXPECTED = 90,
    ACT_IFS_UNEXPECTED = 91,
    ACT_ABORT_UNEXPECTED = 92,
    ACT_RESYNCH_REPEAT = 93,
    ACT_END_RESYNCH = 95,
    ACT_END_IFS = 96,
    ACT_END_ABORT = 97,
    ACT_IFS_RETRY = 98,
    ACT_ABORT_RETRY = 99,
};

// The action for state s and event e is entry (s - 1) * 18 + (e - 1). Each
// state is written as five groups of events: I-blocks (1-4), R-blocks (5-8),
// S requests from the peer (9-11), S responses (12-14), faults (15-18).
inline constexpr std::array<uint8_t, T1_STATE_COUNT * T1_EVENT_COUNT> TransitionTable = {
    // ST_AWAIT_REPLY_NS0
    ACT_TAKE_REPLY, ACT_TAKE_REPLY, ACT_TAKE_FIRST_CHAINED, ACT_TAKE_FIRST_CHAINED,
    ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL, ACT_PEER_NAK_REPLY, ACT_PEER_NAK_REPLY,
    ACT_ANSWER_IFS, ACT_ANSWER_ABORT, ACT_ANSWER_WTX,
    ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL,
    ACT_NAK_BAD_BLOCK, ACT_NAK_PROTOCOL, ACT_NO_ANSWER, ACT_WRONG_NAD,
    // ST_AWAIT_REPLY_NS1
    ACT_TAKE_REPLY, ACT_TAKE_REPLY, ACT_TAKE_FIRST_CHAINED, ACT_TAKE_FIRST_CHAINED,
    ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL, ACT_PEER_NAK_REPLY, ACT_PEER_NAK_REPLY,
    ACT_ANSWER_IFS, ACT_ANSWER_ABORT, ACT_ANSWER_WTX,
    ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL,
    ACT_NAK_BAD_BLOCK, ACT_NAK_PROTOCOL, ACT_NO_ANSWER, ACT_WRONG_NAD,
    // ST_AWAIT_ACK_NS0
    ACT_REJECT_I_WHILE_SENDING, ACT_REJECT_I_WHILE_SENDING, ACT_REJECT_I_WHILE_SENDING, ACT_REJECT_I_WHILE_SENDING,
    ACT_TAKE_CHAIN_ACK, ACT_TAKE_CHAIN_ACK, ACT_PEER_NAK_CHAIN, ACT_PEER_NAK_CHAIN,
    ACT_ANSWER_IFS, ACT_ANSWER_ABORT, ACT_ANSWER_WTX,
    ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL,
    ACT_NAK_BAD_BLOCK, ACT_NAK_PROTOCOL, ACT_NO_ANSWER, ACT_WRONG_NAD,
    // ST_AWAIT_ACK_NS1
    ACT_REJECT_I_WHILE_SENDING, ACT_REJECT_I_WHILE_SENDING, ACT_REJECT_I_WHILE_SENDING, ACT_REJECT_I_WHILE_SENDING,
    ACT_TAKE_CHAIN_ACK, ACT_TAKE_CHAIN_ACK, ACT_PEER_NAK_CHAIN, ACT_PEER_NAK_CHAIN,
    ACT_ANSWER_IFS, ACT_ANSWER_ABORT, ACT_ANSWER_WTX,
    ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL, ACT_NAK_PROTOCOL,
    ACT_NAK_BAD_BLOCK, ACT_NAK_PROTOCOL, ACT_NO_ANSWER, ACT_WRONG_NAD,
    // ST_RECEIVE_CHAIN_NR0
    ACT_TAKE_LAST_CHAINED, ACT_TAKE_LAST_CHAINED, ACT_TAKE_NEXT_CHAINED, ACT_TAKE_NEXT_CHAINED,
    ACT_NAK_PROTOCOL_RECEIVE, ACT_NAK_PROTOCOL_RECEIVE, ACT_PEER_NAK_RECEIVE, ACT_PEER_NAK_RECEIVE,
    ACT_ANSWER_IFS, ACT_ANSWER_ABORT, ACT_ANSWER_WTX,
    ACT_NAK_PROTOCOL_RECEIVE, ACT_NAK_PROTOCOL_RECEIVE, ACT_NAK_PROTOCOL_RECEIVE,
    ACT_NAK_RECEIVE, ACT_NAK_RECEIVE, ACT_NO_ANSWER_RECEIVE, ACT_WRONG_NAD,
    // ST_RECEIVE_CHAIN_NR1
    ACT_TAKE_LAST_CHAINED, ACT_TAKE_LAST_CHAINED, ACT_TAKE_NEXT_CHAINED, ACT_TAKE_NEXT_CHAINED,
    ACT_NAK_PROTOCOL_RECEIVE, ACT_NAK_PROTOCOL_RECEIVE, ACT_PEER_NAK_RECEIVE, ACT_PEER_NAK_RECEIVE,
    ACT_ANSWER_IFS, ACT_ANSWER_ABORT, ACT_ANSWER_WTX,
    ACT_NAK_PROTOCOL_RECEIVE, ACT_NAK_PROTOCOL_RECEIVE, ACT_NAK_PROTOCOL_RECEIVE,
    ACT_NAK_RECEIVE, ACT_NAK_RECEIVE, ACT_NO_ANSWER_RECEIVE, ACT_WRONG_NAD,
    // ST_ABORT_ANSWERED
    ACT_TAKE_REPLY_AFTER_ABORT, ACT_TAKE_REPLY_AFTER_ABORT, ACT_TAKE_CHAINED_AFTER_ABORT, ACT_TAKE_CHAINED_AFTER_ABORT,
    ACT_END_AFTER_ABORT, ACT_END_AFTER_ABORT, ACT_FAIL_PROTOCOL, ACT_FAIL_PROTOCOL,
    ACT_ANSWER_IFS, ACT_ANSWER_ABORT, ACT_ANSWER_WTX,
    ACT_FAIL_PROTOCOL, ACT_FAIL_PROTOCOL, ACT_FAIL_PROTOCOL,
    ACT_NAK_BAD_BLOCK, ACT_NAK_PROTOCOL, ACT_NO_ANSWER, ACT_WRONG_NAD,
    // ST_ABORT_REQUESTED
    ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED,
    ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED,
    ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED,
    ACT_ABORT_UNEXPECTED, ACT_ABORT_UNEXPECTED, ACT_END_ABORT,
    ACT_ABORT_RETRY, ACT_ABORT_RETRY, ACT_NO_ANSWER, ACT_WRONG_NAD,
    // ST_IFS_REQUESTED
    ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED,
    ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED,
    ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED, ACT_IFS_UNEXPECTED,
    ACT_IFS_UNEXPECTED, ACT_END_IFS, ACT_IFS_UNEXPECTED,
    ACT_IFS_RETRY, ACT_IFS_RETRY, ACT_NO_ANSWER, ACT_WRONG_NAD,
    // ST_RESYNCH_REQUESTED
    ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED,
    ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED,
    ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED,
    ACT_END_RESYNCH, ACT_RESYNCH_UNEXPECTED, ACT_RESYNCH_UNEXPECTED,
    ACT_RESYNCH_REPEAT, ACT_RESYNCH_REPEAT, ACT_NO_ANSWER, ACT_WRONG_NAD,
};

// The action for a state and an event; 0 (no action) outside the table.
constexpr uint8_t T1_Action(int32_t state, int32_t event)
{
    if (state < 1 || state > T1_STATE_COUNT || event < 1 || event > T1_EVENT_COUNT) {
        return 0;
    }
    return TransitionTable[static_cast<size_t>((state - 1) * T1_EVENT_COUNT + (event - 1))];
}

// ---- Exchange context and protocol variables -------------------------------
// Why the block checker turned an answer away: RwRejection (rejection.h).
using T1Rejection = RwRejection;

// Zeroed at the start of every exchange of its port.
struct ExchangeContext {
    int32_t messageLength = 0;   // message to send; on success the reply length
    int32_t blockLength = 0;     // valid bytes in blockBuffer
    int32_t savedLength = 0;     // bytes in savedBlock
    int32_t done = 0;
    int32_t chunkRemaining = 0;  // message bytes from the chunk being built to the end
    int32_t replyOffset = 0;     // where the next reply INF goes in messageBuffer
    // The four counters belong to the retry policy (retry_policy.h).
    int32_t resendCount = 0;     // retransmissions of savedBlock in a row
    int32_t retryCount = 0;      // error recoveries since the last progress
    int32_t resynchCount = 0;    // S(RESYNCH request)s sent, retransmissions included
    int32_t peerRequestCount = 0;  // S-block requests of the peer in this exchange
    int64_t startedMs = 0;       // monotonic clock when the exchange began
    int64_t clockMs = 0;         // ... when the last transfer ended
    int32_t stepStatus = 0;      // last transfer, then last step
    int32_t exchangeStatus = 0;  // error of the exchange, 0 while none
    std::span<uint8_t> messageBuffer;  // the caller's bytes; size() bounds the reply
    T1Block *blockBuffer = nullptr;    // block to send, then the answer over it
    T1Block *savedBlock = nullptr;     // last block sent that is not an R-block with error code
    uint8_t nextPcb = 0;      // for I-blocks 0x00 or 0x20; N(S) is added when built
    uint8_t receivedPcb = 0;  // T1_PCB_REJECTED when the checks rejected the block
    uint8_t sentNad = 0;
    int32_t replyRefused = 0;  // a reply passed the buffer: end with -29 after the resynch
    int32_t peerKeptAsking = 0;  // past the peer's requests: end with -32 after the resynch
    T1Rejection rejection = RW_REJECT_NONE;  // the last answer the checks turned away
};

// Never reset as a whole; hostAddress is T1_HOST_ADDRESS.
struct ProtocolVariables {
    int32_t protocolState = 0;
    int32_t protocolEvent = 0;
    int32_t sendSeq = 0;          // N(S) of the library's next I-block
    int32_t recvSeq = 0;          // N(S) expected from the peer; N(R) of our R-blocks
    int32_t resendPending = 0;    // next pass sends savedBlock again
    int32_t explicitResynch = 0;  // the RESYNCH request was asked for by T1_Control
    int32_t currentPort = 0;      // the port this record belongs to, once it has been used
    uint8_t ifsRequestValue = 0;
    uint8_t nadOverride = 0;      // NAD of S-block request exchanges
};

// Everything the engine keeps for one port. An exchange works on its port's
// record and on nothing another port uses, so that exchanges on different
// ports can run at once; the record is handed to every operation below.
// How the last exchange on the port ended, as T1_Transceive returned it.
struct T1Result {
    int32_t status = 0;            // the result, -29 for a refused reply included
    int32_t silent = 0;            // 1: its last transfer went without any answer
    T1Rejection rejection = RW_REJECT_NONE;  // the last answer turned away in it
};

struct T1Port {
    ExchangeContext exchange;
    ProtocolVariables protocol;
    T1Result last;
};

// Indexed by port number; only 1 to 4 are used.
extern std::array<T1Port, PORT_RECORDS> T1PortTable;

// The engine's record of a served port (1 to 4).
T1Port &T1_PortOf(int32_t port);
// The PortContext of the port the record belongs to.
PortContext &T1_PortContext(const T1Port &t1);
// How the last exchange on a served port ended; for the query interface,
// which asks instead of judging the engine's variables itself.
const T1Result &T1_LastResult(int32_t port);
// From now on the port's last result is success, until an exchange fails.
void T1_ForgetResult(int32_t port);

// ---- Operations ------------------------------------------------------------
// Writes the next block into blockBuffer and sets blockLength. chunkIndex is
// the number of message chunks already built in this exchange.
void T1_BuildBlock(uint8_t nad, int32_t kind, int32_t &chunkIndex, T1Port &t1, int32_t ifs);
// -1 or -10: the exchange ends; 1: the block is unusable (event, receivedPcb
// and exchangeStatus set); 0: the block is sound.
int32_t T1_CheckBlock(T1Port &t1);
// savedBlock back into blockBuffer for retransmission.
void T1_Resend(ExchangeContext &exchange);
// Checks the answer, runs the action of the TransitionTable. Negative: the
// exchange ends with it (-1, -10, -4); else 0 and done/nextPcb/resendPending
// say what comes next.
int32_t T1_Step(T1Port &t1, int32_t kind);
// The loop: build or resend, transfer, step, until done.
int32_t T1_Transceive(int32_t port, int32_t kind, int32_t *length, std::span<uint8_t> buffer, int32_t route);

// The engine's entry points. Each ends within a bound whatever the peer
// sends: time-outs bound a silent peer, the retry policy counts the error
// answers, retransmissions and resynchronisations, and the peer's own
// S-block requests are answered at most T1_PEER_REQUEST_LIMIT times and
// within T1_PEER_TIME_LIMIT_MS of the start of one exchange, no extension
// reaching past them (retry_policy.h, with the bounds that follow: room
// for a card that computes for a few minutes; a peer that asks more is
// stuck, and without the limits would hold the call as long as it goes on).
// After an exchange that went without an answer in time, the next message on
// the port goes only once an S(RESYNCH request) to its addressee has been
// answered, and an answer counts only once the line has stayed quiet behind
// it for the route's total read time-out (PortContext.peerBehind): a late
// answer is never taken for another block's, and the watch costs one total
// read time-out, once.
//
// T1_Exchange sends the message of *length bytes at the start of buffer and
// leaves the reply there, *length its length. buffer.size() is the capacity
// replies are bounded by (a longer reply: STATUS_REPLY_TOO_LONG); a message
// longer than the buffer is an argument error (-11).
int32_t T1_Exchange(int32_t port, int32_t *length, std::span<uint8_t> buffer, int32_t route);
// One S-block request (REQ_*) to the card (nad 0 to 15) or the reader (16 to 255).
int32_t T1_Control(int32_t port, int32_t nad, int32_t request, int32_t ifs);
