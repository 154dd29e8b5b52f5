// SPDX-License-Identifier: BSD-3-Clause
// Serial reader link: the per-port parameter table, the handle table and the
// serial line with its one operation per block, the frame transfer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "status.h"

// Everything the library knows about a port and the card behind it.
struct PortContext {
    int32_t linkBroken;     // 1 after an exchange that ended with -10
    int32_t protocol;       // 0 T=0, 1 T=1
    int32_t readerIfs;      // largest INF sent to the reader
    int32_t cardIfsc;       // largest INF sent to a T=1 card
    int32_t wtxMultiplier;  // waiting-time extension for the next transfer
    int32_t cwtMs;          // character waiting time of the card
    int32_t bwtMs;          // block waiting time of the card
    int32_t readerSendSeq;
    int32_t cardSendSeq;
    int32_t readerRecvSeq;
    int32_t cardRecvSeq;
    int32_t nodeAddress;    // reader's node address, destination nibble of its NAD
    int32_t baudRate;
    float clockMHz;
    int32_t fi;
    int32_t di;
    int32_t openPort;       // the record's own number while open, else 0
    // After an exchange in which a transfer went without its answer in time,
    // the peer may still send the answers given up on: PEER_BEHIND. The next
    // message waits for the answer to an S(RESYNCH request), and an answer
    // counts only once the line has stayed quiet behind it for the route's
    // total read time-out.
    int32_t peerBehind;
    // The process that opened the port. A child of fork() shares the device
    // (and its lock) with its parent: there the port counts as not open, so
    // that the child never talks on it, closes it or unlocks it.
    int64_t ownerProcess;
};

inline constexpr PortContext PORT_DEFAULTS = {
    .linkBroken = 0,
    .protocol = 0,
    .readerIfs = 254,
    .cardIfsc = 32,
    .wtxMultiplier = 1,
    .cwtMs = 1000,
    .bwtMs = 2000,
    .readerSendSeq = 0,
    .cardSendSeq = 0,
    .readerRecvSeq = 0,
    .cardRecvSeq = 0,
    .nodeAddress = 1,
    .baudRate = 9600,
    .clockMHz = 3.3f,
    .fi = 1,
    .di = 1,
    .openPort = 0,
    .peerBehind = 0,
    .ownerProcess = 0,
};

inline constexpr int32_t PEER_IN_STEP = 0;
inline constexpr int32_t PEER_BEHIND = 1;

inline constexpr int PORT_TABLE_SIZE = 16;
inline constexpr int HANDLE_TABLE_SIZE = 5;
inline constexpr int PORT_FIRST = 1;
inline constexpr int PORT_LAST = 4;
// Tables of what ports 1 to 4 keep, indexed by port number (0 unused).
inline constexpr int PORT_RECORDS = PORT_LAST + 1;

extern std::array<PortContext, PORT_TABLE_SIZE> PortTable;
extern std::array<PlatformHandle, HANDLE_TABLE_SIZE> ComHandleTable;

constexpr bool PORT_IsValid(int32_t port) { return port >= PORT_FIRST && port <= PORT_LAST; }
inline bool PORT_IsOpen(int32_t port)
{
    const PortContext &p = PortTable[static_cast<size_t>(port)];
    return p.openPort == port && p.ownerProcess == PLAT_ProcessId();
}

// Calls on different ports may run at once: everything a call touches belongs
// to its port. Calls on one port must not overlap; a call holds its port for
// as long as it runs, and a second call finds it taken. The flag is the only
// thing two threads share, and no one waits on it.
bool PORT_Claim(int32_t port);
void PORT_Release(int32_t port);

// Holds the port for the length of one exported call.
class PortCall {
public:
    explicit PortCall(int32_t port) : port_(port), held_(PORT_Claim(port)) {}
    ~PortCall()
    {
        if (held_) {
            PORT_Release(port_);
        }
    }
    PortCall(const PortCall &) = delete;
    PortCall &operator=(const PortCall &) = delete;
    // False: another call on the port is running, and this one must not touch it.
    bool held() const { return held_; }

private:
    int32_t port_;
    bool held_;
};

// A frame is LEN + 4 bytes; the buffer of a transfer carries the frame to send
// and then the reply, so it holds at least the largest frame.
inline constexpr int FRAME_MAX = 259;
inline constexpr int FRAME_PROLOGUE = 3;

inline constexpr uint32_t COM_OPEN_SETTLE_MS = 200;
inline constexpr uint32_t COM_WRITE_MS_PER_BYTE = 10;

// Exported result codes (0, 0xA901, 0xA002 / 0, 0xA902, 0xA003).
int32_t COM_Open(int32_t port);
int32_t COM_Close(int32_t port);
// Internal statuses.
int32_t COM_Configure(int32_t port, int32_t baudRate, int32_t readTotalMs, int32_t readIntervalMs);
int32_t COM_WriteFrame(int32_t port, int32_t length, const uint8_t *frame);
// frame must hold FRAME_MAX bytes.
int32_t COM_ReadFrame(int32_t port, int32_t *length, uint8_t *frame);
// frame must hold FRAME_MAX bytes: it carries the frame out and the reply back.
int32_t COM_Transfer(int32_t port, int32_t *length, uint8_t *frame, int32_t baudRate,
                     int32_t readTotalMs, int32_t readIntervalMs);

// Reads and discards what comes on the line until it has been quiet for
// quietMs; a pause of gapMs between bytes ends one read early, so that the
// look is over soon after the bytes stop. A peer that keeps sending is given
// up on after about limitMs behind the first read.
struct DiscardTerms {
    int32_t quietMs;
    int32_t gapMs;
    int32_t limitMs;
};
struct DiscardResult {
    int32_t discarded;  // bytes read and thrown away
    int32_t fellQuiet;  // 1: the line was quiet for quietMs at the end; 0: the limit ended it
};
// 0, or -1 (not open, line setting failed) or -10 (read failed). Nothing is written.
int32_t COM_Discard(int32_t port, int32_t baudRate, const DiscardTerms &terms, DiscardResult *result);

// The name of port n: "COMn".
void COM_DeviceName(int32_t port, char (&name)[5]);
