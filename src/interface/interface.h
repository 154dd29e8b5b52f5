// SPDX-License-Identifier: BSD-3-Clause
// Driver interface: the exports other than RW_Transmit, result-code mapping
// and the library's entry point.
#pragma once

#include <cstdint>
#include <span>

#include "link/link.h"
#include "reader/reader.h"
#include "interface/query.h"
#include "rwdriver.h"
#include "t1/retry_policy.h"

// Byte arguments count by their low 8 bits: port 0x101 is port 1.
constexpr int32_t RW_LowByte(uint32_t argument) { return static_cast<int32_t>(argument & 0xFF); }

// Runs work(port) for an export on a port 1 to 4 while the call holds the
// port; RW_ERR_PORT_BUSY, and nothing done, while another call holds it. The
// status behind the result starts at 0 for each call that gets to its work.
template <typename Work>
uint32_t RW_OnPort(int32_t port, Work work)
{
    const PortCall call(port);
    if (!call.held()) {
        return RW_ERR_PORT_BUSY;
    }
    (void)RD_NoteResult(port, 0);
    return work(port);
}

// The shared argument tests, in their fixed order; 0 when all pass, else the
// code of the first that fails.
uint32_t RW_CheckPort(uint32_t port);
uint32_t RW_CheckPortSlot(uint32_t port, uint32_t slot);
uint32_t RW_CheckPortSlotCard(uint32_t port, uint32_t slot, uint32_t card);

// A second status byte that one card-control export reports in its own way.
struct StatusRow {
    uint8_t secondByte;
    uint32_t result;
};

// Card-control pattern: second byte 0 is success; then the export's own rows;
// -1 is a port without a link; any other negative status or a reply status
// above 0xF000 is a communication failure; any other reply status succeeds.
// Byte rows apply to reply statuses only, never to negative statuses.
uint32_t RW_MapCardControl(int32_t status, std::span<const StatusRow> rows);

// Port-opening pattern for the status of one opening step: second byte 0 is
// success (0); a negative status or one above 0xF000 closes the port again
// (the closing command, then the device is released) and gives RW_ERR_OPEN;
// any other reply status is returned as it stands. The status is kept as the
// one behind the result (after the closing).
uint32_t RW_MapOpenOrClose(int32_t port, int32_t status);

// RW_Close's work on a port 1 to 4 whose call is already under way: the
// closing command and the release of the device.
uint32_t RW_ClosePort(int32_t port);

// The library's entry point; the platform's load and unload notifications
// call it. Always returns 1 (success).
enum EntryReason : int32_t {
    ENTRY_PROCESS_DETACH = 0,
    ENTRY_PROCESS_ATTACH = 1,
    ENTRY_THREAD_ATTACH = 2,
    ENTRY_THREAD_DETACH = 3,
};
int32_t RW_EntryPoint(int32_t reason);

// The identification text of the reader the start-up commands are meant for.
inline constexpr char RW_MODEL[] = "K-273T";
inline constexpr int RW_MODEL_LENGTH = 6;
inline constexpr int32_t RW_READER_NAD = 0x10;     // node 1: the reader itself
inline constexpr uint32_t RW_STATUS_MAX = 0xF000;  // reply statuses above are failures

// RW_CallBound as it would be under another retry policy, so that a test can
// see every bound follow a changed number.
RwCallBound RW_CallBoundUnder(const T1RetryPolicy &policy, RwCall call, int32_t bwtMs = 0, int32_t ifsc = 0,
                              int32_t commandLength = 0);
