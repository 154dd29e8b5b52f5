// SPDX-License-Identifier: BSD-3-Clause
#include "emulator/replay.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "decode/frame_decode.h"

namespace emu {

using decode::Bytes;
using decode::hex;

namespace {

// The words of the emulator's trace; they need nothing of earlier frames.
std::string summary(const Bytes &bytes, bool fromHost) { return decode::LineDecoder().decode(bytes, fromHost).summary; }

std::string shown(const decode::TimedFrame &f) { return summary(f.bytes, f.fromHost) + " (" + hex(f.bytes) + ")"; }

// Byte `at` of the frame is as the capture holds it, or was redacted there
// (and may be anything).
bool sameAt(const decode::TimedFrame &expected, const Bytes &block, size_t at)
{
    return expected.bytes[at] == block[at] ||
           std::any_of(expected.redacted.begin(), expected.redacted.end(),
                       [at](const decode::ByteSpan &s) { return at >= s.from && at - s.from < s.length; });
}

bool matches(const decode::TimedFrame &expected, const Bytes &block)
{
    if (expected.bytes.size() != block.size()) {
        return false;
    }
    for (size_t at = 0; at < block.size(); ++at) {
        if (!sameAt(expected, block, at)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Replay::Replay(std::vector<decode::TimedFrame> frames) : frames_(std::move(frames))
{
    // What the reader sent before the host's first frame has nobody to answer.
    while (next_ < frames_.size() && !frames_[next_].fromHost) {
        ++next_;
    }
}

std::vector<ReaderAnswer> Replay::answer(const Bytes &block, int64_t atUs, std::vector<TraceEntry> &trace)
{
    const int64_t atMs = atUs / 1000;
    TraceEntry in{atMs, Direction::HostToReader, block, "host->" + decode::describeHostBlock(block)};
    if (!difference_.empty()) {
        in.text += " (replay stopped)";
        trace.push_back(std::move(in));
        return {};
    }
    decode::TimedFrame got;
    got.bytes = block;
    if (next_ >= frames_.size()) {
        difference_ = "frame " + std::to_string(frames_.empty() ? 1 : frames_.back().n + 1) +
                      ": expected the end of the capture, got " + shown(got);
    } else if (!matches(frames_[next_], block)) {
        const decode::TimedFrame &expected = frames_[next_];
        size_t at = 0;
        while (at < block.size() && at < expected.bytes.size() && sameAt(expected, block, at)) {
            ++at;
        }
        difference_ = "frame " + std::to_string(expected.n) + ": expected " + shown(expected) + ", got " +
                      shown(got) + ", first difference at byte " + std::to_string(at);
    }
    if (!difference_.empty()) {
        in.text += " (differs from the capture)";
        trace.push_back(std::move(in));
        return {};
    }
    trace.push_back(std::move(in));
    // The reader's frames up to the host's next, each after the silence that
    // preceded it and spread over the time it took to arrive.
    int64_t previousEndUs = frames_[next_].endUs;
    int64_t cursorUs = atUs;
    std::vector<ReaderAnswer> outs;
    for (++next_; next_ < frames_.size() && !frames_[next_].fromHost; ++next_) {
        const decode::TimedFrame &f = frames_[next_];
        const size_t n = f.bytes.size();
        ReaderAnswer out;
        out.bytes = f.bytes;
        out.byteNs = n > 1 ? (f.endUs - f.startUs) * 1000 / static_cast<int64_t>(n - 1) : 0;
        // The runner hands a byte over once its time has passed, the first
        // one a byte time after the silence.
        out.delayUs = std::max<int64_t>(0, f.startUs - previousEndUs - out.byteNs / 1000);
        out.delayMs = out.delayUs / 1000;
        out.byteUs = out.byteNs / 1000;
        cursorUs += f.startUs - previousEndUs;
        trace.push_back({cursorUs / 1000, Direction::ReaderToHost, f.bytes, summary(f.bytes, false)});
        cursorUs += f.endUs - f.startUs;
        previousEndUs = f.endUs;
        outs.push_back(std::move(out));
    }
    return outs;
}

void playBack(const std::string &file, PtyOptions &options, std::function<void(bool, int64_t)> ended)
{
    // Refused rather than served as a reader that never answers.
    struct stat st{};
    if (stat(file.c_str(), &st) != 0) {
        throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw std::runtime_error(file + " is a folder, not a capture");
    }
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read " + file);
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        throw std::runtime_error(file + " is empty, not a capture");
    }
    std::vector<decode::TimedFrame> frames;
    try {
        frames = decode::readCapture(in);
    } catch (const std::exception &e) {
        throw std::runtime_error(file + ": " + e.what());
    }
    if (frames.empty()) {
        throw std::runtime_error(file + " holds no frames (a capture has one JSON line a frame)");
    }
    const auto redacted = std::count_if(frames.begin(), frames.end(),
                                        [](const decode::TimedFrame &f) { return !f.redacted.empty(); });
    if (redacted > 0) {
        std::fprintf(stderr,
                     "rw-emulator: replay: %s is redacted: %ld frames take any bytes in their redacted spans\n",
                     file.c_str(), static_cast<long>(redacted));
    }
    auto replay = std::make_shared<Replay>(std::move(frames));
    options.answer = [replay, ended](const Bytes &block, int64_t atUs, std::vector<TraceEntry> &trace) {
        const bool strayed = !replay->difference().empty();
        const bool finished = replay->finished();
        std::vector<ReaderAnswer> outs = replay->answer(block, atUs, trace);
        // How long the answers take to go out, for whoever waits for the end.
        int64_t lastUs = 0;
        for (const ReaderAnswer &out : outs) {
            lastUs += out.delayUs + static_cast<int64_t>(out.bytes.size()) * out.byteNs / 1000;
        }
        if (!strayed && !replay->difference().empty()) {
            std::fprintf(stderr, "rw-emulator: replay: %s; no more answers\n", replay->difference().c_str());
            if (ended) {
                ended(false, lastUs);
            }
        } else if (!finished && replay->finished()) {
            std::fprintf(stderr, "rw-emulator: replay: every frame of the capture played\n");
            if (ended) {
                ended(true, lastUs);
            }
        }
        return outs;
    };
}

}  // namespace emu
