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
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
    PcscLink link;
    int64_t retryAtMs;    // no attempt to bring the link up before this time
    PcscProblem problem;  // why it was last out of service; None while it has worked since
    RESPONSECODE presence;  // the last presence answered, to log changes only
    std::array<char, PCSC_PATH_SIZE> path;  // "" for a port on its own device
};

extern std::array<PcscChannel, PCSC_CHANNEL_COUNT> PcscChannels;

// Back to no channels; the ports themselves are not touched.
void PCSC_Reset();

// The channel of a Lun; nullptr for an unknown Lun or a slot other than 0.
PcscChannel *PCSC_ChannelOf(DWORD lun);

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
// port's last exchange.
enum class PcscFault : uint8_t { None, Silent, Line };
PcscFault PCSC_FaultOf(int32_t port, uint32_t result);

// ---- The device and the log --------------------------------------------------
// Why the device at path cannot be opened now; None when it can.
PcscProblem PCSC_DeviceProblem(const char *path);
const char *PCSC_ProblemText(PcscProblem problem);
// The name of an IFD code, for the log.
const char *PCSC_CodeName(RESPONSECODE code);

// One line in pcscd's log at a level of debuglog.h (PCSC_LOG_DEBUG ...);
// nothing where the driver runs outside pcscd.
void PCSC_Log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
