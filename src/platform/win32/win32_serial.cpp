// The platform seam on Windows: the serial device through the Win32
// communications API, synchronous, on the caller's thread.
//
// Read time-outs are the device's own: the COMMTIMEOUTS semantics are the
// ones the serial layer was written for, so reads and writes go straight to
// ReadFile and WriteFile.
#include "platform/device_binding.h"
#include "platform/platform.h"

#include <array>
#include <atomic>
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

// The control block read by a GetState, taken by the next SetState on the
// same handle, so that a transfer reads and writes the settings once each.
// One entry per handle in use, since transfers on different ports may run at
// once; an entry belongs to the thread that took it until SetState or
// CloseHandle gives it back.
struct ReadState {
    std::atomic<HANDLE> handle{nullptr};
    DCB dcb;
};
std::array<ReadState, 16> readStates{};

HANDLE handleOf(PlatformHandle handle) { return reinterpret_cast<HANDLE>(handle); }

ReadState *readStateOf(HANDLE handle)
{
    for (ReadState &entry : readStates) {
        if (entry.handle.load(std::memory_order_acquire) == handle) {
            return &entry;
        }
    }
    return nullptr;
}

// The handle's entry, or a free one taken for it; nullptr when all are taken.
ReadState *takeReadState(HANDLE handle)
{
    if (ReadState *own = readStateOf(handle)) {
        return own;
    }
    for (ReadState &entry : readStates) {
        HANDLE expected = nullptr;
        if (entry.handle.compare_exchange_strong(expected, handle, std::memory_order_acquire)) {
            return &entry;
        }
    }
    return nullptr;
}

void giveBack(ReadState *entry)
{
    if (entry != nullptr) {
        entry->handle.store(nullptr, std::memory_order_release);
    }
}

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

bool PLAT_SerialGetState(PlatformHandle handle, PlatformLineSettings *settings)
{
    if (settings == nullptr) {
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handleOf(handle), &dcb) == FALSE) {
        return false;
    }
    // Without a free entry the next SetState reads the settings itself.
    if (ReadState *entry = takeReadState(handleOf(handle))) {
        entry->dcb = dcb;
    }
    settings->baudRate = dcb.BaudRate;
    settings->byteSize = dcb.ByteSize;
    settings->parity = dcb.Parity;
    settings->stopBits = dcb.StopBits;
    return true;
}

// Writes back the block GetState read, with speed and framing as asked.
// Software flow control is switched off against the device's setting: with
// XON/XOFF on, the bytes 0x11 and 0x13 of the reader's replies would be
// swallowed and a stray 0x13 would stall writing. The DTR and RTS control
// fields stay as read, so that the lines raised at opening stay up.
bool PLAT_SerialSetState(PlatformHandle handle, const PlatformLineSettings *settings)
{
    if (settings == nullptr) {
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (ReadState *entry = readStateOf(handleOf(handle))) {
        dcb = entry->dcb;
        giveBack(entry);
    } else if (GetCommState(handleOf(handle), &dcb) == FALSE) {
        return false;
    }
    dcb.BaudRate = settings->baudRate;
    dcb.ByteSize = settings->byteSize;
    dcb.Parity = settings->parity;
    dcb.StopBits = settings->stopBits;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    return SetCommState(handleOf(handle), &dcb) != FALSE;
}

bool PLAT_SerialSetTimeouts(PlatformHandle handle, const PlatformTimeouts *timeouts)
{
    if (timeouts == nullptr) {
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

bool PLAT_SerialClose(PlatformHandle handle)
{
    giveBack(readStateOf(handleOf(handle)));
    return CloseHandle(handleOf(handle)) != FALSE;
}

void PLAT_SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

int64_t PLAT_WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t PLAT_ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

int64_t PLAT_MonotonicMs() { return static_cast<int64_t>(GetTickCount64()); }
