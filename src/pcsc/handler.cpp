// SPDX-License-Identifier: BSD-3-Clause
// The IFDH functions. Each finds its channel, takes that channel's lock and
// calls the exports; the card's ATR and protocol come from the core's query
// interface.
//
// Two kinds of lock, so that readers never wait for each other: the table
// lock guards which Lun and port each channel is, and is held only for a
// look at the table, never across I/O or while waiting for another lock;
// the lock of a channel guards the rest of it and is held across the
// channel's I/O. Whoever changes a channel's identity holds both, its own
// lock first.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "interface/query.h"
#include "pcsc/pcsc.h"
#include "platform/platform.h"  // the clock that spaces the attempts
#include "rwdriver.h"

std::array<PcscChannel, PCSC_CHANNEL_COUNT> PcscChannels{};

namespace {

std::mutex tableLock;
std::array<std::mutex, PCSC_CHANNEL_COUNT> channelLocks;

// Each channel's reply of the card, before it is known to fit the caller's
// buffer.
std::array<std::array<uint8_t, RW_APDU_MAX>, PCSC_CHANNEL_COUNT> replies{};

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
    // Calls for different readers may run at the same time: each reader has
    // a port of its own, and the core runs calls on different ports at once.
    {TAG_IFD_THREAD_SAFE, 1},
    {TAG_IFD_SLOTS_NUMBER, PCSC_SLOT_COUNT},
    // The one slot of a reader takes one call at a time.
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

size_t indexOf(const PcscChannel &channel) { return static_cast<size_t>(&channel - PcscChannels.data()); }

// The channel of a Lun with its lock held, or nothing.
class HeldChannel {
public:
    explicit HeldChannel(DWORD lun)
    {
        size_t index = 0;
        {
            const std::lock_guard<std::mutex> table(tableLock);
            const PcscChannel *found = PCSC_ChannelOf(lun);
            if (found == nullptr) {
                return;
            }
            index = indexOf(*found);
        }
        lock_ = std::unique_lock<std::mutex>(channelLocks[index]);
        // Closed, or closed and made anew for another Lun, while this waited.
        PcscChannel &channel = PcscChannels[index];
        if (channel.used && channel.lun == lun) {
            channel_ = &channel;
        } else {
            lock_.unlock();
        }
    }
    explicit operator bool() const { return channel_ != nullptr; }
    PcscChannel &operator*() const { return *channel_; }
    PcscChannel *operator->() const { return channel_; }

private:
    PcscChannel *channel_ = nullptr;
    std::unique_lock<std::mutex> lock_;
};

// The reader's name in the log: its device path, or the port's own device.
struct Label {
    std::array<char, 8> port;
    const char *path;
    const char *text() const { return path != nullptr ? path : port.data(); }
};
Label labelOf(const PcscChannel &channel)
{
    Label label{};
    (void)std::snprintf(label.port.data(), label.port.size(), "COM%d", static_cast<int>(channel.port));
    label.path = channel.bound ? channel.path.data() : nullptr;
    return label;
}

#define PCSC_LOG_READER(priority, channel, format, ...) \
    PCSC_Log(priority, "%s: " format, labelOf(channel).text() __VA_OPT__(, ) __VA_ARGS__)

void logOutcome(const PcscChannel &channel, const char *call, RESPONSECODE code)
{
    PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "%s: %s", call, PCSC_CodeName(code));
}

// Back into service: say so where it was out of it.
void markUp(PcscChannel &channel)
{
    if (channel.link != PcscLink::Up && channel.problem != PcscProblem::None) {
        PCSC_LOG_READER(PCSC_LOG_INFO, channel, "reader in service again");
    }
    channel.link = PcscLink::Up;
    channel.problem = PcscProblem::None;
}

// Out of service for this reason for retryInMs. A failure goes to the log at
// error level when its reason is new, so that a reader that stays away leaves
// one line and not one per attempt; a reader that stops answering in the
// middle of its work is a time-out, which is logged at debug level.
enum class Report : uint8_t { Failure, Timeout };
void markDown(PcscChannel &channel, PcscLink link, PcscProblem problem, int64_t retryInMs, Report report)
{
    const bool fresh = problem != channel.problem && report == Report::Failure;
    const int priority = fresh ? PCSC_LOG_ERROR : PCSC_LOG_DEBUG;
    channel.link = link;
    channel.problem = problem;
    channel.powered = false;
    channel.atrInSlot = false;
    channel.retryAtMs = PLAT_MonotonicMs() + retryInMs;
    PCSC_LOG_READER(priority, channel, "out of service: %s; next attempt in %lld ms", PCSC_ProblemText(problem),
                    static_cast<long long>(retryInMs));
}

