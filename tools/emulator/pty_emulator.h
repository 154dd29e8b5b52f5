// SPDX-License-Identifier: BSD-3-Clause
// The reader model on a pseudo-terminal: the driver opens the slave side like
// a serial device, and a background thread answers on the master side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/reader_model.h"

namespace emu {

struct PtyOptions {
    std::string linkPath;                              // symlink to the slave; empty: none
    std::function<void(const TraceEntry &)> onTrace;   // called on the emulator's thread
    int64_t gapMs = 50;                                // silence that ends a partial block
    // When set, answers every block in place of the reader model (a capture
    // played back): what to send, given the block and when it came (us), and
    // the trace entries of the block and of the answer.
    std::function<std::vector<ReaderAnswer>(const decode::Bytes &block, int64_t atUs, std::vector<TraceEntry> &trace)> answer;
    // How paced bytes are handed over to the host, once they have crossed the
    // line: one at a time (both 0); `burstBytes` at a time, or four byte times
    // after the last when fewer follow, as a receive FIFO raises its interrupt;
    // or all that have crossed every `packetMs`, as a USB adapter sends them.
    uint32_t burstBytes = 0;
    int64_t packetMs = 0;
};

class PtyEmulator {
public:
    explicit PtyEmulator(Config config = {}, PtyOptions options = {});
    ~PtyEmulator();
    PtyEmulator(const PtyEmulator &) = delete;
    PtyEmulator &operator=(const PtyEmulator &) = delete;

    // Opens the pseudo-terminal and starts answering; throws std::runtime_error.
    void start();
    // Stops the thread, closes the pseudo-terminal, removes the symlink.
    void stop();
    bool running() const;

    const std::string &slavePath() const;
    std::vector<TraceEntry> trace() const;
    // How much later than its last byte crossed the line every reply so far
    // was all handed over, in all (ns): what bursts and packets add to the
    // line's own time.
    int64_t handoverDelayNs() const;
    // Runs fn on the model between blocks (to change faults or the card). The
    // model's own trace is moved into trace() after every block.
    void withModel(const std::function<void(ReaderModel &)> &fn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
