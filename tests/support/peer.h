// SPDX-License-Identifier: BSD-3-Clause
// A scripted peer for the simulated line: a table of the blocks the library
// is expected to send and what the peer answers to each, so that a test reads
// like the exchange on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim.h"

namespace sim {

Bytes operator+(Bytes a, const Bytes &b);
Bytes repeat(uint8_t value, size_t count);
std::string hex(const Bytes &bytes);

struct Step {
    Bytes expect;          // the exact frame the library must send; empty: any frame
    Bytes answer;          // bytes the peer sends back; empty: silence
    int64_t delayMs = 0;   // before the first answer byte
    int64_t gapMs = 0;     // between answer bytes
};

class ScriptedPeer : public Peer {
public:
    explicit ScriptedPeer(std::vector<Step> steps = {}, int port = 1);
    ~ScriptedPeer() override;
    void add(Step step) { steps_.push_back(std::move(step)); }
    void onFrame(int port, const Bytes &frame) override;

    // Every step was used, no frame came that was not expected; else the story.
    bool done() const { return next_ == steps_.size() && problems_.empty(); }
    const std::vector<std::string> &problems() const { return problems_; }
    size_t used() const { return next_; }
    std::string report() const;

private:
    std::vector<Step> steps_;
    size_t next_ = 0;
    int port_;
    std::vector<std::string> problems_;
};

// A peer whose answer a function computes from each frame; the function also
// sees the library's state at the moment the frame goes out. The frames are
// kept for the test to read.
class FunctionPeer : public Peer {
public:
    using Answer = std::function<Step(const Bytes &frame)>;
    explicit FunctionPeer(Answer answer, int port = 1);
    ~FunctionPeer() override;
    void onFrame(int port, const Bytes &frame) override;
    const std::vector<Bytes> &frames() const { return frames_; }

private:
    Answer answer_;
    int port_;
    std::vector<Bytes> frames_;
};

}  // namespace sim