// The link of an open port has failed under a call.
void takeDown(PcscChannel &channel, PcscFault fault, const char *call)
{
    if (fault == PcscFault::Silent) {
        // The port stays open: what brings the reader back is an answer on it.
        PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "%s: no answer from the reader in time", call);
        markDown(channel, PcscLink::Silent, PcscProblem::Silent, PCSC_RETRY_READER_MS, Report::Timeout);
        return;
    }
    // Let go of the device, so that one that comes back at the path can be
    // opened anew. On a line that has failed the closing command fails at once.
    if (portOpen(channel.port)) {
        (void)RW_Close(portArgument(channel));
    }
    markDown(channel, PcscLink::Closed, PcscProblem::LineFailed, 0, Report::Failure);
}

// One attempt to open the port and put the reader into service.
bool bringUp(PcscChannel &channel)
{
    RW_ForgetOutcome(portArgument(channel));
    const uint32_t opened = RW_Open(portArgument(channel));
    if (opened == RW_OK) {
        PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "opened on port %d", static_cast<int>(channel.port));
        markUp(channel);
        return true;
    }
    const bool silent = RW_QueryOutcome(portArgument(channel)) == RW_OUTCOME_TIMEOUT;
    // A reader reply status leaves the port open.
    if (portOpen(channel.port)) {
        (void)RW_Close(portArgument(channel));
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

// Whether the reader is in service; one out of it is given another attempt
// once its time has come. Only presence polls call this: every other call on
// a reader out of service fails at once.
bool retry(PcscChannel &channel)
{
    if (channel.link == PcscLink::Up) {
        return true;
    }
    if (PLAT_MonotonicMs() < channel.retryAtMs) {
        return false;
    }
    // A silent reader keeps its port: the presence poll itself asks it.
    return channel.link == PcscLink::Silent || bringUp(channel);
}

// The code for a call on a reader out of service, or one that has just gone
// out of it. Not IFD_NO_SUCH_DEVICE: pcscd takes that for a reader unplugged
// for good and starts looking for hot-plugged readers, which holds the
// failing call for a second; this reader stays, and comes back by itself.
RESPONSECODE outOfService(const PcscChannel &channel)
{
    return channel.link == PcscLink::Silent ? IFD_RESPONSE_TIMEOUT : IFD_COMMUNICATION_ERROR;
}

// Records the channel on the port (the first free one for 0), bound to path
// when one is given, and tries to open it; a reader that cannot be opened
// now is a channel all the same.
RESPONSECODE openChannel(DWORD lun, const char *path, int32_t wantedPort)
{
    const size_t pathLength = path != nullptr ? std::strlen(path) : 0;
    // A path too long to keep whole names another device.
    if ((lun & PCSC_SLOT_MASK) != 0 || pathLength >= PCSC_PATH_SIZE) {
        return IFD_COMMUNICATION_ERROR;
    }
    size_t index = 0;
    {
        const std::lock_guard<std::mutex> table(tableLock);
        const PcscChannel *free = freeChannel();
        if (free == nullptr) {
            return IFD_COMMUNICATION_ERROR;
        }
        index = indexOf(*free);
    }
    const std::lock_guard<std::mutex> held(channelLocks[index]);
    PcscChannel &channel = PcscChannels[index];
    {
        const std::lock_guard<std::mutex> table(tableLock);
        // Another channel may have been made meanwhile.
        const int32_t port = wantedPort != 0 ? wantedPort : freePort();
        if (channel.used || PCSC_ChannelOf(lun) != nullptr || !portValid(port) || portTaken(port)) {
            return IFD_COMMUNICATION_ERROR;
        }
        // Without a path the port's own device is meant, not what an earlier
        // reader bound to it.
        if (!RW_BindDevice(static_cast<uint32_t>(port), path)) {
            return IFD_COMMUNICATION_ERROR;
        }
        channel = PcscChannel{.used = true,
                              .lun = lun,
                              .port = port,
                              .bound = path != nullptr,
                              .powered = false,
                              .atrInSlot = false,
                              .link = PcscLink::Closed,
                              .retryAtMs = 0,
                              .problem = PcscProblem::None,
                              .presence = IFD_SUCCESS,
                              .path = {}};
        std::copy_n(path != nullptr ? path : "", pathLength, channel.path.begin());
    }
    (void)bringUp(channel);
    return IFD_SUCCESS;
}

void closeChannel(PcscChannel &channel, RESPONSECODE &code)
{
    code = IFD_SUCCESS;
    if (channel.link != PcscLink::Closed) {
        if (channel.powered) {
            (void)RW_Deactivate(portArgument(channel), PCSC_SLOT, PCSC_CARD);
        }
        const uint32_t closed = RW_Close(portArgument(channel));
        // A port that a failed line setting closed already is closed all the same.
        code = closed == RW_OK || closed == RW_ERR_NOT_OPEN ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    }
    logOutcome(channel, "IFDHCloseChannel", code);
    const std::lock_guard<std::mutex> table(tableLock);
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
    channel.atrInSlot = false;
    if (channel.link != PcscLink::Up) {
        clearAtr(atr, atrLength);
        return outOfService(channel);
    }
    // How the activation ended comes from the core's record of it: the
    // export reports some failed activations as success.
    RW_ForgetOutcome(portArgument(channel));
    const uint32_t result = RW_Activate(portArgument(channel), PCSC_SLOT, PCSC_CARD, PCSC_ACTIVATE_OPTION, 0);
    RwCardInfo card{};
    const bool known = RW_QueryCard(portArgument(channel), &card);
    RESPONSECODE code = known ? PCSC_MapActivation(channel.port, result, card.activation) : IFD_COMMUNICATION_ERROR;
    const PcscFault fault = PCSC_FaultOf(channel.port, result);
    if (fault != PcscFault::None) {
        takeDown(channel, fault, "IFDHPowerICC");
        code = outOfService(channel);
    }
    if (code == IFD_SUCCESS) {
        code = copyAtr(channel, atr, atrLength);
        if (code != IFD_SUCCESS) {
            // A card the caller cannot be told the ATR of is no card it can
            // use: take it down again rather than leave it powered unseen.
            (void)RW_Deactivate(portArgument(channel), PCSC_SLOT, PCSC_CARD);
        }
    }
    if (code != IFD_SUCCESS) {
        clearAtr(atr, atrLength);
        return code;
    }
    channel.powered = true;
    channel.atrInSlot = true;
    PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "card powered up, protocol T=%d, ATR of %u bytes",
                    static_cast<int>(card.protocol), static_cast<unsigned>(*atrLength));
    return code;
}

