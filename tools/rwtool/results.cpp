// SPDX-License-Identifier: BSD-3-Clause
#include "results.h"

#include <cstdio>

#include "rwdriver.h"

namespace rwtool {
namespace {

// Turns the driver's numeric result codes into a short name or a full sentence for people. One
// table holds the code, name and text, and both lookups walk it from the top and stop at the first
// match. A code that is not listed falls through to a range check, which separates reply statuses
// passed on by the reader from unknown values.
struct Meaning {
    uint32_t code;
    const char *name;
    const char *text;
};

// Both lookups read this table, so a new code needs only one entry here.
constexpr Meaning meanings[] = {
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
    {RW_ERR_CARD, "RW_ERR_CARD", "no usable card: the card number is not 1, or the reader reports no card"},
    {RW_ERR_CARD_STATE, "RW_ERR_CARD_STATE",
     "the card is not in a state for the request (not powered, or the reader answered for it)"},
};

}  // namespace

bool isSuccess(uint32_t code) { return code == RW_OK; }

std::string resultName(uint32_t code)
{
    for (const Meaning &m : meanings) {
        if (m.code == code) {
            return m.name;
        }
    }
    // The table has to be searched first: 0xA004, RW_ERR_NO_LINK, lies inside this range too and
    // would otherwise be named a reply status.
    return code >= 0x0001 && code <= 0xF000 ? "reply status" : "unknown";
}

std::string describeResult(uint32_t code)
{
    char head[16];
    // Four digits is a minimum, not a limit: 0x12 prints as 0x0012, and a full 32-bit value takes
    // eight digits, which still fits in head.
    std::snprintf(head, sizeof head, "0x%04X", code);
    for (const Meaning &m : meanings) {
        if (m.code == code) {
            return std::string(head) + " " + m.name + ": " + m.text;
        }
    }
    if (code >= 0x0001 && code <= 0xF000) {
        return std::string(head) + ": the reader answered with this reply status during opening";
    }
    return std::string(head) + ": unknown result code";
}

}  // namespace rwtool
