// SPDX-License-Identifier: BSD-3-Clause
// rwsniff's relay: a pseudo-terminal for the program, the reader's serial
// device on the other side, every byte passed on as it comes, and every
// frame shown (and captured) as it completes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "line/frame_cutter.h"

namespace sniff {

struct SniffOptions {
    std::string device;    // the reader's serial device
    std::string link;      // made a link to the pseudo-terminal; must not exist
    std::string capture;   // JSON lines of every frame; empty: none
    std::string pcapng;    // every frame and card message for Wireshark; empty: none
    bool redact = false;   // secrets of the card commands replaced, in every output
    bool json = false;     // the trace on standard output as JSON lines too
    int64_t gapMs = line::kFrameGapMs;   // silence that ends a frame cut short
    // Called once the link exists and is served (for --background).
    std::function<void()> serving;
};

// Relays until SIGINT, SIGTERM or SIGHUP (blocked by the caller and taken
// here), or until a write of the trace or the capture fails; returns the
// exit status. Errors go to standard error.
int runSniffer(const SniffOptions &options);

}  // namespace sniff
