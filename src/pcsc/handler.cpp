// The IFDH functions. Each takes the one lock, finds its channel and calls the
// exports; the card's ATR and protocol come from the core's query interface.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "interface/query.h"
#include "pcsc/pcsc.h"
#include "rwdriver.h"

std::array<PcscChannel, PCSC_CHANNEL_COUNT> PcscChannels{};

namespace {

std::mutex pcscLock;

// The reply of the card, before it is known to fit the caller's buffer.
std::array<uint8_t, RW_APDU_MAX> pcscReply{};

constexpr uint32_t PCSC_SLOT = 1;
constexpr uint32_t PCSC_CARD = 1;
constexpr uint32_t PCSC_ACTIVATE_OPTION = 0x10;

// Answers to the one-byte tags the resource manager asks about the driver.
struct ByteTag {
    DWORD tag;
    UCHAR value;
};
constexpr std::array<ByteTag, 4> BYTE_TAGS{{
    // Readers one loaded copy of the driver can serve: one per port.
    {TAG_IFD_SIMULTANEOUS_ACCESS, PCSC_CHANNEL_COUNT},
    // Calls for different readers do not run at the same time: they wait for
    // each other on the lock.
    {TAG_IFD_THREAD_SAFE, 0},
    {TAG_IFD_SLOTS_NUMBER, PCSC_SLOT_COUNT},
    {TAG_IFD_SLOT_THREAD_SAFE, 0},
}};

bool portOpen(int32_t port)
{
    RwPortInfo info{};
    // A port the core is busy with is taken as well.
    return !RW_QueryPort(static_cast<uint32_t>(port), &info) || info.open;
}

bool portTaken(int32_t port)
{
    const bool ours = std::any_of(PcscChannels.begin(), PcscChannels.end(),
                                  [port](const PcscChannel &c) { return c.used && c.port == port; });
    return ours || portOpen(port);
}

bool portValid(int32_t port)
{
    return port >= static_cast<int32_t>(RW_PORT_FIRST) && port <= static_cast<int32_t>(RW_PORT_LAST);
}

int32_t freePort()
{
    for (auto port = static_cast<int32_t>(RW_PORT_FIRST); port <= static_cast<int32_t>(RW_PORT_LAST); ++port) {
        if (!portTaken(port)) {
            return port;
        }
    }
    return 0;
}

PcscChannel *freeChannel()
{
    for (PcscChannel &c : PcscChannels) {
        if (!c.used) {
            return &c;
        }
    }
    return nullptr;
}

uint32_t portArgument(const PcscChannel &channel) { return static_cast<uint32_t>(channel.port); }

// Opens the port, bound to path when one is given, and records the channel.
RESPONSECODE openChannel(DWORD lun, const char *path, int32_t port)
{
    if ((lun & PCSC_SLOT_MASK) != 0 || PCSC_ChannelOf(lun) != nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    PcscChannel *channel = freeChannel();
    if (channel == nullptr || !portValid(port) || portTaken(port)) {
        return IFD_COMMUNICATION_ERROR;
    }
    const auto number = static_cast<uint32_t>(port);
    // Without a path the port's own device is meant, not what an earlier
    // reader bound to it.
    if (!RW_BindDevice(number, path)) {
        return IFD_COMMUNICATION_ERROR;
    }
    RW_ForgetOutcome(number);
    const uint32_t opened = RW_Open(number);
    if (opened != RW_OK) {
        // A reader reply status leaves the port open.
        const RESPONSECODE code =
            RW_QueryOutcome(number) == RW_OUTCOME_TIMEOUT ? IFD_RESPONSE_TIMEOUT : IFD_COMMUNICATION_ERROR;
        if (portOpen(port)) {
            (void)RW_Close(number);
        }
        (void)RW_BindDevice(number, nullptr);
        return code;
    }
    *channel = PcscChannel{.used = true, .lun = lun, .port = port, .bound = path != nullptr, .powered = false};
    return IFD_SUCCESS;
}

void closeChannel(PcscChannel &channel, RESPONSECODE &code)
{
    if (channel.powered) {
        (void)RW_Deactivate(portArgument(channel), PCSC_SLOT, PCSC_CARD);
    }
    const uint32_t closed = RW_Close(portArgument(channel));
    // A port that a failed line setting closed already is closed all the same.
    code = closed == RW_OK || closed == RW_ERR_NOT_OPEN ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    if (channel.bound) {
        (void)RW_BindDevice(portArgument(channel), nullptr);
    }
    channel = PcscChannel{};
}

void clearAtr(PUCHAR atr, PDWORD atrLength)
{
    if (atr != nullptr && atrLength != nullptr) {
        std::fill_n(atr, std::min<DWORD>(*atrLength, MAX_ATR_SIZE), 0);
    }
    if (atrLength != nullptr) {
        *atrLength = 0;
    }
}

// The ATR of the last activation into the caller's buffer of *length bytes.
RESPONSECODE copyAtr(const PcscChannel &channel, PUCHAR value, PDWORD length)
{
    RwCardInfo card{};
    if (!RW_QueryCard(portArgument(channel), &card)) {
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

RESPONSECODE powerUp(PcscChannel &channel, PUCHAR atr, PDWORD atrLength)
{
    channel.powered = false;
    // How the activation ended comes from the core's record of it: the
    // export reports some failed activations as success.
    const uint32_t result = RW_Activate(portArgument(channel), PCSC_SLOT, PCSC_CARD, PCSC_ACTIVATE_OPTION, 0);
    RwCardInfo card{};
    const bool known = RW_QueryCard(portArgument(channel), &card);
    const RESPONSECODE code = known ? PCSC_MapActivation(channel.port, result, card.activation)
                                    : IFD_COMMUNICATION_ERROR;
    if (code != IFD_SUCCESS) {
        clearAtr(atr, atrLength);
        return code;
    }
    const RESPONSECODE copied = copyAtr(channel, atr, atrLength);
    channel.powered = copied == IFD_SUCCESS;
    return copied;
}

RESPONSECODE powerDown(PcscChannel &channel, PUCHAR atr, PDWORD atrLength)
{
    RW_ForgetOutcome(portArgument(channel));
    const uint32_t result = RW_Deactivate(portArgument(channel), PCSC_SLOT, PCSC_CARD);
    // 0xAA: the card was not powered, which is where it was to be taken.
    if (result != RW_OK && result != RW_ERR_CARD_STATE) {
        return PCSC_MapResult(channel.port, result);
    }
    channel.powered = false;
    clearAtr(atr, atrLength);
    return IFD_SUCCESS;
}

bool protocolMatches(const PcscChannel &channel, DWORD protocolNumber)
{
    RwCardInfo card{};
    return RW_QueryCard(portArgument(channel), &card) && card.protocol == static_cast<int32_t>(protocolNumber);
}

}  // namespace

void PCSC_Reset() { PcscChannels.fill(PcscChannel{}); }

PcscChannel *PCSC_ChannelOf(DWORD lun)
{
    if ((lun & PCSC_SLOT_MASK) != 0) {
        return nullptr;
    }
    for (PcscChannel &c : PcscChannels) {
        if (c.used && c.lun == lun) {
            return &c;
        }
    }
    return nullptr;
}

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    const std::lock_guard<std::mutex> lock(pcscLock);
    if (DeviceName == nullptr || DeviceName[0] == '\0') {
        return IFD_COMMUNICATION_ERROR;
    }
    const int32_t port = freePort();
    if (port == 0) {
        return IFD_COMMUNICATION_ERROR;
    }
    return openChannel(Lun, DeviceName, port);
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
    const std::lock_guard<std::mutex> lock(pcscLock);
    // Channel n is port n, on the device the platform finds for COMn.
    if (Channel < static_cast<DWORD>(RW_PORT_FIRST) || Channel > static_cast<DWORD>(RW_PORT_LAST)) {
        return IFD_NO_SUCH_DEVICE;
    }
    return openChannel(Lun, nullptr, static_cast<int32_t>(Channel));
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    const std::lock_guard<std::mutex> lock(pcscLock);
    PcscChannel *channel = PCSC_ChannelOf(Lun);
    if (channel == nullptr) {
        return IFD_NO_SUCH_DEVICE;
    }
    RESPONSECODE code = IFD_SUCCESS;
    closeChannel(*channel, code);
    return code;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    const std::lock_guard<std::mutex> lock(pcscLock);
    if (Length == nullptr || Value == nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    for (const ByteTag &t : BYTE_TAGS) {
        if (t.tag == Tag) {
            if (*Length < 1) {
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            }
            Value[0] = t.value;
            *Length = 1;
            return IFD_SUCCESS;
        }
    }
    if (Tag == TAG_IFD_ATR || Tag == SCARD_ATTR_ATR_STRING) {
        const PcscChannel *channel = PCSC_ChannelOf(Lun);
        if (channel == nullptr) {
            *Length = 0;
            return IFD_NO_SUCH_DEVICE;
        }
        if (!channel->powered) {
            *Length = 0;
            return IFD_SUCCESS;
        }
        return copyAtr(*channel, Value, Length);
    }
    // Among them the polling tags: there is no polling thread, the resource
    // manager asks IFDHICCPresence instead.
    *Length = 0;
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
{
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    const std::lock_guard<std::mutex> lock(pcscLock);
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD protocolMask, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3)
{
    (void)PTS2;
    (void)PTS3;
    const std::lock_guard<std::mutex> lock(pcscLock);
    const PcscChannel *channel = PCSC_ChannelOf(Lun);
    if (channel == nullptr) {
        return IFD_NO_SUCH_DEVICE;
    }
    if (!channel->powered) {
        return IFD_COMMUNICATION_ERROR;
    }
    // The activation has chosen the protocol the ATR names and negotiated
    // its FI/DI already: only that protocol, and those values, can be had.
    RwCardInfo card{};
    if (!RW_QueryCard(portArgument(*channel), &card)) {
        return IFD_COMMUNICATION_ERROR;
    }
    const DWORD active = card.protocol == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    if (protocolMask != active) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    if ((Flags & IFD_NEGOTIATE_PTS1) != 0 && PTS1 != static_cast<UCHAR>((card.fi << 4) | card.di)) {
        return IFD_ERROR_PTS_FAILURE;
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    const std::lock_guard<std::mutex> lock(pcscLock);
    PcscChannel *channel = PCSC_ChannelOf(Lun);
    if (channel == nullptr) {
        clearAtr(Atr, AtrLength);
        return IFD_NO_SUCH_DEVICE;
    }
    switch (Action) {
    case IFD_POWER_UP:
    // The reader's power-up resets a powered card as well.
    case IFD_RESET:
        if (Atr == nullptr || AtrLength == nullptr) {
            clearAtr(Atr, AtrLength);
            return IFD_COMMUNICATION_ERROR;
        }
        return powerUp(*channel, Atr, AtrLength);
    case IFD_POWER_DOWN:
        return powerDown(*channel, Atr, AtrLength);
    default:
        clearAtr(Atr, AtrLength);
        return IFD_NOT_SUPPORTED;
    }
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    const std::lock_guard<std::mutex> lock(pcscLock);
    if (RxLength == nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    const DWORD capacity = *RxLength;
    *RxLength = 0;
    const PcscChannel *channel = PCSC_ChannelOf(Lun);
    if (channel == nullptr) {
        return IFD_NO_SUCH_DEVICE;
    }
    if (TxBuffer == nullptr || RxBuffer == nullptr || TxLength > static_cast<DWORD>(RW_APDU_MAX)) {
        return IFD_COMMUNICATION_ERROR;
    }
    // The resource manager passes the protocol number (0 or 1) here.
    if (!protocolMatches(*channel, SendPci.Protocol)) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    RW_ForgetOutcome(portArgument(*channel));
    uint32_t replyLength = 0;
    const uint32_t result = RW_Transmit(portArgument(*channel), PCSC_SLOT, PCSC_CARD, static_cast<int32_t>(TxLength),
                                        TxBuffer, &replyLength, pcscReply.data());
    if (result != RW_OK) {
        return PCSC_MapResult(channel->port, result);
    }
    if (replyLength > capacity) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy_n(pcscReply.begin(), replyLength, RxBuffer);
    *RxLength = replyLength;
    if (RecvPci != nullptr) {
        RecvPci->Protocol = SendPci.Protocol;
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    const std::lock_guard<std::mutex> lock(pcscLock);
    PcscChannel *channel = PCSC_ChannelOf(Lun);
    if (channel == nullptr) {
        return IFD_NO_SUCH_DEVICE;
    }
    RW_ForgetOutcome(portArgument(*channel));
    uint32_t sense = 0;
    uint32_t reserved = 0;
    const uint32_t result = RW_Sense(portArgument(*channel), PCSC_SLOT, &sense, &reserved);
    if (result != RW_OK) {
        return PCSC_MapResult(channel->port, result);
    }
    if (sense == 0) {
        // A card taken out is no longer powered, whatever comes in next.
        channel->powered = false;
        return IFD_ICC_NOT_PRESENT;
    }
    return IFD_ICC_PRESENT;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned)
{
    (void)dwControlCode;
    (void)TxBuffer;
    (void)TxLength;
    (void)RxBuffer;
    (void)RxLength;
    const std::lock_guard<std::mutex> lock(pcscLock);
    if (pdwBytesReturned != nullptr) {
        *pdwBytesReturned = 0;
    }
    if (PCSC_ChannelOf(Lun) == nullptr) {
        return IFD_NO_SUCH_DEVICE;
    }
    // The reader has no escape commands, PIN pad or display to offer.
    return IFD_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
