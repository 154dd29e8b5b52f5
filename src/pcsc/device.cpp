// SPDX-License-Identifier: BSD-3-Clause
// Why a reader's device cannot be opened, found with the same open the
// platform makes, so that the log names the cause: the library itself only
// says that opening failed.
#include "pcsc/pcsc.h"
#include "platform/device_check.h"

PcscProblem PCSC_DeviceProblem(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return PcscProblem::Unopenable;
    }
    // The same classification as the tools', so that the log and a tool
    // name one cause in the same words; the holder and the hint go to the
    // debug log (the error line comes once per change of cause).
    const DeviceCheck check = PLAT_CheckDevice(path);
    if (check.holder > 0) {
        PCSC_Log(PCSC_LOG_DEBUG, "%s: %s: PID %lld; hint: %s", path, PLAT_DeviceCauseText(check.cause),
                 static_cast<long long>(check.holder), PLAT_DeviceCauseHint(check.cause));
    } else if (check.cause != DeviceCause::Usable) {
        PCSC_Log(PCSC_LOG_DEBUG, "%s: %s; hint: %s", path, PLAT_DeviceCauseText(check.cause),
                 PLAT_DeviceCauseHint(check.cause));
    }
    switch (check.cause) {
    case DeviceCause::Usable: return PcscProblem::None;
    case DeviceCause::Missing: return PcscProblem::Missing;
    case DeviceCause::Permission: return PcscProblem::Permission;
    case DeviceCause::InUse: return PcscProblem::Busy;
    case DeviceCause::NotSerial: return PcscProblem::NotSerial;
    case DeviceCause::Other: return PcscProblem::Unopenable;
    }
    return PcscProblem::Unopenable;
}

const char *PCSC_ProblemText(PcscProblem problem)
{
    switch (problem) {
    case PcscProblem::None: return "none";
    case PcscProblem::Missing: return PLAT_DeviceCauseText(DeviceCause::Missing);
    case PcscProblem::Permission: return "permission denied (pcscd's user needs read and write access)";
    case PcscProblem::Busy: return PLAT_DeviceCauseText(DeviceCause::InUse);
    case PcscProblem::NotSerial: return PLAT_DeviceCauseText(DeviceCause::NotSerial);
    case PcscProblem::Console: return "the system console";
    case PcscProblem::Unopenable: return "device cannot be opened";
    case PcscProblem::Silent: return "reader not answering";
    case PcscProblem::Refused: return "reader answers, but cannot be put into service";
    case PcscProblem::LineFailed: return "the line failed (device unplugged or hung up)";
    }
    return "unknown";
}
