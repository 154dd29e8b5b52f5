// SPDX-License-Identifier: BSD-3-Clause
// The IFDH functions, the entry points pcscd calls: each checks what it was
// handed, finds its channel with the channel's lock held, asks the card or
// the table to do the work, and logs what came of it.
#include <array>
#include <cstring>

#include "pcsc/pcsc.h"

namespace {

// Answers to the one-byte tags the resource manager asks about the driver.
struct ByteTag {
    DWORD tag;
    UCHAR value;
};
constexpr std::array<ByteTag, 4> BYTE_TAGS{{
    // Readers one loaded copy of the driver can serve: one per port.
    {TAG_IFD_SIMULTANEOUS_ACCESS, PCSC_CHANNEL_COUNT},
    // Calls for different readers may run at the same time: each reader has
    // a port of its own, and the core runs calls on different ports at once.
    {TAG_IFD_THREAD_SAFE, 1},
    {TAG_IFD_SLOTS_NUMBER, PCSC_SLOT_COUNT},
    // The one slot of a reader takes one call at a time.
    {TAG_IFD_SLOT_THREAD_SAFE, 0},
}};

// "rwdriver:PATH" names the device at PATH. pcscd checks that a DEVICENAME
// without a colon exists and refuses to start at all when one does not; a
// name with a colon it hands on as it is, so that it starts whatever the
// state of the device (an adapter unplugged, a link not made yet).
constexpr char DEVICE_PREFIX[] = "rwdriver:";
constexpr size_t DEVICE_PREFIX_LENGTH = sizeof DEVICE_PREFIX - 1;

// The device path a DEVICENAME names: the name itself, or what follows the
// prefix, which must be an absolute path; nullptr for anything else.
const char *devicePathOf(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    if (std::strncmp(name, DEVICE_PREFIX, DEVICE_PREFIX_LENGTH) != 0) {
        return name;
    }
    const char *path = name + DEVICE_PREFIX_LENGTH;
    if (path[0] != '/') {
        PCSC_Log(PCSC_LOG_ERROR, "%s: no reader: after \"%s\" comes the absolute path of its device", name,
                 DEVICE_PREFIX);
        return nullptr;
    }
    return path;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    RESPONSECODE code = IFD_COMMUNICATION_ERROR;
    if (const char *path = devicePathOf(DeviceName)) {
        code = PCSC_OpenChannel(Lun, path, 0);
    }
    PCSC_Log(PCSC_LOG_DEBUG, "%s: IFDHCreateChannelByName: %s", DeviceName != nullptr ? DeviceName : "(none)",
             PCSC_CodeName(code));
    return code;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
    // Channel n is port n, on the device the platform finds for COMn.
    RESPONSECODE code = IFD_NO_SUCH_DEVICE;
    if (Channel >= static_cast<DWORD>(RW_PORT_FIRST) && Channel <= static_cast<DWORD>(RW_PORT_LAST)) {
        code = PCSC_OpenChannel(Lun, nullptr, static_cast<int32_t>(Channel));
    }
    PCSC_Log(PCSC_LOG_DEBUG, "COM%lu: IFDHCreateChannel: %s", static_cast<unsigned long>(Channel),
             PCSC_CodeName(code));
    return code;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    const PcscHeldChannel channel(Lun);
    if (!channel) {
        return IFD_NO_SUCH_DEVICE;
    }
    return PCSC_CloseChannel(*channel);
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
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
        const PcscHeldChannel channel(Lun);
        if (!channel) {
            *Length = 0;
            return IFD_NO_SUCH_DEVICE;
        }
        return PCSC_SlotAtr(*channel, Value, Length);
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
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD protocolMask, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3)
{
    (void)PTS2;
    (void)PTS3;
    const PcscHeldChannel channel(Lun);
    if (!channel) {
        return IFD_NO_SUCH_DEVICE;
    }
    return PCSC_CheckProtocol(*channel, protocolMask, Flags, PTS1);
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    const PcscHeldChannel channel(Lun);
    if (!channel) {
        PCSC_ClearAtr(Atr, AtrLength);
        return IFD_NO_SUCH_DEVICE;
    }
    RESPONSECODE code = IFD_NOT_SUPPORTED;
    switch (Action) {
    case IFD_POWER_UP:
    // The reader's power-up resets a powered card as well.
    case IFD_RESET:
        if (Atr == nullptr || AtrLength == nullptr) {
            PCSC_ClearAtr(Atr, AtrLength);
            code = IFD_COMMUNICATION_ERROR;
            break;
        }
        code = PCSC_PowerUp(*channel, Atr, AtrLength);
        break;
    case IFD_POWER_DOWN: code = PCSC_PowerDown(*channel, Atr, AtrLength); break;
    default: PCSC_ClearAtr(Atr, AtrLength); break;
    }
    PCSC_LOG_READER(PCSC_LOG_DEBUG, *channel, "IFDHPowerICC(%s): %s",
                    Action == IFD_POWER_UP     ? "power up"
                    : Action == IFD_RESET      ? "reset"
                    : Action == IFD_POWER_DOWN ? "power down"
                                               : "unknown action",
                    PCSC_CodeName(code));
    return code;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    if (RxLength == nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    const PcscHeldChannel channel(Lun);
    if (!channel) {
        *RxLength = 0;
        return IFD_NO_SUCH_DEVICE;
    }
    // RecvPci stays as the application gave it: pcscd hands its Protocol
    // back to the application, which knows it by the SCARD_PROTOCOL_ flags,
    // while SendPci carries the protocol's number.
    (void)RecvPci;
    const RESPONSECODE code = PCSC_Transmit(*channel, SendPci.Protocol, TxBuffer, TxLength, RxBuffer, RxLength);
    PCSC_LOG_READER(PCSC_LOG_DEBUG, *channel, "IFDHTransmitToICC, %lu bytes: %s, %lu bytes back",
                    static_cast<unsigned long>(TxLength), PCSC_CodeName(code), static_cast<unsigned long>(*RxLength));
    return code;
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    const PcscHeldChannel channel(Lun);
    if (!channel) {
        return IFD_NO_SUCH_DEVICE;
    }
    const RESPONSECODE code = PCSC_Presence(*channel);
    // Polled a few times a second: only what changes.
    if (code != channel->loggedPresence) {
        PCSC_LogOutcome(*channel, "IFDHICCPresence", code);
        channel->loggedPresence = code;
    }
    return code;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned)
{
    (void)TxBuffer;
    (void)TxLength;
    (void)RxBuffer;
    (void)RxLength;
    if (pdwBytesReturned != nullptr) {
        *pdwBytesReturned = 0;
    }
    const PcscHeldChannel channel(Lun);
    if (!channel) {
        return IFD_NO_SUCH_DEVICE;
    }
    // The reader has no escape commands, PIN pad or display: asked for its
    // features, it lists none; every other control code is refused.
    const RESPONSECODE code = dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_ERROR_NOT_SUPPORTED;
    PCSC_LOG_READER(PCSC_LOG_DEBUG, *channel, "IFDHControl(0x%08lX): %s", static_cast<unsigned long>(dwControlCode),
                    PCSC_CodeName(code));
    return code;
}

}  // extern "C"
