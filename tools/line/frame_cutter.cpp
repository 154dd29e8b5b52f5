// SPDX-License-Identifier: BSD-3-Clause
#include "line/frame_cutter.h"

#include <utility>

namespace line {

using decode::TimedFrame;

void FrameCutter::feed(const uint8_t *data, size_t size, int64_t nowUs, std::vector<TimedFrame> &out)
{
    expire(nowUs, out);
    // Byte by byte, so that a frame that begins behind another in the same
    // read still gets its own start.
    for (size_t i = 0; i < size; ++i) {
        if (partial_.empty()) {
            startUs_ = nowUs;
        }
        partial_.push_back(data[i]);
        lastUs_ = nowUs;
        if (partial_.size() >= 3 && partial_.size() == partial_[2] + 4u) {
            emit(true, out);
        }
    }
}

void FrameCutter::expire(int64_t nowUs, std::vector<TimedFrame> &out)
{
    if (!partial_.empty() && nowUs - lastUs_ > gapUs_) {
        emit(false, out);
    }
}

void FrameCutter::cut(std::vector<TimedFrame> &out)
{
    if (!partial_.empty()) {
        emit(false, out);
    }
}

void FrameCutter::emit(bool complete, std::vector<TimedFrame> &out)
{
    TimedFrame f;
    f.fromHost = fromHost_;
    f.startUs = startUs_;
    f.endUs = lastUs_;
    f.bytes = std::move(partial_);
    f.complete = complete;
    partial_.clear();
    out.push_back(std::move(f));
}

}  // namespace line
