// SPDX-License-Identifier: BSD-3-Clause
// The only code that touches the serial device.
#include "link/link.h"

#include "rwdriver.h"

namespace {

// One time-out record per port, so that transfers on different ports can run at once.
std::array<PlatformTimeouts, PORT_RECORDS> timeoutRecords{};

// Looks the handle up without checking that the port is open. After a close the table still holds
// the old handle, so callers have to test PORT_IsOpen first.
PlatformHandle handleOf(int32_t port) { return ComHandleTable[static_cast<size_t>(port)]; }

// Clearing openPort is enough to make PORT_IsOpen false; the handle and the other link parameters
// stay in their tables.
void markClosed(int32_t port) { PortTable[static_cast<size_t>(port)].openPort = 0; }

}  // namespace

void COM_DeviceName(int32_t port, char (&name)[5])
{
    name[0] = 'C';
    name[1] = 'O';
    name[2] = 'M';
    // One digit is all the name has room for: port 3 gives '0' + 3, so "COM3".
    name[3] = static_cast<char>('0' + port);
    name[4] = '\0';
}

int32_t COM_Open(int32_t port)
{
    char name[5];
    COM_DeviceName(port, name);
    if (PORT_IsOpen(port)) {
        return static_cast<int32_t>(RW_ERR_ALREADY_OPEN);
    }
    const PlatformHandle handle = PLAT_SerialOpen(name);
    if (handle == PLAT_INVALID_HANDLE) {
        return static_cast<int32_t>(RW_ERR_OPEN);
    }
    (void)PLAT_SerialClearErrors(handle);
    (void)PLAT_SerialEscape(handle, PLAT_SETDTR);
    (void)PLAT_SerialEscape(handle, PLAT_SETRTS);
    ComHandleTable[static_cast<size_t>(port)] = handle;
    PortTable[static_cast<size_t>(port)].openPort = port;
    // PORT_IsOpen needs both this and openPort. In a forked child the process id differs, so the
    // inherited record does not count as open there.
    PortTable[static_cast<size_t>(port)].ownerProcess = PLAT_ProcessId();
    // The reader is ready to receive 200 ms after DTR and RTS rise.
    PLAT_SleepMs(COM_OPEN_SETTLE_MS);
    return 0;
}

int32_t COM_Close(int32_t port)
{
    if (!PORT_IsOpen(port)) {
        return static_cast<int32_t>(RW_ERR_NOT_OPEN);
    }
    const PlatformHandle handle = handleOf(port);
    (void)PLAT_SerialEscape(handle, PLAT_CLRDTR);
    (void)PLAT_SerialEscape(handle, PLAT_CLRRTS);
    const bool closed = PLAT_SerialClose(handle);
    // Marked closed even when closing failed, so the handle is not used again and a second
    // COM_Close returns RW_ERR_NOT_OPEN.
    markClosed(port);
    return closed ? 0 : static_cast<int32_t>(RW_ERR_CLOSE);
}

// Expects an open port. On failure it also closes the port, so the caller has to open it again
// before the next transfer.
int32_t COM_Configure(int32_t port, int32_t baudRate, int32_t readTotalMs, int32_t readIntervalMs)
{
    const PlatformHandle handle = handleOf(port);
    // Every other setting stays as the device holds it.
    const PlatformLineSettings settings{static_cast<uint32_t>(baudRate), 8, PLAT_EVENPARITY,
                                        PLAT_ONESTOPBIT};
    PlatformTimeouts &timeoutRecord = timeoutRecords[static_cast<size_t>(port)];
    timeoutRecord.readIntervalTimeout = static_cast<uint32_t>(readIntervalMs);
    // With no share per byte, a read's total limit is readTotalMs however many bytes it asks for.
    // Writes are the opposite: 10 ms per byte and no constant, so a 259-byte frame gets 2590 ms.
    timeoutRecord.readTotalTimeoutMultiplier = 0;
    timeoutRecord.readTotalTimeoutConstant = static_cast<uint32_t>(readTotalMs);
    timeoutRecord.writeTotalTimeoutMultiplier = COM_WRITE_MS_PER_BYTE;
    timeoutRecord.writeTotalTimeoutConstant = 0;
    if (!PLAT_SerialConfigure(handle, &settings, &timeoutRecord)) {
        (void)PLAT_SerialClose(handle);
        markClosed(port);
        return STATUS_PORT;
    }
    return 0;
}

