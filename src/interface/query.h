// SPDX-License-Identifier: BSD-3-Clause
// What the tools and the PC/SC driver may learn of a port beyond the result
// codes of the exports, and the one thing they set: which device a port
// opens. Nothing here sends anything, and nothing here needs a header of the
// core's layers.
//
// A query is a call on its port like the exports: while another call on the
// port runs, it learns nothing (false, or RW_OUTCOME_PORT_BUSY).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rejection.h"

// Ports 1 to 4; RW_Transmit takes commands and gives replies of up to 8192 bytes.
inline constexpr uint32_t RW_PORT_FIRST = 1, RW_PORT_LAST = 4;
inline constexpr uint32_t RW_APDU_MAX = 8192;

// How the last block exchange on the port ended.
enum RwOutcome : int32_t {
    RW_OUTCOME_OK = 0,          // it succeeded, or none ran since RW_ForgetOutcome
    RW_OUTCOME_NOT_OPEN,        // the port was not open, or setting up its line failed
    RW_OUTCOME_TIMEOUT,         // silence: no answer in time, also after the resynchronisations
    RW_OUTCOME_LINE_FAILURE,    // a write or read of the serial device failed
    RW_OUTCOME_CARD_ABSENT,     // the reader answered a block meant for the card itself
    RW_OUTCOME_PROTOCOL_ERROR,  // any other failure the block protocol did not recover from
    RW_OUTCOME_PORT_BUSY,       // a call on the port is running; nothing is known
};

RwOutcome RW_QueryOutcome(uint32_t port);

// Why the engine turned an answer away: RwRejection (rejection.h).

// The last block exchange on the port, as the engine recorded it: its outcome,
// the internal status it ended with (0, or a negative status), and the last
// answer it turned away.
struct RwExchangeInfo {
    RwOutcome outcome;
    int32_t status;
    RwRejection rejection;
};
bool RW_QueryExchange(uint32_t port, RwExchangeInfo *info);
// From now on the port's outcome is RW_OUTCOME_OK until an exchange fails, so
// that a call which fails before any exchange is not taken for the one before.
void RW_ForgetOutcome(uint32_t port);

// How the last RW_Activate on the port ended.
enum RwActivation : int32_t {
    RW_ACTIVATION_NONE = 0,  // none since the library was loaded
    RW_ACTIVATION_DONE,      // the card is up: the reader's reply was clean and carried its ATR
    RW_ACTIVATION_REFUSED,   // the reader answered, but not with a card that is up
    RW_ACTIVATION_FAULT,     // the reader answered with a status above 0xF000
    RW_ACTIVATION_FAILED,    // an exchange failed; RW_QueryOutcome tells how
};

inline constexpr int RW_ATR_SIZE = 40;
struct RwCardInfo {
    std::array<uint8_t, RW_ATR_SIZE> atr;  // zero-filled behind atrLength bytes
    int32_t atrLength;
    RwActivation activation;
    bool ppsSent;       // the activation negotiated FI and DI
    int32_t protocol;   // 0 T=0, 1 T=1
    int32_t fi;
    int32_t di;
    int32_t cardIfsc;   // T=1: largest block the card takes
    int32_t cwtMs;      // T=1: character and block waiting times
    int32_t bwtMs;
};
bool RW_QueryCard(uint32_t port, RwCardInfo *card);

inline constexpr int RW_IDENTIFICATION_SIZE = 30;
struct RwPortInfo {
    bool open;
    // The data of the reader's identification reply at the last RW_Open,
    // zero-filled behind identificationLength bytes.
    std::array<uint8_t, RW_IDENTIFICATION_SIZE> identification;
    int32_t identificationLength;
};
bool RW_QueryPort(uint32_t port, RwPortInfo *info);

// Binds the port to a device path for the next RW_Open; nullptr or "" goes
// back to the port's own device. False for a port outside 1 to 4, a path too
// long to hold, or a port with a call under way.
bool RW_BindDevice(uint32_t port, const char *path);

// ---- Names and texts of the codes -------------------------------------------
// One row per code, with the name the headers give it and a text for people.
struct RwResultRow {
    uint32_t code;  // an exported result code of rwdriver.h
    const char *name;
    const char *text;
};
struct RwStatusRow {
    int32_t status;  // an internal status: 0 or a failure
    const char *name;
    const char *text;
};
struct RwRejectionRow {
    RwRejection rejection;  // why the engine turned an answer away
    const char *name;
    const char *text;
};
struct RwOutcomeRow {
    RwOutcome outcome;  // how the last block exchange ended
    const char *name;
    const char *text;
};
struct RwActivationRow {
    RwActivation activation;  // how the last RW_Activate ended
    const char *name;
    const char *text;
};
struct RwReplyStatusRow {
    uint8_t secondByte;  // a reader reply's second status byte the library gives a meaning
    const char *name;
    const char *text;
};
// Every exported result code, every named internal status, every reason an
// answer is turned away, every outcome and activation, every reader reply
// status byte with a meaning.
std::span<const RwResultRow> RW_ResultRows();
std::span<const RwStatusRow> RW_StatusRows();
std::span<const RwRejectionRow> RW_RejectionRows();
std::span<const RwOutcomeRow> RW_OutcomeRows();
std::span<const RwActivationRow> RW_ActivationRows();
std::span<const RwReplyStatusRow> RW_ReplyStatusRows();
// The row of one code; nullptr when it has none: for a result, a reader
// reply status RW_Open passes on; for a status, a reader reply status
// (1 to 0xFFFF, first status byte * 256 + second).
const RwResultRow *RW_ResultRow(uint32_t code);
const RwStatusRow *RW_StatusRow(int32_t status);
const RwRejectionRow *RW_RejectionRow(RwRejection rejection);
const RwOutcomeRow *RW_OutcomeRow(RwOutcome outcome);
const RwActivationRow *RW_ActivationRow(RwActivation activation);
const RwReplyStatusRow *RW_ReplyStatusRow(uint8_t secondByte);
// What a user can do about a status, where the status itself tells it;
// nullptr for the others (the device's own diagnosis says more of them).
const char *RW_StatusHint(int32_t status);