RESPONSECODE powerDown(PcscChannel &channel, PUCHAR atr, PDWORD atrLength)
{
    clearAtr(atr, atrLength);
    // A reader whose device has gone holds no powered card.
    if (channel.link == PcscLink::Closed) {
        channel.powered = false;
        return IFD_SUCCESS;
    }
    if (channel.link == PcscLink::Silent) {
        return IFD_RESPONSE_TIMEOUT;
    }
    RW_ForgetOutcome(portArgument(channel));
    const uint32_t result = RW_Deactivate(portArgument(channel), PCSC_SLOT, PCSC_CARD);
    // 0xAA: the card was not powered, which is where it was to be taken.
    if (result != RW_OK && result != RW_ERR_CARD_STATE) {
        const PcscFault fault = PCSC_FaultOf(channel.port, result);
        if (fault == PcscFault::None) {
            return PCSC_MapResult(channel.port, result);
        }
        takeDown(channel, fault, "IFDHPowerICC");
        return outOfService(channel);
    }
    channel.powered = false;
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
    RW_ForgetOutcome(portArgument(channel));
    uint32_t sense = 0;
    uint32_t reserved = 0;
    const uint32_t result = RW_Sense(portArgument(channel), PCSC_SLOT, &sense, &reserved);
    if (result != RW_OK) {
        const PcscFault fault = PCSC_FaultOf(channel.port, result);
        if (fault == PcscFault::None) {
            return {PCSC_MapResult(channel.port, result), false};
        }
        takeDown(channel, fault, call);
        return {outOfService(channel), true};
    }
    markUp(channel);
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
    return RW_QueryCard(portArgument(channel), &card) && card.protocol == static_cast<int32_t>(protocolNumber);
}

