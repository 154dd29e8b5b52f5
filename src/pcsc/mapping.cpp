// SPDX-License-Identifier: BSD-3-Clause
// From the core's outcomes to the codes the resource manager tells apart.
#include <array>

#include "pcsc/pcsc.h"
#include "rwdriver.h"

namespace {
// Reads what the core recorded for the port's last exchange, so it must run before another call on
// that port replaces the record. Callers in the card code clear the old record before each
// exchange.
RESPONSECODE failureOfExchange(int32_t port)
{
    return RW_QueryOutcome(static_cast<uint32_t>(port)) == RW_OUTCOME_TIMEOUT ? IFD_RESPONSE_TIMEOUT
                                                                               : IFD_COMMUNICATION_ERROR;
}
}  // namespace

// Meant for failures that leave the reader in service; the card code asks PCSC_FaultOf first.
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

// The activation record outranks the result: RW_OK with RW_ACTIVATION_FAILED and a recorded
// timeout gives IFD_RESPONSE_TIMEOUT, not success.
RESPONSECODE PCSC_MapActivation(int32_t port, uint32_t result, RwActivation activation)
{
    if (result == RW_ERR_NO_LINK) {
        return IFD_NO_SUCH_DEVICE;
    }
    switch (activation) {
    case RW_ACTIVATION_DONE:
        // Success needs both the record and the call's result to agree.
        return result == RW_OK ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    case RW_ACTIVATION_FAILED:
        return failureOfExchange(port);
    case RW_ACTIVATION_REFUSED:
        return IFD_ERROR_POWER_ACTION;
    default:
        return IFD_COMMUNICATION_ERROR;
    }
}

// The failed call's result code with the internal status behind it and the
// last answer its exchange turned away, in the library's words, and what to
// do where the status tells it.
void PCSC_LogFailure(int32_t port, uint32_t result)
{
    std::array<char, 512> text{};
    (void)RW_DescribeCallResult(static_cast<uint32_t>(port), result, text);
    PCSC_Log(PCSC_LOG_DEBUG, "port %d: %s", static_cast<int>(port), text.data());
    int32_t status = 0;
    // A hint is logged only if the status can be read and the library has one for it.
    if (RW_QueryStatus(static_cast<uint32_t>(port), &status)) {
        if (const char *hint = RW_StatusHint(status)) {
            PCSC_Log(PCSC_LOG_DEBUG, "port %d: hint: %s", static_cast<int>(port), hint);
        }
    }
}

// Decides whether a failed call puts the reader out of service. None covers success and also
// failures the reader survives, so callers must still map the result. Each failure is logged here,
// so ask once per failed call.
PcscFault PCSC_FaultOf(int32_t port, uint32_t result)
{
    if (result == RW_OK) {
        return PcscFault::None;
    }
    PCSC_LogFailure(port, result);
    RwPortInfo info{};
    // A port the core closed under the call (a line setting that failed).
    if (result == RW_ERR_NO_LINK || (RW_QueryPort(static_cast<uint32_t>(port), &info) && !info.open)) {
        return PcscFault::Line;
    }
    // With the port still open, the recorded outcome decides: a timeout means Silent, while an
    // outcome not listed here gives None, and PCSC_MapResult then turns it into
    // IFD_COMMUNICATION_ERROR.
    switch (RW_QueryOutcome(static_cast<uint32_t>(port))) {
    case RW_OUTCOME_NOT_OPEN:
    case RW_OUTCOME_LINE_FAILURE: return PcscFault::Line;
    case RW_OUTCOME_TIMEOUT: return PcscFault::Silent;
    default: return PcscFault::None;
    }
}

// For log lines only; a code not listed still gets a printable text, never null.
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
