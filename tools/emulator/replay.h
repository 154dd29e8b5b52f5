// SPDX-License-Identifier: BSD-3-Clause
// A capture of rwsniff played back as the reader: each block from the host is
// answered with the frames that followed it in the capture, with the same
// silences, while the host sends what the capture holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "decode/capture.h"
#include "emulator/pty_emulator.h"

namespace emu {

class Replay {
public:
    explicit Replay(std::vector<decode::TimedFrame> frames);

    // The answer to a block that came at atUs; trace entries for both. Once the
    // host strays from the capture nothing is answered any more.
    std::vector<ReaderAnswer> answer(const decode::Bytes &block, int64_t atUs, std::vector<TraceEntry> &trace);

    // Where the host first strayed: "frame N: expected ..., got ..."; empty
    // while it follows the capture.
    const std::string &difference() const { return difference_; }
    // Every frame of the capture has been played.
    bool finished() const { return next_ >= frames_.size(); }

private:
    std::vector<decode::TimedFrame> frames_;
    size_t next_ = 0;   // the next frame of the capture not yet played
    std::string difference_;
};

// Makes the runner answer from the capture in `file`; the first difference,
// and the end of the capture, go to standard error, and to `ended` (on the
// runner's thread): true when every frame was played, false when the host
// strayed, with the time its last answers take to go out (us). Throws
// std::runtime_error when the file is no capture: missing, a folder, empty,
// or without a frame.
void playBack(const std::string &file, PtyOptions &options, std::function<void(bool, int64_t)> ended = {});

}  // namespace emu
