// SPDX-License-Identifier: BSD-3-Clause
// rwsniff's relay: a pseudo-terminal for the program, the reader's serial
// device on the other side, every byte passed on as it comes, and every
// frame shown (and captured) as it completes.
#pragma once

#include <cstdint>
#include <string>

namespace sniff {

struct SniffOptions {
    std::string device;    // the reader's serial device
    std::string link;      // made a link to the pseudo-terminal; must not exist
    std::string capture;   // JSON lines of every frame; empty: none
    bool json = false;     // the trace on standard output as JSON lines too
    int64_t gapMs = 100;   // silence that ends a frame cut short: the library's interval time-out
};

// Relays until SIGINT or SIGTERM (blocked by the caller and taken here);
// returns the exit status. Errors of the start go to standard error.
int runSniffer(const SniffOptions &options);

}  // namespace sniff
