// SPDX-License-Identifier: BSD-3-Clause
#include "peer.h"

#include <cstdio>

namespace sim {

// Answers the frames that PLAT_SerialWrite hands to the registered peer, either from a fixed table
// of steps or from a function. Each peer registers itself with setPeer when built and clears the
// line's peer when destroyed, so a reset() in between detaches it. Replies go through queue() and
// wait on the virtual clock until the library reads them.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(uint8_t value, size_t count) { return Bytes(count, value); }

std::string hex(const Bytes &bytes)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

ScriptedPeer::ScriptedPeer(std::vector<Step> steps, int port) : steps_(std::move(steps)), port_(port)
{
    setPeer(this);
}

ScriptedPeer::~ScriptedPeer() { setPeer(nullptr); }

void ScriptedPeer::onFrame(int port, const Bytes &frame)
{
    if (port != port_) {
        problems_.push_back("frame on port " + std::to_string(port) + ": " + hex(frame));
        return;
    }
    if (next_ >= steps_.size()) {
        problems_.push_back("unexpected frame " + hex(frame));
        return;
    }
    // The step is used up before the comparison, hence next_ - 1 in the message. A mismatched
    // frame still gets its answer, so the exchange goes on.
    const Step &step = steps_[next_++];
    if (!step.expect.empty() && step.expect != frame) {
        problems_.push_back("step " + std::to_string(next_ - 1) + ": expected " + hex(step.expect) +
                            ", got " + hex(frame));
    }
    if (!step.answer.empty()) {
        queue(port, step.answer, step.delayMs, step.gapMs);
    }
}

std::string ScriptedPeer::report() const
{
    std::string s = "used " + std::to_string(next_) + " of " + std::to_string(steps_.size()) + " steps";
    for (const auto &p : problems_) {
        s += "\n  " + p;
    }
    return s;
}

FunctionPeer::FunctionPeer(Answer answer, int port) : answer_(std::move(answer)), port_(port)
{
    setPeer(this);
}

FunctionPeer::~FunctionPeer() { setPeer(nullptr); }

void FunctionPeer::onFrame(int port, const Bytes &frame)
{
    if (port != port_) {
        return;
    }
    // Kept first, so answer_ can find the current frame in frames() too.
    frames_.push_back(frame);
    const Step step = answer_(frame);
    if (!step.answer.empty()) {
        queue(port, step.answer, step.delayMs, step.gapMs);
    }
}

}  // namespace sim
