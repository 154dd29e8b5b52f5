// SPDX-License-Identifier: BSD-3-Clause
// The operating-system seam: the serial device, sleeping and the wall clock.
//
// Shaped after what the serial-line layer needs and nothing more. Exactly one
// backend is linked into each program: posix/ in production, the simulated
// line in tests. Every call reports success or failure so that each failure
// path of the serial layer is reachable. Calls on different handles may run
// at once on different threads; calls on one handle never overlap, and no
// call relies on another having come just before it.
#pragma once

#include <array>
#include <cstdint>

using PlatformHandle = intptr_t;
inline constexpr PlatformHandle PLAT_INVALID_HANDLE = -1;

enum PlatformEscape : int32_t {
    PLAT_SETDTR = 1,
    PLAT_SETRTS = 2,
    PLAT_CLRDTR = 3,
    PLAT_CLRRTS = 4,
};

enum PlatformParity : uint8_t {
    PLAT_NOPARITY = 0,
    PLAT_ODDPARITY = 1,
    PLAT_EVENPARITY = 2,
};

enum PlatformStopBits : uint8_t {
    PLAT_ONESTOPBIT = 0,
    PLAT_TWOSTOPBITS = 2,
};

// The settings the serial layer sets. Everything else the device holds is
// kept by the backend as it was read and written back unchanged.
struct PlatformLineSettings {
    uint32_t baudRate;
    uint8_t byteSize;
    uint8_t parity;
    uint8_t stopBits;
};

struct PlatformTimeouts {
    uint32_t readIntervalTimeout;
    uint32_t readTotalTimeoutMultiplier;
    uint32_t readTotalTimeoutConstant;
    uint32_t writeTotalTimeoutMultiplier;
    uint32_t writeTotalTimeoutConstant;
};

// Binds port n (1 to 4) to a device path that takes precedence over any other
// way of finding its device; nullptr or "" removes the binding. False for a
// port out of range or a path too long to hold (the binding is then unchanged).
bool PLAT_BindDevice(int port, const char *path);

// A device the backend will not open unless it was named for the port (a
// binding, or the variable RW_COMn): the system console, which a port's
// standard device often is. A backend without consoles refuses nothing.
enum PlatformRefusalReason : uint8_t {
    PLAT_REFUSAL_NONE = 0,
    PLAT_REFUSAL_CONSOLE = 1,
};
struct PlatformRefusal {
    PlatformRefusalReason reason;
    std::array<char, 16> device;  // the device refused ("/dev/ttyS0"); "" for none
};
// Whether PLAT_SerialOpen refuses the device it finds for port n (1 to 4)
// now, and which; nothing is opened.
PlatformRefusal PLAT_DeviceRefusal(int port);

// Opens the device for exclusive read/write use; PLAT_INVALID_HANDLE on
// failure, among them a device PLAT_DeviceRefusal refuses.
PlatformHandle PLAT_SerialOpen(const char *deviceName);
bool PLAT_SerialClearErrors(PlatformHandle handle);
bool PLAT_SerialEscape(PlatformHandle handle, PlatformEscape function);
// The line settings and time-outs of a transfer, applied together: the
// device's settings are read, speed and framing set as asked (everything else
// kept as the device holds it), written back, and the time-outs set. One call,
// so that a backend needs no memory of what came before it to do this with
// one read and one write of the settings. False when any step fails.
bool PLAT_SerialConfigure(PlatformHandle handle, const PlatformLineSettings *settings,
                          const PlatformTimeouts *timeouts);
// Discards what waits in the input and output buffers.
bool PLAT_SerialPurge(PlatformHandle handle);
bool PLAT_SerialWrite(PlatformHandle handle, const uint8_t *bytes, uint32_t length,
                      uint32_t *written);
// Returns when all bytes arrived, when the total time-out has passed since the
// call began, or when after the first byte the interval time-out passes
// between two bytes. A time-out is no failure: *received tells what arrived.
bool PLAT_SerialRead(PlatformHandle handle, uint8_t *bytes, uint32_t length, uint32_t *received);
bool PLAT_SerialClose(PlatformHandle handle);
void PLAT_SleepMs(uint32_t milliseconds);
// The calling process. A child of fork() has its own, so that it can tell
// the devices it opened itself from those it inherited.
int64_t PLAT_ProcessId();
// Calendar time in whole seconds.
int64_t PLAT_WallClockSeconds();
// Milliseconds from an arbitrary origin, never going back: for spacing
// attempts over minutes, which the calendar could stretch or reverse.
int64_t PLAT_MonotonicMs();
