// SPDX-License-Identifier: BSD-3-Clause
// The out-of-service policy: a reader whose device cannot be opened, fails
// or falls silent stays in the table, out of service; it shows no card and
// refuses at once, and a presence poll, spaced out, tries to bring it back.
#include "interface/query.h"
#include "pcsc/pcsc.h"
#include "platform/platform.h"  // the clock that spaces the attempts
#include "rwdriver.h"

namespace {

// Out of service for this reason for retryInMs. A failure goes to the log at
// error level when its reason is new, so that a reader that stays away leaves
// one line and not one per attempt; a reader that stops answering in the
// middle of its work is a time-out, which is logged at debug level.
enum class Report : uint8_t { Failure, Timeout };
void markDown(PcscChannel &channel, PcscLink link, PcscProblem problem, int64_t retryInMs, Report report,
              const char *reason = nullptr)
{
    const bool fresh = problem != channel.problem && report == Report::Failure;
    const int priority = fresh ? PCSC_LOG_ERROR : PCSC_LOG_DEBUG;
    channel.link = link;
    channel.problem = problem;
    channel.powered = false;
    channel.atrInSlot = false;
    channel.retryAtMs = PLAT_MonotonicMs() + retryInMs;
    PCSC_LOG_READER(priority, channel, "out of service: %s; next attempt in %lld ms",
                    reason != nullptr ? reason : PCSC_ProblemText(problem), static_cast<long long>(retryInMs));
}

}  // namespace

// Say so where it was out of service.
void PCSC_MarkUp(PcscChannel &channel)
{
    if (channel.link != PcscLink::Up && channel.problem != PcscProblem::None) {
        PCSC_LOG_READER(PCSC_LOG_INFO, channel, "reader in service again");
    }
    channel.link = PcscLink::Up;
    channel.problem = PcscProblem::None;
}

void PCSC_TakeDown(PcscChannel &channel, PcscFault fault, const char *call)
{
    if (fault == PcscFault::Silent) {
        // The port stays open: what brings the reader back is an answer on it.
        PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "%s: no answer from the reader in time", call);
        markDown(channel, PcscLink::Silent, PcscProblem::Silent, PCSC_RETRY_READER_MS, Report::Timeout);
        return;
    }
    // Let go of the device, so that one that comes back at the path can be
    // opened anew. On a line that has failed the closing command fails at once.
    if (PCSC_PortOpen(channel.port)) {
        (void)RW_Close(PCSC_PortArgument(channel));
    }
    markDown(channel, PcscLink::Closed, PcscProblem::LineFailed, 0, Report::Failure);
}

bool PCSC_BringUp(PcscChannel &channel)
{
    RW_ForgetOutcome(PCSC_PortArgument(channel));
    const uint32_t opened = RW_Open(PCSC_PortArgument(channel));
    if (opened == RW_OK) {
        PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "opened on port %d", static_cast<int>(channel.port));
        PCSC_MarkUp(channel);
        return true;
    }
    PCSC_LogFailure(channel.port, opened);
    const bool silent = RW_QueryOutcome(PCSC_PortArgument(channel)) == RW_OUTCOME_TIMEOUT;
    // A reader reply status leaves the port open.
    if (PCSC_PortOpen(channel.port)) {
        (void)RW_Close(PCSC_PortArgument(channel));
    }
    // The library refused the port's standard device unopened: the log says
    // which device and what to set instead.
    RwRefusalInfo refusal{};
    if (!channel.bound && RW_QueryRefusal(PCSC_PortArgument(channel), &refusal) &&
        refusal.refusal != RW_REFUSAL_NONE) {
        markDown(channel, PcscLink::Closed, PcscProblem::Console, PCSC_RETRY_DEVICE_MS, Report::Failure,
                 refusal.text.data());
        return false;
    }
    PcscProblem problem = PcscProblem::Silent;
    if (!silent) {
        // The library only says that opening failed; the device says why.
        problem = channel.bound ? PCSC_DeviceProblem(channel.path.data()) : PcscProblem::Unopenable;
        if (problem == PcscProblem::None) {
            problem = PcscProblem::Refused;
        }
    }
    const bool quiet = problem != PcscProblem::Silent && problem != PcscProblem::Refused;
    markDown(channel, PcscLink::Closed, problem, quiet ? PCSC_RETRY_DEVICE_MS : PCSC_RETRY_READER_MS,
             Report::Failure);
    return false;
}

bool PCSC_InService(PcscChannel &channel)
{
    if (channel.link == PcscLink::Up) {
        return true;
    }
    if (PLAT_MonotonicMs() < channel.retryAtMs) {
        return false;
    }
    // A silent reader keeps its port: the presence poll itself asks it.
    return channel.link == PcscLink::Silent || PCSC_BringUp(channel);
}

// Not IFD_NO_SUCH_DEVICE: pcscd takes that for a reader unplugged for good
// and starts looking for hot-plugged readers, which holds the failing call
// for a second; this reader stays, and comes back by itself.
RESPONSECODE PCSC_OutOfService(const PcscChannel &channel)
{
    return channel.link == PcscLink::Silent ? IFD_RESPONSE_TIMEOUT : IFD_COMMUNICATION_ERROR;
}
