// SPDX-License-Identifier: BSD-3-Clause
// The query interface over the port's records.
#include "interface/query.h"

#include <algorithm>
#include <cstdio>

#include "apdu/apdu.h"
#include "interface/interface.h"
#include "platform/platform.h"

// Answers questions about a port by copying from its records: the last block exchange, the card,
// the reader's identification and the last call's status. Each query holds the port through a
// PortCall until it returns, so no exported call changes a record halfway through the copy.
// Outcome and activation are not stored but worked out here from the recorded statuses. The
// assertions tie the constants of query.h, which includes no core header, to the core's own, so a
// change on one side alone does not build.
static_assert(RW_PORT_FIRST == PORT_FIRST && RW_PORT_LAST == PORT_LAST);
static_assert(RW_APDU_MAX == APDU_WORK_BUFFER_SIZE);
static_assert(RW_ATR_SIZE == ATR_BUFFER_SIZE && RW_IDENTIFICATION_SIZE == RD_IDENTIFICATION_SIZE);

namespace {

RwOutcome outcomeOf(const T1Result &last)
{
    switch (last.status) {
    case STATUS_OK: return RW_OUTCOME_OK;
    case STATUS_PORT: return RW_OUTCOME_NOT_OPEN;
    case STATUS_LINE: return RW_OUTCOME_LINE_FAILURE;
    case STATUS_CARD_MUTE: return RW_OUTCOME_CARD_ABSENT;
    case STATUS_NO_ANSWER: return RW_OUTCOME_TIMEOUT;
    case STATUS_RESYNCH_FAILED:
        // Resynchronisations that all failed are silence only when the last
        // answer was silence too, not a damaged block.
        return last.silent != 0 ? RW_OUTCOME_TIMEOUT : RW_OUTCOME_PROTOCOL_ERROR;
    default: return RW_OUTCOME_PROTOCOL_ERROR;
    }
}

// The order matters: negative statuses and those above RW_STATUS_MAX are sorted out first, so what
// is left is a reader's reply. A successful reply with atrLength 0 still counts as refused.
RwActivation activationOf(const CardRecord &card)
{
    if (card.status < 0) {
        return RW_ACTIVATION_FAILED;
    }
    if (card.status > static_cast<int32_t>(RW_STATUS_MAX)) {
        return RW_ACTIVATION_FAULT;
    }
    return RD_Succeeded(card.status) && card.atrLength > 0 ? RW_ACTIVATION_DONE : RW_ACTIVATION_REFUSED;
}

}  // namespace

RwOutcome RW_QueryOutcome(uint32_t port)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    if (!call.held()) {
        // The claim fails both for a port out of range and for a busy one. Port 7 gives
        // RW_OUTCOME_NOT_OPEN, port 2 during another call RW_OUTCOME_PORT_BUSY.
        return PORT_IsValid(number) ? RW_OUTCOME_PORT_BUSY : RW_OUTCOME_NOT_OPEN;
    }
    return outcomeOf(T1_LastResult(number));
}

bool RW_QueryExchange(uint32_t port, RwExchangeInfo *info)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    if (!call.held() || info == nullptr) {
        return false;
    }
    const T1Result &last = T1_LastResult(number);
    info->outcome = outcomeOf(last);
    info->status = last.status;
    info->rejection = last.rejection;
    return true;
}

void RW_ForgetOutcome(uint32_t port)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    if (call.held()) {
        T1_ForgetResult(number);
    }
}

bool RW_QueryCard(uint32_t port, RwCardInfo *card)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    if (!call.held() || card == nullptr) {
        return false;
    }
    const CardRecord &record = RD_PortOf(number).card;
    const PortContext &context = PortTable[static_cast<size_t>(number)];
    card->atr = record.atr;
    // Keeps the length within the array, so a caller can use it as a bound.
    card->atrLength = std::clamp(record.atrLength, 0, ATR_BUFFER_SIZE);
    // Without the look at made, a record with status 0 and no ATR would read as refused.
    card->activation = record.made != 0 ? activationOf(record) : RW_ACTIVATION_NONE;
    card->ppsSent = record.ppsSent != 0;
    card->protocol = context.protocol;
    card->fi = context.fi;
    card->di = context.di;
    card->cardIfsc = context.cardIfsc;
    card->cwtMs = context.cwtMs;
    card->bwtMs = context.bwtMs;
    return true;
}

bool RW_QueryPort(uint32_t port, RwPortInfo *info)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    if (!call.held() || info == nullptr) {
        return false;
    }
    const ReaderPort &reader = RD_PortOf(number);
    // False in a child of fork() too, even while the parent has the port open.
    info->open = PORT_IsOpen(number);
    info->identification = reader.identification;
    info->identificationLength = std::clamp(reader.identificationLength, 0, RD_IDENTIFICATION_SIZE);
    return true;
}

bool RW_QueryStatus(uint32_t port, int32_t *status)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    if (!call.held() || status == nullptr) {
        return false;
    }
    *status = RD_PortOf(number).resultStatus;
    return true;
}

bool RW_BindDevice(uint32_t port, const char *path)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    // The claim comes first, so a binding never changes under a running call.
    return call.held() && PLAT_BindDevice(number, path);
}

bool RW_QueryRefusal(uint32_t port, RwRefusalInfo *info)
{
    const auto number = static_cast<int32_t>(port);
    const PortCall call(number);
    if (!call.held() || info == nullptr) {
        return false;
    }
    const PlatformRefusal refusal = PLAT_DeviceRefusal(number);
    *info = RwRefusalInfo{RW_REFUSAL_NONE, {}, {}};
    // Any other reason is still an answered query: true, with RW_REFUSAL_NONE and empty strings.
    if (refusal.reason != PLAT_REFUSAL_CONSOLE) {
        return true;
    }
    info->refusal = RW_REFUSAL_CONSOLE;
    // Copies at most 15 characters; the sixteenth stays zero from the assignment above and ends
    // the string that the text below reads. With 15 characters of device the text takes 76 and its
    // terminator, which fits the 96.
    std::copy_n(refusal.device.begin(), info->device.size() - 1, info->device.begin());
    (void)std::snprintf(info->text.data(), info->text.size(),
                        "%s is the system console; name the reader's device with RW_COM%d", info->device.data(),
                        static_cast<int>(number));
    return true;
}
