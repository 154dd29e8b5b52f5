// From the core's outcomes to the codes the resource manager tells apart.
#include "pcsc/pcsc.h"
#include "rwdriver.h"

namespace {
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
