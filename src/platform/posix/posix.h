// SPDX-License-Identifier: BSD-3-Clause
// What the parts of the POSIX backend share: the record of an open handle,
// the clock, and the raw line every device is put in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <termios.h>

#include "platform/platform.h"
#include "platform/read_plan.h"

// Room for what a read finds beyond the bytes it was asked for: more than a
// whole frame, so that the head of a frame that is all there brings its body.
inline constexpr uint32_t POSIX_AHEAD_CAPACITY = 512;

// One open handle. Calls on one handle never overlap; calls on different
// handles may, from different threads, and touch different records.
struct PosixSlot {
    std::atomic<int> fd{-1};  // -1 while the record is free
    bool pseudoTerminal;  // a device number does not change while it is open
    // The line settings the device held when it was opened, given back when
    // it is closed: the device belongs to its user (often it is the console).
    bool foundSettingsKnown;
    termios foundSettings;
    PlatformTimeouts timeouts;
    int64_t byteNs;       // one byte at the line's speed and framing; 0 unknown
    LineHistory history;  // how the device has been handing bytes over
    // When the last frame written has crossed the line at its pace, counted
    // from the start of its write; the next read's total time-out runs from
    // no sooner. 0: nothing written since the last read.
    int64_t frameEndNs;
    // Bytes that came in with the last read beyond what it asked for, in the
    // order they came; the next read takes them first.
    std::array<uint8_t, POSIX_AHEAD_CAPACITY> ahead;
    uint32_t aheadStart;
    uint32_t aheadEnd;
};

// The record of an open handle; nullptr for any other value.
PosixSlot *POSIX_SlotOf(PlatformHandle handle);
void POSIX_DropAhead(PosixSlot &slot);

// Whether the device at path is one of the kernel's active consoles; false
// when the list of them cannot be read.
bool POSIX_IsActiveConsole(const char *path);

// The monotonic clock, in ns.
int64_t POSIX_NowNs();
void POSIX_SleepUntilNs(int64_t wakeNs);
