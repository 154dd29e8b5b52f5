// SPDX-License-Identifier: BSD-3-Clause
#include "results.h"

#include <cstdio>

#include "interface/query.h"
#include "rwdriver.h"

namespace rwtool {
namespace {

std::string hex4(uint32_t code)
{
    char head[16];
    std::snprintf(head, sizeof head, "0x%04X", code);
    return head;
}

// What the library tells of the internal status behind a failure; "" when
// it has nothing to add.
std::string statusText(int32_t status)
{
    if (status == 0) {
        return "";
    }
    if (const RwStatusRow *row = RW_StatusRow(status)) {
        return std::string(row->text) + " (" + std::to_string(status) + " " + row->name + ")";
    }
    if (status > 0 && status <= 0xFFFF) {
        return "reader reply status " + hex4(static_cast<uint32_t>(status));
    }
    return "internal status " + std::to_string(status);
}

}  // namespace

std::string resultName(uint32_t code)
{
    if (const RwResultRow *row = RW_ResultRow(code)) {
        return row->name;
    }
    return code >= 0x0001 && code <= 0xF000 ? "reply status" : "unknown";
}

std::string describeResult(uint32_t code)
{
    if (const RwResultRow *row = RW_ResultRow(code)) {
        return hex4(code) + " " + row->name + ": " + row->text;
    }
    if (code >= 0x0001 && code <= 0xF000) {
        return hex4(code) + ": the reader answered with this reply status during opening";
    }
    return hex4(code) + ": unknown result code";
}

namespace {
// Why the failed exchange turned its last answer away, as the end of the
// line; empty when it turned none away or succeeded (an answer recovered
// from is no reason for a later failure).
std::string turnedAway(uint32_t port)
{
    RwExchangeInfo info{};
    if (!RW_QueryExchange(port, &info) || info.outcome == RW_OUTCOME_OK || info.rejection == RW_REJECT_NONE) {
        return "";
    }
    const RwRejectionRow *row = RW_RejectionRow(info.rejection);
    return row != nullptr ? std::string("; last answer turned away: ") + row->text + " (" + row->name + ")" : "";
}
}  // namespace

std::string describeResult(uint32_t code, uint32_t port)
{
    int32_t status = 0;
    const RwResultRow *row = RW_ResultRow(code);
    if (code == RW_OK || row == nullptr || !RW_QueryStatus(port, &status) || status == 0) {
        return describeResult(code);
    }
    const std::string behind = statusText(status) + turnedAway(port);
    // A communication failure says no more than its status does; the other
    // codes keep their own text and show the status after it.
    if (code == RW_ERR_COMMUNICATION) {
        return hex4(code) + " " + row->name + ": " + behind;
    }
    return hex4(code) + " " + row->name + ": " + row->text + "; " + behind;
}

}  // namespace rwtool
