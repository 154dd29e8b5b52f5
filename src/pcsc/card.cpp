// SPDX-License-Identifier: BSD-3-Clause
// The card behind a reader in service: power, APDUs, presence and its ATR,
// through the exports, with how each call ended learned from the core's
// query interface.
#include <algorithm>
#include <array>

#include "interface/query.h"
#include "pcsc/pcsc.h"
#include "rwdriver.h"

namespace {

// Each channel's reply of the card, before it is known to fit the caller's
// buffer.
std::array<std::array<uint8_t, RW_APDU_MAX>, PCSC_CHANNEL_COUNT> replies{};

// The ATR of the last activation into the caller's buffer of *length bytes.
RESPONSECODE copyAtr(const PcscChannel &channel, PUCHAR value, PDWORD length)
{
    RwCardInfo card{};
    if (!RW_QueryCard(PCSC_PortArgument(channel), &card)) {
        *length = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    const auto n = static_cast<DWORD>(std::clamp(card.atrLength, 0, RW_ATR_SIZE));
    if (n > *length) {
        *length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy_n(card.atr.begin(), n, value);
    *length = n;
    return IFD_SUCCESS;
}

// What the reader says of its slot: IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT,
// else the code of the failure, and whether that failure has taken the
// reader out of service.
struct SlotAnswer {
    RESPONSECODE code;
    bool tookDown;
};
SlotAnswer senseCard(PcscChannel &channel, const char *call)
{
    RW_ForgetOutcome(PCSC_PortArgument(channel));
    uint32_t sense = 0;
    uint32_t reserved = 0;
    const uint32_t result = RW_Sense(PCSC_PortArgument(channel), PCSC_SLOT, &sense, &reserved);
    if (result != RW_OK) {
        const PcscFault fault = PCSC_FaultOf(channel.port, result);
        if (fault == PcscFault::None) {
            return {PCSC_MapResult(channel.port, result), false};
        }
        PCSC_TakeDown(channel, fault, call);
        return {PCSC_OutOfService(channel), true};
    }
    PCSC_MarkUp(channel);
    if (sense == 0) {
        // A card taken out is no longer powered, whatever comes in next.
        channel.powered = false;
        channel.atrInSlot = false;
        return {IFD_ICC_NOT_PRESENT, false};
    }
    return {IFD_ICC_PRESENT, false};
}

// A command for a card that is not powered: only a slot the reader says is
// empty is answered as such. pcscd takes "not present" from a transmit for a
// card gone and shows the reader empty to every client, while a card it has
// powered down after idling is still there.
RESPONSECODE unpoweredCard(PcscChannel &channel)
{
    // A reader out of service shows no card to the presence polls either.
    if (channel.link != PcscLink::Up) {
        return IFD_ICC_NOT_PRESENT;
    }
    const RESPONSECODE slot = senseCard(channel, "IFDHTransmitToICC").code;
    return slot == IFD_ICC_PRESENT ? IFD_COMMUNICATION_ERROR : slot;
}

bool protocolMatches(const PcscChannel &channel, DWORD protocolNumber)
{
    RwCardInfo card{};
    return RW_QueryCard(PCSC_PortArgument(channel), &card) && card.protocol == static_cast<int32_t>(protocolNumber);
}

}  // namespace

void PCSC_ClearAtr(PUCHAR atr, PDWORD atrLength)
{
    if (atr != nullptr && atrLength != nullptr) {
        std::fill_n(atr, std::min<DWORD>(*atrLength, MAX_ATR_SIZE), 0);
    }
    if (atrLength != nullptr) {
        *atrLength = 0;
    }
}

RESPONSECODE PCSC_PowerUp(PcscChannel &channel, PUCHAR atr, PDWORD atrLength)
{
    channel.powered = false;
    channel.atrInSlot = false;
    if (channel.link != PcscLink::Up) {
        PCSC_ClearAtr(atr, atrLength);
        return PCSC_OutOfService(channel);
    }
    // How the activation ended comes from the core's record of it: the
    // export reports some failed activations as success.
    RW_ForgetOutcome(PCSC_PortArgument(channel));
    const uint32_t result = RW_Activate(PCSC_PortArgument(channel), PCSC_SLOT, PCSC_CARD, PCSC_ACTIVATE_OPTION, 0);
    RwCardInfo card{};
    const bool known = RW_QueryCard(PCSC_PortArgument(channel), &card);
    RESPONSECODE code = known ? PCSC_MapActivation(channel.port, result, card.activation) : IFD_COMMUNICATION_ERROR;
    const PcscFault fault = PCSC_FaultOf(channel.port, result);
    if (fault != PcscFault::None) {
        PCSC_TakeDown(channel, fault, "IFDHPowerICC");
        code = PCSC_OutOfService(channel);
    }
    if (code == IFD_SUCCESS) {
        code = copyAtr(channel, atr, atrLength);
        if (code != IFD_SUCCESS) {
            // A card the caller cannot be told the ATR of is no card it can
            // use: take it down again rather than leave it powered unseen.
            (void)RW_Deactivate(PCSC_PortArgument(channel), PCSC_SLOT, PCSC_CARD);
        }
    }
    if (code != IFD_SUCCESS) {
        PCSC_ClearAtr(atr, atrLength);
        return code;
    }
    channel.powered = true;
    channel.atrInSlot = true;
    PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "card powered up, protocol T=%d, ATR of %u bytes",
                    static_cast<int>(card.protocol), static_cast<unsigned>(*atrLength));
    return code;
}

RESPONSECODE PCSC_PowerDown(PcscChannel &channel, PUCHAR atr, PDWORD atrLength)
{
    PCSC_ClearAtr(atr, atrLength);
    // A reader whose device has gone holds no powered card.
    if (channel.link == PcscLink::Closed) {
        channel.powered = false;
        return IFD_SUCCESS;
    }
    if (channel.link == PcscLink::Silent) {
        return IFD_RESPONSE_TIMEOUT;
    }
    RW_ForgetOutcome(PCSC_PortArgument(channel));
    const uint32_t result = RW_Deactivate(PCSC_PortArgument(channel), PCSC_SLOT, PCSC_CARD);
    // 0xAA: the card was not powered, which is where it was to be taken.
    if (result != RW_OK && result != RW_ERR_CARD_STATE) {
        const PcscFault fault = PCSC_FaultOf(channel.port, result);
        if (fault == PcscFault::None) {
            return PCSC_MapResult(channel.port, result);
        }
        PCSC_TakeDown(channel, fault, "IFDHPowerICC");
        return PCSC_OutOfService(channel);
    }
    channel.powered = false;
    return IFD_SUCCESS;
}

RESPONSECODE PCSC_Transmit(PcscChannel &channel, DWORD protocol, PUCHAR command, DWORD commandLength,
                           PUCHAR reply, PDWORD replyLength)
{
    const DWORD capacity = *replyLength;
    *replyLength = 0;
    if (command == nullptr || reply == nullptr || commandLength > static_cast<DWORD>(RW_APDU_MAX)) {
        return IFD_COMMUNICATION_ERROR;
    }
    // No powered card (never powered, taken down, pulled out, or the reader
    // out of service): nothing to send the command to.
    if (!channel.powered) {
        return unpoweredCard(channel);
    }
    // The resource manager passes the protocol number (0 or 1) here.
    if (!protocolMatches(channel, protocol)) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    RW_ForgetOutcome(PCSC_PortArgument(channel));
    uint32_t length = 0;
    const uint32_t result = RW_Transmit(PCSC_PortArgument(channel), PCSC_SLOT, PCSC_CARD,
                                        static_cast<int32_t>(commandLength), command, &length,
                                        replies[PCSC_IndexOf(channel)].data());
    if (result != RW_OK) {
        const PcscFault fault = PCSC_FaultOf(channel.port, result);
        if (fault == PcscFault::None) {
            return PCSC_MapResult(channel.port, result);
        }
        PCSC_TakeDown(channel, fault, "IFDHTransmitToICC");
        return PCSC_OutOfService(channel);
    }
    if (length > capacity) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy_n(replies[PCSC_IndexOf(channel)].begin(), length, reply);
    *replyLength = length;
    return IFD_SUCCESS;
}

RESPONSECODE PCSC_Presence(PcscChannel &channel)
{
    if (!PCSC_InService(channel)) {
        return IFD_ICC_NOT_PRESENT;
    }
    const SlotAnswer slot = senseCard(channel, "IFDHICCPresence");
    // A reader that has just gone out of service shows no card.
    return slot.tookDown ? IFD_ICC_NOT_PRESENT : slot.code;
}

RESPONSECODE PCSC_SlotAtr(const PcscChannel &channel, PUCHAR value, PDWORD length)
{
    // The card in the slot keeps its ATR while pcscd has it powered down.
    if (!channel.atrInSlot) {
        *length = 0;
        return IFD_SUCCESS;
    }
    return copyAtr(channel, value, length);
}

RESPONSECODE PCSC_CheckProtocol(const PcscChannel &channel, DWORD protocolMask, UCHAR flags, UCHAR pts1)
{
    if (!channel.powered) {
        return IFD_COMMUNICATION_ERROR;
    }
    // The activation has chosen the protocol the ATR names and negotiated
    // its FI/DI already: only that protocol, and those values, can be had.
    RwCardInfo card{};
    if (!RW_QueryCard(PCSC_PortArgument(channel), &card)) {
        return IFD_COMMUNICATION_ERROR;
    }
    const DWORD active = card.protocol == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    if (protocolMask != active) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    if ((flags & IFD_NEGOTIATE_PTS1) != 0 && pts1 != static_cast<UCHAR>((card.fi << 4) | card.di)) {
        return IFD_ERROR_PTS_FAILURE;
    }
    return IFD_SUCCESS;
}
