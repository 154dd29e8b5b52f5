// SPDX-License-Identifier: BSD-3-Clause
// The line of a real reader, shown without the library's help: the tool opens
// the device as the library would (exclusive, raw, 9600 8E1), gives the
// library a pseudo-terminal instead, and passes every byte on both ways,
// cutting each direction into frames with their times.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "line/line_relay.h"

namespace rwtool {

// rwtool --trace on a device: line::RelayLoop on a thread of its own, between
// the reader's device and the pseudo-terminal the library opens instead.
class TraceRelay {
public:
    // Each frame with its times since the relay started; fromHost: written by the library.
    using OnFrame = std::function<void(const decode::TimedFrame &frame)>;

    TraceRelay() = default;
    ~TraceRelay();
    TraceRelay(const TraceRelay &) = delete;
    TraceRelay &operator=(const TraceRelay &) = delete;

    // Opens the device and the pseudo-terminal; false with errno's words in *error.
    bool open(const std::string &device, std::string *error);
    void start(OnFrame onFrame);
    // Stops relaying; what is still in transit is handed out first.
    void stop();

    const std::string &libraryPath() const { return ptyPath_; }
    // The relay's clock, which the frames' times count (0 before open).
    int64_t nowUs() const { return loop_ ? loop_->nowUs() : 0; }
    int deviceFd() const { return loop_ ? loop_->device() : -1; }
    bool devicePseudoTerminal() const { return devicePty_; }

private:
    int master_ = -1;
    int slave_ = -1;   // held open so the pseudo-terminal never hangs up between the library's opens
    int wake_[2] = {-1, -1};
    bool devicePty_ = false;
    std::string ptyPath_;
    std::unique_ptr<line::RelayLoop> loop_;
    std::thread thread_;
};

}  // namespace rwtool
