// SPDX-License-Identifier: BSD-3-Clause
// The name and the text of every code the library gives: the exported result
// codes, the internal statuses behind them, and the reasons an answer is
// turned away.
#include <algorithm>
#include <array>

#include "interface/query.h"
#include "rwdriver.h"
#include "status.h"

namespace {

// Sized by their rows, so that no empty row can hide at the end.
constexpr auto RESULT_ROWS = std::to_array<RwResultRow>({
    {RW_OK, "RW_OK", "the operation succeeded"},
    {RW_ERR_PORT, "RW_ERR_PORT", "the port number is not 1 to 4"},
    {RW_ERR_OPEN, "RW_ERR_OPEN",
     "the port cannot be put into service: the device cannot be opened (missing, or in use), or the "
     "reader does not answer"},
    {RW_ERR_CLOSE, "RW_ERR_CLOSE",
     "closing did not complete cleanly (the reader refused the closing command or the device failed "
     "to close); the port is closed all the same"},
    {RW_ERR_NO_LINK, "RW_ERR_NO_LINK", "the port is not open"},
    {RW_ERR_COMMUNICATION, "RW_ERR_COMMUNICATION",
     "the exchange failed on the serial line or in the block protocol"},
    {RW_ERR_ACTIVATION, "RW_ERR_ACTIVATION", "the reader refused to activate the card"},
    {RW_ERR_SLOT, "RW_ERR_SLOT", "the slot number is not 1"},
    {RW_ERR_OPTION, "RW_ERR_OPTION", "the activation option is not 0x10"},
    {RW_ERR_ALREADY_OPEN, "RW_ERR_ALREADY_OPEN", "the port is already open"},
    {RW_ERR_NOT_OPEN, "RW_ERR_NOT_OPEN", "the port is not open"},
    {RW_ERR_PORT_BUSY, "RW_ERR_PORT_BUSY", "another call on the same port is still running"},
    {RW_ERR_CARD, "RW_ERR_CARD", "no usable card: the card number is not 1, or the reader reports no card"},
    {RW_ERR_CARD_STATE, "RW_ERR_CARD_STATE",
     "the card is not in a state for the request (not powered, or the reader answered for it)"},
});

constexpr auto STATUS_ROWS = std::to_array<RwStatusRow>({
    {STATUS_OK, "STATUS_OK", "success"},
    {STATUS_PORT, "STATUS_PORT", "the port is not open, or setting up its line failed"},
    {STATUS_EDC, "STATUS_EDC",
     "an EDC or parity error the exchange did not recover from, or too few bytes of a reply"},
    {STATUS_T0_D4, "STATUS_T0_D4", "the reader's T=0 transfer status 0xD4"},
    {STATUS_CARD_MUTE, "STATUS_CARD_MUTE", "the reader answered for the card: no card is there to answer"},
    {STATUS_T0_D3_DATA, "STATUS_T0_D3_DATA", "the reader's T=0 transfer status 0xD3 with response data"},
    {STATUS_T0_D7, "STATUS_T0_D7", "the reader's T=0 transfer status 0xD7"},
    {STATUS_BAD_BLOCK, "STATUS_BAD_BLOCK", "a damaged block the exchange did not recover from"},
    {STATUS_T0_D9, "STATUS_T0_D9", "the reader's T=0 transfer status 0xD9"},
    {STATUS_T0_D8, "STATUS_T0_D8", "the reader's T=0 transfer status 0xD8"},
    {STATUS_LINE, "STATUS_LINE", "a write or read of the serial device failed"},
    {STATUS_ARGUMENT, "STATUS_ARGUMENT", "an argument out of range, or a T=0 transfer status the reader should not give"},
    {STATUS_REFUSED, "STATUS_REFUSED", "the reader refused the command"},
    {STATUS_NO_ANSWER, "STATUS_NO_ANSWER", "no answer in time"},
    {STATUS_SEQUENCE, "STATUS_SEQUENCE", "a block out of sequence"},
    {STATUS_ABORTED, "STATUS_ABORTED", "the exchange was aborted"},
    {STATUS_RESEND_ASKED, "STATUS_RESEND_ASKED", "the peer asked for a block again, or sent one during the chain"},
    {STATUS_PROTOCOL, "STATUS_PROTOCOL", "a block protocol error, or a reply too short to carry its status"},
    {STATUS_RESYNCH_FAILED, "STATUS_RESYNCH_FAILED", "three resynchronisations without a usable answer"},
    {STATUS_IFS_LARGER, "STATUS_IFS_LARGER", "the peer's block size answer is larger than requested"},
    {STATUS_UNEXPECTED_ANSWER, "STATUS_UNEXPECTED_ANSWER", "an unexpected answer to a request"},
    {STATUS_REPLY_TOO_LONG, "STATUS_REPLY_TOO_LONG", "reply longer than the buffer"},
    {STATUS_RESPONSE_TOO_LONG, "STATUS_RESPONSE_TOO_LONG", "the card's collected response is longer than the buffer"},
    {STATUS_TOO_MANY_GET_RESPONSE, "STATUS_TOO_MANY_GET_RESPONSE",
     "the card still asked for GET RESPONSE after the most the library sends"},
    {STATUS_T0_DE, "STATUS_T0_DE", "the reader's T=0 transfer status 0xDE"},
});

constexpr auto REJECTION_ROWS = std::to_array<RwRejectionRow>({
    {RW_REJECT_NONE, "RW_REJECT_NONE", "no answer was turned away"},
    {RW_REJECT_TOO_SHORT, "RW_REJECT_TOO_SHORT", "fewer than the four bytes of the shortest block"},
    {RW_REJECT_INCOMPLETE, "RW_REJECT_INCOMPLETE", "the INF and LRC that LEN announced did not all come"},
    {RW_REJECT_TOO_LONG, "RW_REJECT_TOO_LONG", "more bytes than a block can have"},
    {RW_REJECT_WRONG_LRC, "RW_REJECT_WRONG_LRC", "the LRC does not match the block"},
    {RW_REJECT_LEN_MISMATCH, "RW_REJECT_LEN_MISMATCH", "LEN does not match the bytes received"},
    {RW_REJECT_R_WITH_INF, "RW_REJECT_R_WITH_INF", "an R-block carrying information bytes"},
    {RW_REJECT_WRONG_NAD, "RW_REJECT_WRONG_NAD", "not from the addressee of the block sent"},
    {RW_REJECT_STALE, "RW_REJECT_STALE", "a late answer: more bytes came behind it"},
});

}  // namespace

std::span<const RwResultRow> RW_ResultRows() { return RESULT_ROWS; }

std::span<const RwStatusRow> RW_StatusRows() { return STATUS_ROWS; }

const RwResultRow *RW_ResultRow(uint32_t code)
{
    const auto *row = std::find_if(RESULT_ROWS.begin(), RESULT_ROWS.end(),
                                   [code](const RwResultRow &r) { return r.code == code; });
    return row != RESULT_ROWS.end() ? row : nullptr;
}

const RwStatusRow *RW_StatusRow(int32_t status)
{
    const auto *row = std::find_if(STATUS_ROWS.begin(), STATUS_ROWS.end(),
                                   [status](const RwStatusRow &r) { return r.status == status; });
    return row != STATUS_ROWS.end() ? row : nullptr;
}

std::span<const RwRejectionRow> RW_RejectionRows() { return REJECTION_ROWS; }

const RwRejectionRow *RW_RejectionRow(RwRejection rejection)
{
    const auto *row = std::find_if(REJECTION_ROWS.begin(), REJECTION_ROWS.end(),
                                   [rejection](const RwRejectionRow &r) { return r.rejection == rejection; });
    return row != REJECTION_ROWS.end() ? row : nullptr;
}
