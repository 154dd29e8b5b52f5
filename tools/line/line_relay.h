// SPDX-License-Identifier: BSD-3-Clause
// The relay between a serial device and the pseudo-terminal a program uses in
// its place (rwsniff, rwtool --trace): every byte passed on as it comes, both
// directions cut into frames with their times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "line/frame_cutter.h"

namespace line {

// What a tty holds for a program that does not read: its input buffer.
inline constexpr size_t kTtyInputBytes = 4096;

class Outbox {
public:
    // False when the descriptor is gone (what waited is dropped then).
    bool send(int fd, const uint8_t *data, size_t size);
    bool flush(int fd);
    bool empty() const { return bytes_.empty(); }
    size_t size() const { return bytes_.size(); }
    void clear() { bytes_.clear(); }

private:
    std::vector<uint8_t> bytes_;
};

class RelayLoop {
public:
    struct Watch {
        int fd;
        std::function<bool(int64_t atUs)> ready;   // the descriptor is readable; false ends the loop
    };
    struct Hooks {
        std::function<void(decode::TimedFrame &frame)> frame;   // each frame (or piece cut short), in the order they end
        // The device failed (read, write, hang-up); the loop has closed it.
        std::function<void(int64_t atUs, const std::string &why)> deviceGone;
        // Bytes of the device the program had no room for, as a serial device overruns.
        std::function<void(int64_t atUs, size_t bytes)> dropped;
        std::vector<Watch> watches;
        // When the caller wants to be woken (-1: never), asked before each wait.
        std::function<int64_t()> wakeAtUs;
        // After every wake; false ends the loop.
        std::function<bool(int64_t atUs)> awake;
    };

    RelayLoop(int64_t gapMs, Hooks hooks);
    ~RelayLoop();
    RelayLoop(const RelayLoop &) = delete;
    RelayLoop &operator=(const RelayLoop &) = delete;

    // The device, owned by the loop from now on (it closes it with
    // closeReaderDevice when it fails and at the end); -1 while there is none.
    void attachDevice(int fd);
    int device() const { return device_; }
    // The pseudo-terminal: its master, and a descriptor of the slave side that
    // the caller keeps open (it tells how much the program has not read).
    void attachProgram(int master, int slave);
    // Bytes of the device reach the program only while it has the terminal
    // open; when it closes it, what it left unread goes.
    void setProgramPresent(bool present, int64_t atUs);
    bool programPresent() const { return present_; }

    // Another descriptor to wake for (a signal, a stop request, file events).
    void addWatch(Watch watch) { hooks_.watches.push_back(std::move(watch)); }
    void setFrameHook(std::function<void(decode::TimedFrame &frame)> frame) { hooks_.frame = std::move(frame); }

    int64_t nowUs() const;

    // Relays until a hook ends it; then hands out the frames in progress.
    void run();

private:
    void fromProgramSide(int64_t now);
    void fromDeviceSide(int64_t now);
    void lose(int64_t now, const std::string &why);
    size_t roomForProgram(int64_t now);
    void hand();

    Hooks hooks_;
    int64_t epochNs_;
    FrameCutter host_;
    FrameCutter reader_;
    Outbox toDevice_;
    Outbox toProgram_;
    std::vector<decode::TimedFrame> frames_;
    // Bytes written to the master lately, not yet counted by the slave's
    // input queue (the kernel moves them there a moment later).
    std::deque<std::pair<int64_t, size_t>> recent_;
    int device_ = -1;
    int master_ = -1;
    int slave_ = -1;
    bool present_ = true;
};

}  // namespace line
