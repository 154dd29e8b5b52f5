// From the core's outcomes to the codes the resource manager tells apart.
#include "interface/interface.h"
#include "pcsc/pcsc.h"
#include "reader/reader.h"
#include "t1/t1.h"

bool PCSC_IsTimeout(int32_t status)
{
    // Three failed resynchronisations are silence only when the last answer
    // was silence too, not a damaged block.
    return status == T1_ERR_NO_ANSWER ||
           (status == T1_ERR_RESYNCH_FAILED && Protocol.protocolEvent == EV_NO_ANSWER);
}

int32_t PCSC_LastExchangeStatus()
{
    // The same choice the exchange driver makes for its own result.
    return Exchange.exchangeStatus != 0 ? Exchange.exchangeStatus : Exchange.stepStatus;
}

void PCSC_ForgetExchange()
{
    Exchange.exchangeStatus = 0;
    Exchange.stepStatus = 0;
}

namespace {
RESPONSECODE failureOfExchange(int32_t status)
{
    return PCSC_IsTimeout(status) ? IFD_RESPONSE_TIMEOUT : IFD_COMMUNICATION_ERROR;
}
}  // namespace

RESPONSECODE PCSC_MapResult(uint32_t result)
{
    switch (result) {
    case RW_OK:
        return IFD_SUCCESS;
    case RW_ERR_NO_LINK:
        return IFD_NO_SUCH_DEVICE;
    default:
        return failureOfExchange(PCSC_LastExchangeStatus());
    }
}

RESPONSECODE PCSC_MapActivation(int32_t status, bool atrKept)
{
    if (status == T1_ERR_PORT) {
        return IFD_NO_SUCH_DEVICE;
    }
    if (status < 0) {
        return failureOfExchange(status);
    }
    if (status > static_cast<int32_t>(RW_STATUS_MAX)) {
        return IFD_COMMUNICATION_ERROR;
    }
    return RD_Succeeded(status) && atrKept ? IFD_SUCCESS : IFD_ERROR_POWER_ACTION;
}
