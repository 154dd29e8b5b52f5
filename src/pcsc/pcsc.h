// SPDX-License-Identifier: BSD-3-Clause
// The PC/SC reader driver: the resource manager's reader-driver interface
// (IFD handler, version 3) on top of the eight exports and the core's query
// interface.
//
// The resource manager may call from several threads at once, one per reader.
// A reader (a Lun, slot 0) is a channel of the table below and owns one port
// of the core, which runs calls on different ports at once: calls for one
// reader take turns on that channel's lock, and never wait for another
// reader.
//
// A reader whose device cannot be opened, fails or falls silent stays in the
// table, out of service: it shows no card and refuses at once, and a
// presence poll, spaced out, tries to bring it back.
//
// By role: handler.cpp the entry points, channels.cpp the table and its
// locks, service.cpp the out-of-service policy, card.cpp the card, mapping.cpp
// the codes, device.cpp why a device cannot be opened, log.cpp the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

extern "C" {
#include <debuglog.h>  // the log levels
#include <ifdhandler.h>
#include <reader.h>  // the resource manager's attribute tags
}

#include "interface/query.h"

// One channel per port of the core.
inline constexpr int PCSC_CHANNEL_COUNT = 4;
inline constexpr int PCSC_SLOT_COUNT = 1;
// Lun: reader number in the upper 16 bits, slot number in the lower.
inline constexpr DWORD PCSC_SLOT_MASK = 0xFFFF;

// Why a reader is out of service.
enum class PcscProblem : uint8_t {
    None,
    Missing,     // no device at the path
    Permission,  // the device may not be opened by this user
    Busy,        // another program holds the device
    NotSerial,   // the path is no tty (a regular file, another kind of device)
    Console,     // the port's standard device is the system console, which the library does not open unnamed
    Unopenable,  // the device cannot be opened for another reason
    Silent,      // the device opens, the reader does not answer
    Refused,     // the reader answers, but not so that it can be put into service
    LineFailed,  // reads or writes on the open device failed: unplugged, hung up
};

enum class PcscLink : uint8_t {
    Up,      // the port is open and the reader answers
    Closed,  // the port is closed: the device could not be opened, or failed
    Silent,  // the port is open and the reader has stopped answering
};

// Room for a device path, with its terminating zero.
inline constexpr size_t PCSC_PATH_SIZE = 4096;

// Between attempts to put a reader that is out of service back into
// service: an attempt on a device that cannot be opened touches no line; one
// on a silent reader holds the line for seconds, which then stays quiet.
inline constexpr int64_t PCSC_RETRY_DEVICE_MS = 1000;
inline constexpr int64_t PCSC_RETRY_READER_MS = 5000;

struct PcscChannel {
    bool used;
    DWORD lun;
    int32_t port;  // 1 to 4
    bool bound;    // the port was bound to the reader's device path
    bool powered;  // powered up here and not taken down or pulled out since
    // The ATR of the last power-up is that of the card in the slot: set by a
    // power-up, kept through a power-down (pcscd powers an idle card down),
    // cleared once the card is seen gone or the reader goes out of service.
    bool atrInSlot;
    PcscLink link;
    int64_t retryAtMs;    // no attempt to bring the link up before this time
    PcscProblem problem;  // why it was last out of service; None while it has worked since
    RESPONSECODE loggedPresence;  // the last presence answered, to log changes only
    std::array<char, PCSC_PATH_SIZE> path;  // "" for a port on its own device
};

// The slot and card numbers of the exports, and the one activation option.
inline constexpr uint32_t PCSC_SLOT = 1;
inline constexpr uint32_t PCSC_CARD = 1;
inline constexpr uint32_t PCSC_ACTIVATE_OPTION = 0x10;

// ---- Result codes ------------------------------------------------------------
// The IFD code of an export's result code on a port, given after the call: a
// port without a link is a reader that is no more; a communication failure is
// a time-out when the port's last exchange met silence.
RESPONSECODE PCSC_MapResult(int32_t port, uint32_t result);

// The IFD code of RW_Activate's result and the core's record of how the
// activation ended. Success needs a card that is up with its ATR: a reader
// status that the export counts as success (a failed PPS after which the
// card was powered down, a reply without ATR) is no powered card.
RESPONSECODE PCSC_MapActivation(int32_t port, uint32_t result, RwActivation activation);

// What a failed call on a port says of the reader's link: nothing (the reader
// answered, the failure is its own or the card's), the reader has fallen
// silent, or the line itself has gone (the port closed under the call, a
// read or write that failed). Given after the call, from its result and the
// port's last exchange. The failure goes to the log with the internal status
// behind its result code.
enum class PcscFault : uint8_t { None, Silent, Line };
PcscFault PCSC_FaultOf(int32_t port, uint32_t result);
// Logs a failed call's result with the status behind it (debug level), and
// the status's hint where it has one.
void PCSC_LogFailure(int32_t port, uint32_t result);

// ---- The device and the log --------------------------------------------------
// Why the device at path cannot be opened now; None when it can.
PcscProblem PCSC_DeviceProblem(const char *path);
const char *PCSC_ProblemText(PcscProblem problem);
// The name of an IFD code, for the log.
const char *PCSC_CodeName(RESPONSECODE code);

