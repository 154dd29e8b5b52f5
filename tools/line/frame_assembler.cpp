// SPDX-License-Identifier: BSD-3-Clause
#include "line/frame_assembler.h"

namespace line {

std::vector<FrameAssembler::Frame> FrameAssembler::feed(const uint8_t *data, size_t size, int64_t nowMs)
{
    std::vector<Frame> frames = expire(nowMs);
    for (size_t i = 0; i < size; ++i) {
        partial_.push_back(data[i]);
        lastByteMs_ = nowMs;
        if (partial_.size() >= 3 && partial_.size() == partial_[2] + 4u) {
            frames.push_back({std::move(partial_), true});
            partial_.clear();
        }
    }
    return frames;
}

std::vector<FrameAssembler::Frame> FrameAssembler::expire(int64_t nowMs)
{
    std::vector<Frame> frames;
    if (!partial_.empty() && nowMs - lastByteMs_ > gapMs_) {
        frames.push_back({std::move(partial_), false});
        partial_.clear();
    }
    return frames;
}

}  // namespace line