// The words for a result code: "0xA102 RW_ERR_COMMUNICATION: <its text>",
// or what a code without a row is. Written into out, cut to fit and always
// terminated when out is not empty; returns the length the whole text needs.
// Nothing is allocated.
size_t RW_DescribeResult(uint32_t code, std::span<char> out);
// The same for the result of the last call on the port, with the internal
// status behind it and the last answer its failed exchange turned away:
// "0xA102 RW_ERR_COMMUNICATION: <status text> (-26 STATUS_...); last answer
// turned away: <text> (RW_REJECT_...)". Other codes keep their own text
// before the status.
size_t RW_DescribeCallResult(uint32_t port, uint32_t code, std::span<char> out);

// The internal status behind the result of the last call on the port that
// got as far as its work (the exports but RW_Insert): 0 when it succeeded,
// else what the result code was made from. A call refused at its argument
// checks or as busy leaves it as it was. False, and *status untouched, for a
// port outside 1 to 4, a null status, or while a call on the port runs.
bool RW_QueryStatus(uint32_t port, int32_t *status);

// ---- A device refused without being opened ----------------------------------
// RW_Open opens the system console only when the caller named it (RW_COMn,
// a binding): a port's standard device often is the console, and a reader
// is never on it. RW_Open then returns RW_ERR_OPEN; this says why.
enum RwRefusal : int32_t {
    RW_REFUSAL_NONE = 0,
    RW_REFUSAL_CONSOLE,  // the port's standard device is the system console
};
struct RwRefusalInfo {
    RwRefusal refusal;
    std::array<char, 16> device;  // the device refused ("/dev/ttyS0"); "" for none
    // For people: "/dev/ttyS0 is the system console; name the reader's
    // device with RW_COM1"; "" for none.
    std::array<char, 96> text;
};
// Whether RW_Open refuses the port's device now without opening it, and why;
// nothing is opened. False for a port outside 1 to 4, a null info, or while
// a call on the port runs.
bool RW_QueryRefusal(uint32_t port, RwRefusalInfo *info);

// ---- How long a call can take -------------------------------------------------
// The bounds that follow from the retry policy, the read time-outs and the
// line's pace, so that the tools and the documents state what the library
// does rather than a copy of it. Every figure is the longest the call takes
// under its condition, never a typical time.
enum RwCall : int32_t {
    RW_CALL_OPEN,            // RW_Open, with the closing command after a failed opening
    RW_CALL_READER_COMMAND,  // RW_Sense, RW_Eject, RW_Close: one reader command
    RW_CALL_ACTIVATE,        // RW_Activate
    RW_CALL_DEACTIVATE,      // RW_Deactivate, with the reader busy for as long as it is let
    RW_CALL_TRANSMIT_T0,     // RW_Transmit to a T=0 card behind the reader
    RW_CALL_TRANSMIT_T1,     // RW_Transmit to a T=1 card
};
struct RwCallBound {
    // The reader and card answer every block at once, until at some block
    // they stop answering.
    int64_t silentMs;
    // The same, but from some block on they answer with requests of their
    // own (more time, a block size, an abort), as slowly as the time-outs let
    // them, for as long as the library answers them, and then stop.
    int64_t askingMs;
};
// For RW_CALL_TRANSMIT_T1, bwtMs is the card's block waiting time, ifsc its
// block size and commandLength the APDU's; the other calls ignore them. The
// reply is taken to fill RW_APDU_MAX bytes.
RwCallBound RW_CallBound(RwCall call, int32_t bwtMs = 0, int32_t ifsc = 0, int32_t commandLength = 0);

// The counts of the retry policy, for texts that state them.
struct RwRetryFigures {
    int32_t silentTransfers;   // blocks an exchange sends to a peer that never answers
    int32_t askingTransfers;   // ... to one that answers every block at once with a request
    int32_t resynchLimit;      // S(RESYNCH request)s before an exchange gives up
    int32_t peerRequestLimit;  // requests of the peer answered in one exchange
    int64_t peerTimeLimitMs;   // ... and only within this time from its start
};
RwRetryFigures RW_RetryFigures();