// One line in pcscd's log at a level of debuglog.h (PCSC_LOG_DEBUG ...);
// nothing where the driver runs outside pcscd.
void PCSC_Log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The reader's name in the log: its device path, or the port's own device.
struct PcscLabel {
    std::array<char, 8> port;
    const char *path;
    const char *text() const { return path != nullptr ? path : port.data(); }
};
PcscLabel PCSC_LabelOf(const PcscChannel &channel);

#define PCSC_LOG_READER(priority, channel, format, ...) \
    PCSC_Log(priority, "%s: " format, PCSC_LabelOf(channel).text() __VA_OPT__(, ) __VA_ARGS__)

// What a call ended with, at debug level.
void PCSC_LogOutcome(const PcscChannel &channel, const char *call, RESPONSECODE code);

// ---- The table of channels and its locks (channels.cpp) ----------------------
// Two kinds of lock, so that readers never wait for each other: the table
// lock guards which Lun and port each channel is, and is held only for a
// look at the table, never across I/O or while waiting for another lock;
// the lock of a channel guards the rest of it and is held across the
// channel's I/O. Whoever changes a channel's identity holds both, its own
// lock first.
extern std::array<PcscChannel, PCSC_CHANNEL_COUNT> PcscChannels;

// Back to no channels; the ports themselves are not touched.
void PCSC_Reset();

// The channel of a Lun; nullptr for an unknown Lun or a slot other than 0.
// The caller holds the table lock, or is the only thread.
PcscChannel *PCSC_ChannelOf(DWORD lun);

// The channel of a Lun with its lock held, or nothing.
class PcscHeldChannel {
public:
    explicit PcscHeldChannel(DWORD lun);
    explicit operator bool() const { return channel_ != nullptr; }
    PcscChannel &operator*() const { return *channel_; }
    PcscChannel *operator->() const { return channel_; }

private:
    PcscChannel *channel_ = nullptr;
    std::unique_lock<std::mutex> lock_;
};

// Records a channel for the Lun on the port (the first free one for 0),
// bound to path when one is given, and tries to put it into service; a
// reader that cannot be opened now is a channel all the same.
RESPONSECODE PCSC_OpenChannel(DWORD lun, const char *path, int32_t wantedPort);
// Powers the card down, closes the port and frees the channel, whose lock
// the caller holds; the code of the close.
RESPONSECODE PCSC_CloseChannel(PcscChannel &channel);

// The port of a channel as the exports take it.
inline uint32_t PCSC_PortArgument(const PcscChannel &channel) { return static_cast<uint32_t>(channel.port); }
// The channel's place in the table, for what is kept beside it.
size_t PCSC_IndexOf(const PcscChannel &channel);
// Whether the core has the port open; a port it is busy with counts as open.
bool PCSC_PortOpen(int32_t port);

// ---- The out-of-service policy (service.cpp) ---------------------------------
// One attempt to open the port and put the reader into service.
bool PCSC_BringUp(PcscChannel &channel);
// Back into service, after the reader answered.
void PCSC_MarkUp(PcscChannel &channel);
// The link of an open port has failed under a call: out of service.
void PCSC_TakeDown(PcscChannel &channel, PcscFault fault, const char *call);
// Whether the reader is in service; one out of it is given another attempt
// once its time has come. Only presence polls call this: every other call on
// a reader out of service fails at once.
bool PCSC_InService(PcscChannel &channel);
// The code for a call on a reader out of service, or one that has just gone
// out of it.
RESPONSECODE PCSC_OutOfService(const PcscChannel &channel);

// ---- The card (card.cpp) -----------------------------------------------------
// Power-up (or reset) with the ATR into the caller's buffer of *atrLength bytes.
RESPONSECODE PCSC_PowerUp(PcscChannel &channel, PUCHAR atr, PDWORD atrLength);
RESPONSECODE PCSC_PowerDown(PcscChannel &channel, PUCHAR atr, PDWORD atrLength);
// One APDU; protocol is the number pcscd passes (0 or 1).
RESPONSECODE PCSC_Transmit(PcscChannel &channel, DWORD protocol, PUCHAR command, DWORD commandLength,
                           PUCHAR reply, PDWORD replyLength);
// IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT, or the code of a failure.
RESPONSECODE PCSC_Presence(PcscChannel &channel);
// The ATR of the card in the slot into the caller's buffer; none (length 0)
// when no power-up has read the card that is there.
RESPONSECODE PCSC_SlotAtr(const PcscChannel &channel, PUCHAR value, PDWORD length);
// Whether the protocol (a SCARD_PROTOCOL_ flag) and PTS1 asked for are those
// the activation chose.
RESPONSECODE PCSC_CheckProtocol(const PcscChannel &channel, DWORD protocolMask, UCHAR flags, UCHAR pts1);
// Zeros what the caller gave for an ATR, and its length.
void PCSC_ClearAtr(PUCHAR atr, PDWORD atrLength);
