// SPDX-License-Identifier: BSD-3-Clause
// From the core's outcomes to the codes the resource manager tells apart.
#include <array>
#include <cstdio>

#include "pcsc/pcsc.h"
#include "rwdriver.h"

namespace {
// Why the engine turned away the last answer of the call's failed exchange,
// as the end of a log line; empty when the exchange succeeded or turned no
// answer away (a recovered one is no reason for the failure).
std::array<char, 128> rejectionText(int32_t port)
{
    std::array<char, 128> text{};
    RwExchangeInfo info{};
    if (!RW_QueryExchange(static_cast<uint32_t>(port), &info) || info.outcome == RW_OUTCOME_OK) {
        return text;
    }
    const RwRejectionRow *row = RW_RejectionRow(info.rejection);
    if (info.rejection != RW_REJECT_NONE && row != nullptr) {
        (void)std::snprintf(text.data(), text.size(), "; last answer turned away: %s (%s)", row->text, row->name);
    }
    return text;
}

// The failed call's result code with the internal status behind it, and the
// last answer its exchange turned away.
void logFailure(int32_t port, uint32_t result)
{
    const RwResultRow *row = RW_ResultRow(result);
    const char *name = row != nullptr ? row->name : "unknown result code";
    int32_t status = 0;
    (void)RW_QueryStatus(static_cast<uint32_t>(port), &status);
    const RwStatusRow *behind = RW_StatusRow(status);
    const std::array<char, 128> turnedAway = rejectionText(port);
    if (status != 0 && behind != nullptr) {
        PCSC_Log(PCSC_LOG_DEBUG, "port %d: 0x%04X %s: %s (%d %s)%s", static_cast<int>(port), result, name,
                 behind->text, static_cast<int>(status), behind->name, turnedAway.data());
    } else if (status > 0) {
        PCSC_Log(PCSC_LOG_DEBUG, "port %d: 0x%04X %s: reader reply status 0x%04X%s", static_cast<int>(port),
                 result, name, static_cast<unsigned>(status), turnedAway.data());
    } else {
        PCSC_Log(PCSC_LOG_DEBUG, "port %d: 0x%04X %s%s", static_cast<int>(port), result, name, turnedAway.data());
    }
}

RESPONSECODE failureOfExchange(int32_t port)
{
    return RW_QueryOutcome(static_cast<uint32_t>(port)) == RW_OUTCOME_TIMEOUT ? IFD_RESPONSE_TIMEOUT
                                                                               : IFD_COMMUNICATION_ERROR;
}
}  // namespace

RESPONSECODE PCSC_MapResult(int32_t port, uint32_t result)
{
    switch (result) {
    case RW_OK:
        return IFD_SUCCESS;
    case RW_ERR_NO_LINK:
        return IFD_NO_SUCH_DEVICE;
    default:
        return failureOfExchange(port);
    }
}

RESPONSECODE PCSC_MapActivation(int32_t port, uint32_t result, RwActivation activation)
{
    if (result == RW_ERR_NO_LINK) {
        return IFD_NO_SUCH_DEVICE;
    }
    switch (activation) {
    case RW_ACTIVATION_DONE:
        return result == RW_OK ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    case RW_ACTIVATION_FAILED:
        return failureOfExchange(port);
    case RW_ACTIVATION_REFUSED:
        return IFD_ERROR_POWER_ACTION;
    default:
        return IFD_COMMUNICATION_ERROR;
    }
}

PcscFault PCSC_FaultOf(int32_t port, uint32_t result)
{
    if (result == RW_OK) {
        return PcscFault::None;
    }
    logFailure(port, result);
    RwPortInfo info{};
    // A port the core closed under the call (a line setting that failed).
    if (result == RW_ERR_NO_LINK || (RW_QueryPort(static_cast<uint32_t>(port), &info) && !info.open)) {
        return PcscFault::Line;
    }
    switch (RW_QueryOutcome(static_cast<uint32_t>(port))) {
    case RW_OUTCOME_NOT_OPEN:
    case RW_OUTCOME_LINE_FAILURE: return PcscFault::Line;
    case RW_OUTCOME_TIMEOUT: return PcscFault::Silent;
    default: return PcscFault::None;
    }
}

const char *PCSC_CodeName(RESPONSECODE code)
{
    switch (code) {
    case IFD_SUCCESS: return "IFD_SUCCESS";
    case IFD_ERROR_TAG: return "IFD_ERROR_TAG";
    case IFD_ERROR_PTS_FAILURE: return "IFD_ERROR_PTS_FAILURE";
    case IFD_ERROR_NOT_SUPPORTED: return "IFD_ERROR_NOT_SUPPORTED";
    case IFD_PROTOCOL_NOT_SUPPORTED: return "IFD_PROTOCOL_NOT_SUPPORTED";
    case IFD_ERROR_POWER_ACTION: return "IFD_ERROR_POWER_ACTION";
    case IFD_COMMUNICATION_ERROR: return "IFD_COMMUNICATION_ERROR";
    case IFD_RESPONSE_TIMEOUT: return "IFD_RESPONSE_TIMEOUT";
    case IFD_NOT_SUPPORTED: return "IFD_NOT_SUPPORTED";
    case IFD_ICC_PRESENT: return "IFD_ICC_PRESENT";
    case IFD_ICC_NOT_PRESENT: return "IFD_ICC_NOT_PRESENT";
    case IFD_NO_SUCH_DEVICE: return "IFD_NO_SUCH_DEVICE";
    case IFD_ERROR_INSUFFICIENT_BUFFER: return "IFD_ERROR_INSUFFICIENT_BUFFER";
    default: return "another IFD code";
    }
}