RESPONSECODE transmit(PcscChannel &channel, DWORD protocol, PUCHAR command, DWORD commandLength,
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
    RW_ForgetOutcome(portArgument(channel));
    uint32_t length = 0;
    const uint32_t result = RW_Transmit(portArgument(channel), PCSC_SLOT, PCSC_CARD,
                                        static_cast<int32_t>(commandLength), command, &length,
                                        replies[indexOf(channel)].data());
    if (result != RW_OK) {
        const PcscFault fault = PCSC_FaultOf(channel.port, result);
        if (fault == PcscFault::None) {
            return PCSC_MapResult(channel.port, result);
        }
        takeDown(channel, fault, "IFDHTransmitToICC");
        return outOfService(channel);
    }
    if (length > capacity) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy_n(replies[indexOf(channel)].begin(), length, reply);
    *replyLength = length;
    return IFD_SUCCESS;
}

RESPONSECODE presence(PcscChannel &channel)
{
    if (!retry(channel)) {
        return IFD_ICC_NOT_PRESENT;
    }
    const SlotAnswer slot = senseCard(channel, "IFDHICCPresence");
    // A reader that has just gone out of service shows no card.
    return slot.tookDown ? IFD_ICC_NOT_PRESENT : slot.code;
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
    RESPONSECODE code = IFD_COMMUNICATION_ERROR;
    if (DeviceName != nullptr && DeviceName[0] != '\0') {
        code = openChannel(Lun, DeviceName, 0);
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
        code = openChannel(Lun, nullptr, static_cast<int32_t>(Channel));
    }
    PCSC_Log(PCSC_LOG_DEBUG, "COM%lu: IFDHCreateChannel: %s", static_cast<unsigned long>(Channel),
             PCSC_CodeName(code));
    return code;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    const HeldChannel channel(Lun);
    if (!channel) {
        return IFD_NO_SUCH_DEVICE;
    }
    RESPONSECODE code = IFD_SUCCESS;
    closeChannel(*channel, code);
    return code;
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
        const HeldChannel channel(Lun);
        if (!channel) {
            *Length = 0;
            return IFD_NO_SUCH_DEVICE;
        }
        // The card in the slot keeps its ATR while pcscd has it powered down.
        if (!channel->atrInSlot) {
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
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD protocolMask, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3)
{
    (void)PTS2;
    (void)PTS3;
    const HeldChannel channel(Lun);
    if (!channel) {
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
    const HeldChannel channel(Lun);
    if (!channel) {
        clearAtr(Atr, AtrLength);
        return IFD_NO_SUCH_DEVICE;
    }
    RESPONSECODE code = IFD_NOT_SUPPORTED;
    switch (Action) {
    case IFD_POWER_UP:
    // The reader's power-up resets a powered card as well.
    case IFD_RESET:
        if (Atr == nullptr || AtrLength == nullptr) {
            clearAtr(Atr, AtrLength);
            code = IFD_COMMUNICATION_ERROR;
            break;
        }
        code = powerUp(*channel, Atr, AtrLength);
        break;
    case IFD_POWER_DOWN: code = powerDown(*channel, Atr, AtrLength); break;
    default: clearAtr(Atr, AtrLength); break;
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
    const HeldChannel channel(Lun);
    if (!channel) {
        *RxLength = 0;
        return IFD_NO_SUCH_DEVICE;
    }
    // RecvPci stays as the application gave it: pcscd hands its Protocol
    // back to the application, which knows it by the SCARD_PROTOCOL_ flags,
    // while SendPci carries the protocol's number.
    (void)RecvPci;
    const RESPONSECODE code = transmit(*channel, SendPci.Protocol, TxBuffer, TxLength, RxBuffer, RxLength);
    PCSC_LOG_READER(PCSC_LOG_DEBUG, *channel, "IFDHTransmitToICC, %lu bytes: %s, %lu bytes back",
                    static_cast<unsigned long>(TxLength), PCSC_CodeName(code), static_cast<unsigned long>(*RxLength));
    return code;
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    const HeldChannel channel(Lun);
    if (!channel) {
        return IFD_NO_SUCH_DEVICE;
    }
    const RESPONSECODE code = presence(*channel);
    // Polled a few times a second: only what changes.
    if (code != channel->presence) {
        logOutcome(*channel, "IFDHICCPresence", code);
        channel->presence = code;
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
    const HeldChannel channel(Lun);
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