int32_t COM_WriteFrame(int32_t port, int32_t length, const uint8_t *frame)
{
    const PlatformHandle handle = handleOf(port);
    // Bytes that arrived since the last transfer are not the start of the reply.
    (void)PLAT_SerialPurge(handle);
    uint32_t written = 0;
    if (!PLAT_SerialWrite(handle, frame, static_cast<uint32_t>(length), &written) || written == 0) {
        return STATUS_LINE;
    }
    return 0;
}

int32_t COM_ReadFrame(int32_t port, int32_t *length, uint8_t *frame)
{
    const PlatformHandle handle = handleOf(port);
    *length = 0;
    uint32_t received = 0;
    if (!PLAT_SerialRead(handle, frame, FRAME_PROLOGUE, &received)) {
        return STATUS_LINE;
    }
    if (received < FRAME_PROLOGUE) {
        *length = static_cast<int32_t>(received);
        return STATUS_EDC_OR_SILENCE;  // fewer than 3 bytes: no prologue
    }
    // LEN is a byte, so the whole frame fits FRAME_MAX whatever the line sent.
    const uint32_t rest = static_cast<uint32_t>(frame[2]) + 1;
    received = 0;
    if (!PLAT_SerialRead(handle, frame + FRAME_PROLOGUE, rest, &received)) {
        return STATUS_LINE;
    }
    if (received > rest) {
        received = rest;
    }
    *length = FRAME_PROLOGUE + static_cast<int32_t>(received);
    return received < rest ? STATUS_BAD_BLOCK : STATUS_OK;
}

int32_t COM_Discard(int32_t port, int32_t baudRate, const DiscardTerms &terms, DiscardResult *result)
{
    *result = DiscardResult{};
    if (!PORT_IsOpen(port)) {
        return STATUS_PORT;
    }
    const int32_t quiet = terms.quietMs > 0 ? terms.quietMs : 1;
    const int32_t gap = terms.gapMs > 0 && terms.gapMs < quiet ? terms.gapMs : quiet;
    const PlatformHandle handle = handleOf(port);
    // Each read waits up to quietMs for a byte and, once bytes come, ends
    // when they pause for gapMs: bytes behind an answer are known as soon as
    // they stop, and the line counts as quiet after one read that got none.
    // A read that the pause ended has seen gapMs of it already; the next one
    // waits for the rest. Each read ends within quietMs of its start, so the
    // number of reads bounds the time.
    const int32_t reads = 1 + (terms.limitMs > quiet ? terms.limitMs / quiet : 1);
    int32_t wait = quiet;
    for (int32_t i = 0; i < reads; ++i) {
        if (COM_Configure(port, baudRate, wait, gap) != 0) {
            return STATUS_PORT;
        }
        std::array<uint8_t, FRAME_MAX> scratch{};
        uint32_t received = 0;
        const int64_t began = PLAT_MonotonicMs();
        if (!PLAT_SerialRead(handle, scratch.data(), FRAME_MAX, &received)) {
            return STATUS_LINE;
        }
        if (received == 0) {
            result->fellQuiet = 1;
            break;
        }
        result->discarded += static_cast<int32_t>(received < FRAME_MAX ? received : FRAME_MAX);
        const bool pauseEndedIt = received < FRAME_MAX && PLAT_MonotonicMs() - began < wait;
        wait = pauseEndedIt && quiet > gap ? quiet - gap : quiet;
    }
    return STATUS_OK;
}

int32_t COM_Transfer(int32_t port, int32_t *length, uint8_t *frame, int32_t baudRate,
                     int32_t readTotalMs, int32_t readIntervalMs)
{
    if (!PORT_IsOpen(port)) {
        return STATUS_PORT;
    }
    // Set anew for each transfer, because the time-outs vary and COM_Discard leaves its own short
    // ones behind.
    int32_t status = COM_Configure(port, baudRate, readTotalMs, readIntervalMs);
    if (status == 0) {
        status = COM_WriteFrame(port, *length, frame);
    }
    *length = 0;
    // The length is already 0 here, so a failed send never looks like a reply.
    if (status != 0) {
        return status;
    }
    return COM_ReadFrame(port, length, frame);
}
