// SPDX-License-Identifier: BSD-3-Clause
#include "line/line_relay.h"

#include <unistd.h>

#include <cerrno>

namespace line {

void FrameCutter::feed(const uint8_t *data, size_t size, int64_t nowUs, std::vector<TimedFrame> &out)
{
    expire(nowUs, out);
    // Byte by byte, so that a frame that begins behind another in the same
    // read still gets its own start.
    for (size_t i = 0; i < size; ++i) {
        if (assembler_.pending() == 0) {
            startUs_ = nowUs;
        }
        lastUs_ = nowUs;
        for (auto &f : assembler_.feed(&data[i], 1, nowUs / 1000)) {
            out.push_back(piece(std::move(f.bytes), true));
        }
    }
}

void FrameCutter::expire(int64_t nowUs, std::vector<TimedFrame> &out)
{
    for (auto &f : assembler_.expire(nowUs / 1000)) {
        out.push_back(piece(std::move(f.bytes), false));
    }
}

void FrameCutter::cut(std::vector<TimedFrame> &out) { expire(lastUs_ + (gapMs_ + 1) * 1000, out); }

TimedFrame FrameCutter::piece(std::vector<uint8_t> bytes, bool complete) const
{
    TimedFrame f;
    f.fromHost = fromHost_;
    f.startUs = startUs_;
    f.endUs = lastUs_;
    f.bytes = std::move(bytes);
    f.complete = complete;
    return f;
}

bool Outbox::send(int fd, const uint8_t *data, size_t size)
{
    bytes_.insert(bytes_.end(), data, data + size);
    return flush(fd);
}

bool Outbox::flush(int fd)
{
    while (!bytes_.empty()) {
        const ssize_t n = ::write(fd, bytes_.data(), bytes_.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return true;
            }
            bytes_.clear();
            return false;
        }
        bytes_.erase(bytes_.begin(), bytes_.begin() + n);
    }
    return true;
}

}  // namespace line
