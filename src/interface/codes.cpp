// SPDX-License-Identifier: BSD-3-Clause
// The name and the text of every code the library gives: the exported result
// codes, the internal statuses behind them, and the reasons an answer is
// turned away.
#include <algorithm>
#include <array>
#include <cstdio>

#include "interface/interface.h"
#include "interface/query.h"
#include "rwdriver.h"
#include "status.h"

namespace {

// A row names its code once: the name is the code's spelling.
#define ROW(code, text) {code, #code, text}

// Sized by their rows, so that no empty row can hide at the end.
constexpr auto RESULT_ROWS = std::to_array<RwResultRow>({
    ROW(RW_OK, "the operation succeeded"),
    ROW(RW_ERR_PORT, "the port number is not 1 to 4"),
    ROW(RW_ERR_OPEN,
        "the port cannot be put into service: the device cannot be opened (missing, or in use), or the "
        "reader does not answer"),
    ROW(RW_ERR_CLOSE,
        "closing did not complete cleanly (the reader refused the closing command or the device failed "
        "to close); the port is closed all the same"),
    ROW(RW_ERR_NO_LINK, "the port is not open"),
    ROW(RW_ERR_COMMUNICATION,
        "the exchange failed on the serial line or in the block protocol"),
    ROW(RW_ERR_ACTIVATION, "the reader refused to activate the card"),
    ROW(RW_ERR_SLOT, "the slot number is not 1"),
    ROW(RW_ERR_OPTION, "the activation option is not 0x10"),
    ROW(RW_ERR_ALREADY_OPEN, "the port is already open"),
    ROW(RW_ERR_NOT_OPEN, "the port is not open"),
    ROW(RW_ERR_PORT_BUSY, "another call on the same port is still running"),
    ROW(RW_ERR_CARD, "no usable card: the card number is not 1, or the reader reports no card"),
    ROW(RW_ERR_CARD_STATE,
        "the card is not in a state for the request (not powered, or the reader answered for it)"),
});

constexpr auto STATUS_ROWS = std::to_array<RwStatusRow>({
    ROW(STATUS_OK, "success"),
    ROW(STATUS_PORT, "the port is not open, or setting up its line failed"),
    ROW(STATUS_EDC_OR_SILENCE,
        "an EDC or parity error the exchange did not recover from, or too few bytes of a reply"),
    ROW(STATUS_T0_D4, "the reader's T=0 transfer status 0xD4"),
    ROW(STATUS_CARD_MUTE, "the reader answered for the card: no card is there to answer"),
    ROW(STATUS_T0_D3_DATA, "the reader's T=0 transfer status 0xD3 with response data"),
    ROW(STATUS_T0_D7, "the reader's T=0 transfer status 0xD7"),
    ROW(STATUS_BAD_BLOCK, "a damaged block the exchange did not recover from"),
    ROW(STATUS_T0_D9, "the reader's T=0 transfer status 0xD9"),
    ROW(STATUS_T0_D8, "the reader's T=0 transfer status 0xD8"),
    ROW(STATUS_LINE, "a write or read of the serial device failed"),
    ROW(STATUS_ARGUMENT, "an argument out of range, or a T=0 transfer status the reader should not give"),
    ROW(STATUS_REFUSED, "the reader refused the command"),
    ROW(STATUS_NO_ANSWER, "no answer in time"),
    ROW(STATUS_SEQUENCE, "a block out of sequence"),
    ROW(STATUS_ABORTED, "the exchange was aborted"),
    ROW(STATUS_RESEND_ASKED, "the peer asked for a block again, or sent one during the chain"),
    ROW(STATUS_PROTOCOL, "a block protocol error, or a reply too short to carry its status"),
    ROW(STATUS_RESYNCH_FAILED, "the resynchronisations ran out without a usable answer"),
    ROW(STATUS_IFS_LARGER, "the peer's block size answer is larger than requested"),
    ROW(STATUS_UNEXPECTED_ANSWER, "an unexpected answer to a request"),
    ROW(STATUS_REPLY_TOO_LONG, "reply longer than the buffer"),
    ROW(STATUS_RESPONSE_TOO_LONG, "the card's collected response is longer than the buffer"),
    ROW(STATUS_TOO_MANY_GET_RESPONSE,
        "the card still asked for GET RESPONSE after the most the library sends"),
    ROW(STATUS_T0_DE, "the reader's T=0 transfer status 0xDE"),
    ROW(STATUS_PEER_KEPT_ASKING,
        "the reader or card answered every block with a request of its own (more time, a block size, an abort) "
        "past the most an exchange answers"),
});

constexpr auto REJECTION_ROWS = std::to_array<RwRejectionRow>({
#define RW_REJECTION_ROW(name, text) {name, #name, text},
    RW_REJECTIONS(RW_REJECTION_ROW)
#undef RW_REJECTION_ROW
});
// One row for each reason, in the enumeration's order: the row of a reason is
// found by its value.
static_assert(REJECTION_ROWS.size() == RW_REJECTION_COUNT);
constexpr bool inEnumerationOrder()
{
    for (size_t i = 0; i < REJECTION_ROWS.size(); ++i) {
        if (REJECTION_ROWS[i].rejection != static_cast<RwRejection>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(inEnumerationOrder());

constexpr auto OUTCOME_ROWS = std::to_array<RwOutcomeRow>({
    ROW(RW_OUTCOME_OK, "the exchange succeeded, or none ran since the outcome was forgotten"),
    ROW(RW_OUTCOME_NOT_OPEN, "the port was not open, or setting up its line failed"),
    ROW(RW_OUTCOME_TIMEOUT, "no answer in time"),
    ROW(RW_OUTCOME_LINE_FAILURE, "a write or read of the serial device failed"),
    ROW(RW_OUTCOME_CARD_ABSENT, "the reader answered a block meant for the card itself"),
    ROW(RW_OUTCOME_PROTOCOL_ERROR, "a failure the block protocol did not recover from"),
    ROW(RW_OUTCOME_PORT_BUSY, "a call on the port is running; nothing is known"),
});

constexpr auto ACTIVATION_ROWS = std::to_array<RwActivationRow>({
    ROW(RW_ACTIVATION_NONE, "no activation since the library was loaded"),
    ROW(RW_ACTIVATION_DONE, "the card is up: the reader's reply was clean and carried its ATR"),
    ROW(RW_ACTIVATION_REFUSED, "the reader answered, but not with a card that is up"),
    ROW(RW_ACTIVATION_FAULT, "the reader answered with a status above 0xF000"),
    ROW(RW_ACTIVATION_FAILED, "an exchange failed"),
});

#undef ROW

constexpr auto REPLY_STATUS_ROWS = std::to_array<RwReplyStatusRow>({
#define RD_REPLY_STATUS_ROW(name, value, text) {name, #name, text},
    RD_REPLY_STATUSES(RD_REPLY_STATUS_ROW)
#undef RD_REPLY_STATUS_ROW
});

// The row whose value is the given one; nullptr when none is.
template <typename Rows, typename Value, typename ValueOf>
const typename Rows::value_type *rowOf(const Rows &rows, Value value, ValueOf valueOf)
{
    const auto *row = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return valueOf(r) == value; });
    return row != rows.end() ? row : nullptr;
}

}  // namespace

std::span<const RwOutcomeRow> RW_OutcomeRows() { return OUTCOME_ROWS; }
std::span<const RwReplyStatusRow> RW_ReplyStatusRows() { return REPLY_STATUS_ROWS; }

const RwReplyStatusRow *RW_ReplyStatusRow(uint8_t secondByte)
{
    return rowOf(REPLY_STATUS_ROWS, secondByte, [](const RwReplyStatusRow &r) { return r.secondByte; });
}
std::span<const RwActivationRow> RW_ActivationRows() { return ACTIVATION_ROWS; }

const RwOutcomeRow *RW_OutcomeRow(RwOutcome outcome)
{
    return rowOf(OUTCOME_ROWS, outcome, [](const RwOutcomeRow &r) { return r.outcome; });
}

const RwActivationRow *RW_ActivationRow(RwActivation activation)
{
    return rowOf(ACTIVATION_ROWS, activation, [](const RwActivationRow &r) { return r.activation; });
}

std::span<const RwResultRow> RW_ResultRows() { return RESULT_ROWS; }

std::span<const RwStatusRow> RW_StatusRows() { return STATUS_ROWS; }

const RwResultRow *RW_ResultRow(uint32_t code)
{
    return rowOf(RESULT_ROWS, code, [](const RwResultRow &r) { return r.code; });
}

const RwStatusRow *RW_StatusRow(int32_t status)
{
    return rowOf(STATUS_ROWS, status, [](const RwStatusRow &r) { return r.status; });
}

std::span<const RwRejectionRow> RW_RejectionRows() { return REJECTION_ROWS; }

const RwRejectionRow *RW_RejectionRow(RwRejection rejection)
{
    const auto index = static_cast<int32_t>(rejection);
    return index >= 0 && index < RW_REJECTION_COUNT ? &REJECTION_ROWS[static_cast<size_t>(index)] : nullptr;
}

const char *RW_StatusHint(int32_t status)
{
    switch (status) {
    case STATUS_PEER_KEPT_ASKING:
        return "the reader or the card is stuck asking: take the card out and put it back, or "
               "power the reader off and on again";
    default: return nullptr;
    }
}

namespace {

// Appends to a bounded text; what does not fit is cut, and the text stays
// terminated. Returns the length the whole text needs.
class Text {
public:
    explicit Text(std::span<char> out) : out_(out)
    {
        if (!out_.empty()) {
            out_[0] = '\0';
        }
    }
    template <typename... Args>
    void add(const char *format, Args... args)
    {
        const size_t used = std::min(length_, out_.empty() ? 0 : out_.size() - 1);
        const int n = std::snprintf(out_.empty() ? nullptr : out_.data() + used, out_.empty() ? 0 : out_.size() - used,
                                    format, args...);
        length_ += n > 0 ? static_cast<size_t>(n) : 0;
    }
    size_t length() const { return length_; }

private:
    std::span<char> out_;
    size_t length_ = 0;
};

// The internal status behind a failure, in words.
void addStatus(Text &text, int32_t status)
{
    if (const RwStatusRow *row = RW_StatusRow(status)) {
        text.add("%s (%d %s)", row->text, static_cast<int>(status), row->name);
    } else if (status > 0 && status <= 0xFFFF) {
        text.add("reader reply status 0x%04X", static_cast<unsigned>(status));
    } else {
        text.add("internal status %d", static_cast<int>(status));
    }
}

// Why the failed exchange turned its last answer away; nothing when it
// turned none away or succeeded (an answer recovered from is no reason for
// a later failure).
void addTurnedAway(Text &text, uint32_t port)
{
    RwExchangeInfo info{};
    if (!RW_QueryExchange(port, &info) || info.outcome == RW_OUTCOME_OK || info.rejection == RW_REJECT_NONE) {
        return;
    }
    if (const RwRejectionRow *row = RW_RejectionRow(info.rejection)) {
        text.add("; last answer turned away: %s (%s)", row->text, row->name);
    }
}

}  // namespace

size_t RW_DescribeResult(uint32_t code, std::span<char> out)
{
    Text text(out);
    if (const RwResultRow *row = RW_ResultRow(code)) {
        text.add("0x%04X %s: %s", static_cast<unsigned>(code), row->name, row->text);
    } else if (code >= 0x0001 && code <= RW_STATUS_MAX) {
        text.add("0x%04X: the reader answered with this reply status during opening", static_cast<unsigned>(code));
    } else {
        text.add("0x%04X: unknown result code", static_cast<unsigned>(code));
    }
    return text.length();
}

size_t RW_DescribeCallResult(uint32_t port, uint32_t code, std::span<char> out)
{
    int32_t status = 0;
    const RwResultRow *row = RW_ResultRow(code);
    if (code == RW_OK || row == nullptr || !RW_QueryStatus(port, &status) || status == 0) {
        return RW_DescribeResult(code, out);
    }
    Text text(out);
    // A communication failure says no more than its status does; the other
    // codes keep their own text and show the status after it.
    if (code == RW_ERR_COMMUNICATION) {
        text.add("0x%04X %s: ", static_cast<unsigned>(code), row->name);
    } else {
        text.add("0x%04X %s: %s; ", static_cast<unsigned>(code), row->name, row->text);
    }
    addStatus(text, status);
    addTurnedAway(text, port);
    return text.length();
}
