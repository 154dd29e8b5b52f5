// SPDX-License-Identifier: BSD-3-Clause
// The platform seam on Windows: the serial device through the Win32
// communications API, synchronous, on the caller's thread.
//
// Read time-outs are the device's own: the COMMTIMEOUTS semantics are the
// ones the serial layer was written for, so reads and writes go straight to
// ReadFile and WriteFile.
#include "platform/device_binding.h"
#include "platform/platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <windows.h>

namespace {

static_assert(PLAT_NOPARITY == NOPARITY && PLAT_ODDPARITY == ODDPARITY &&
              PLAT_EVENPARITY == EVENPARITY);
static_assert(PLAT_ONESTOPBIT == ONESTOPBIT && PLAT_TWOSTOPBITS == TWOSTOPBITS);

// Index 0 unused so that the port number is the index.
PlatformBindings<MAX_PATH> boundNames{};

HANDLE handleOf(PlatformHandle handle) { return reinterpret_cast<HANDLE>(handle); }

const char *deviceNameOf(const char *name)
{
    const int port = PLAT_PortOfName(name);
    if (port != 0 && boundNames[static_cast<size_t>(port)][0] != '\0') {
        return boundNames[static_cast<size_t>(port)].data();
    }
    return name;
}

}  // namespace

bool PLAT_BindDevice(int port, const char *path) { return PLAT_StoreBinding(boundNames, port, path); }

// COMn is never the system console here: nothing is refused.
PlatformRefusal PLAT_DeviceRefusal(int port)
{
    (void)port;
    return PlatformRefusal{PLAT_REFUSAL_NONE, {}};
}

// No sharing gives exclusive use; flags 0 gives synchronous I/O.
PlatformHandle PLAT_SerialOpen(const char *deviceName)
{
    if (deviceName == nullptr) {
        return PLAT_INVALID_HANDLE;
    }
    const HANDLE handle = CreateFileA(deviceNameOf(deviceName), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return PLAT_INVALID_HANDLE;
    }
    return reinterpret_cast<PlatformHandle>(handle);
}

bool PLAT_SerialClearErrors(PlatformHandle handle)
{
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(handleOf(handle), &errors, &status) != FALSE;
}

bool PLAT_SerialEscape(PlatformHandle handle, PlatformEscape function)
{
    DWORD code = 0;
    switch (function) {
    case PLAT_SETDTR: code = SETDTR; break;
    case PLAT_SETRTS: code = SETRTS; break;
    case PLAT_CLRDTR: code = CLRDTR; break;
    case PLAT_CLRRTS: code = CLRRTS; break;
    default: return false;
    }
    return EscapeCommFunction(handleOf(handle), code) != FALSE;
}

// Reads the control block, sets speed and framing, writes it back, then the
// time-outs. Software flow control is switched off against the device's
// setting: with XON/XOFF on, the bytes 0x11 and 0x13 of the reader's replies
// would be swallowed and a stray 0x13 would stall writing. The DTR and RTS
// control fields stay as read, so that the lines raised at opening stay up.
bool PLAT_SerialConfigure(PlatformHandle handle, const PlatformLineSettings *settings,
                          const PlatformTimeouts *timeouts)
{
    if (settings == nullptr || timeouts == nullptr) {
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handleOf(handle), &dcb) == FALSE) {
        return false;
    }
    dcb.BaudRate = settings->baudRate;
    dcb.ByteSize = settings->byteSize;
    dcb.Parity = settings->parity;
    dcb.StopBits = settings->stopBits;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (SetCommState(handleOf(handle), &dcb) == FALSE) {
        return false;
    }
    COMMTIMEOUTS record{};
    record.ReadIntervalTimeout = timeouts->readIntervalTimeout;
    record.ReadTotalTimeoutMultiplier = timeouts->readTotalTimeoutMultiplier;
    record.ReadTotalTimeoutConstant = timeouts->readTotalTimeoutConstant;
    record.WriteTotalTimeoutMultiplier = timeouts->writeTotalTimeoutMultiplier;
    record.WriteTotalTimeoutConstant = timeouts->writeTotalTimeoutConstant;
    return SetCommTimeouts(handleOf(handle), &record) != FALSE;
}

bool PLAT_SerialPurge(PlatformHandle handle)
{
    return PurgeComm(handleOf(handle), PURGE_TXCLEAR | PURGE_RXCLEAR) != FALSE;
}

bool PLAT_SerialWrite(PlatformHandle handle, const uint8_t *bytes, uint32_t length,
                      uint32_t *written)
{
    if (written == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    DWORD count = 0;
    const BOOL ok = WriteFile(handleOf(handle), bytes, length, &count, nullptr);
    *written = static_cast<uint32_t>(count);
    return ok != FALSE;
}

// A time-out is no failure: ReadFile succeeds with fewer bytes.
bool PLAT_SerialRead(PlatformHandle handle, uint8_t *bytes, uint32_t length, uint32_t *received)
{
    if (received == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    DWORD count = 0;
    const BOOL ok = ReadFile(handleOf(handle), bytes, length, &count, nullptr);
    // Never more than was asked for, whatever the call reports.
    *received = count > length ? length : static_cast<uint32_t>(count);
    return ok != FALSE;
}

bool PLAT_SerialClose(PlatformHandle handle) { return CloseHandle(handleOf(handle)) != FALSE; }

void PLAT_SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

int64_t PLAT_WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t PLAT_ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

int64_t PLAT_MonotonicMs() { return static_cast<int64_t>(GetTickCount64()); }
