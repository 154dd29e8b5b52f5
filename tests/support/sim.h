// SPDX-License-Identifier: BSD-3-Clause
// The simulated serial line: the platform backend of the tests.
//
// A virtual clock replaces real time: sleeps and read time-outs advance it
// without waiting, so a six-time-out exchange or a 30-second busy power-down
// runs in microseconds. A peer receives every written frame and queues reply
// bytes with virtual delays. Every platform call can be made to fail once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "wire_vocabulary.h"

namespace sim {

using wire::Bytes;

enum class Call {
    Open,
    ClearErrors,
    Escape,
    // The steps of PLAT_SerialConfigure, recorded and failing one by one.
    GetState,
    SetState,
    SetTimeouts,
    Purge,
    Write,
    Read,
    Close,
    Count
};
const char *callName(Call call);

// Receives each frame the library writes on a device (port n is "COMn").
class Peer {
public:
    virtual ~Peer() = default;
    virtual void onFrame(int port, const Bytes &frame) = 0;
};

// Everything the backend saw, for tests to inspect.
struct Record {
    Call call;
    int port;                    // 0 when no device is involved
    int64_t atMs;                // virtual time of the call
    int32_t value;               // escape function, sleep ms, bytes requested
    PlatformLineSettings settings;
    PlatformTimeouts timeouts;
};

// Back to no devices, no peer, time 0, no failures, empty logs.
void reset();

void addDevice(int port);        // the device "COMn" exists
void removeDevice(int port);
// The device is pulled out: it no longer exists, and on a handle still open
// to it every write and read fails, as on a terminal that has hung up, until
// the handle is closed (closing succeeds).
void hangUp(int port);
void setPeer(Peer *peer);        // not owned; nullptr: a silent line
// The port's device is the system console and nobody named it: the backend
// refuses it (PLAT_DeviceRefusal) without opening it; "" takes that back.
void setConsole(int port, const std::string &device);

// How a device's writes meet the line's time (the frame's bytes at its speed
// and framing: 11 bits a byte at 9600 8E1).
enum class LineModel {
    Instant,   // the frame is at the peer as the write is made (the default)
    Draining,  // a UART drained: the write returns once the frame has left
    Buffered,  // a pseudo-terminal, a deep adapter buffer: the write returns at
               // once, and the frame reaches the peer at the line's pace
};
void setLineModel(int port, LineModel model);
// The frame's time on the line at the device's last settings, in whole ms.
int64_t lineTimeMs(int port, size_t bytes);

int64_t nowMs();
// The process the library runs in (0 after reset); another value plays a
// child of fork() that inherited what the library had open.
void setProcessId(int64_t id);
void advanceMs(int64_t ms);
// Sets the wall clock origin used by PLAT_WallClockSeconds (virtual seconds).
void setWallClockBase(int64_t seconds);

// Queues bytes for the library to read on a port: the first arrives delayMs
// after now (or after the last queued byte), the others gapMs apart.
void queue(int port, const Bytes &bytes, int64_t delayMs = 0, int64_t gapMs = 0);
size_t pending(int port);

// The next call of this kind (after `skip` successful ones) fails, once.
void failNext(Call call, int skip = 0);
// Counts calls of each kind since reset (for sweeps over every call).
int callCount(Call call);
// Fails the n-th platform call from now (0 is the next one), counting every
// kind; -1 disarms.
void failNthCall(int n);

const std::vector<Record> &records();
std::vector<Bytes> written(int port);      // every frame written on the port
void clearWritten();
int openHandles();                          // handles not closed yet
int64_t sleptMs();                          // total of all sleeps
// A read found a silent line with no time-out to end it (a total of 0 is no
// limit, as on the real line): the read failed instead of waiting for ever.
bool waitedForEver();

}  // namespace sim
