// SPDX-License-Identifier: BSD-3-Clause
// Ctrl-C, SIGTERM and SIGHUP: rwtool ends soon after, with 128 + the
// signal's number. The main thread looks at stopRequested() between its
// calls and ends the normal way (closing the port); when it cannot, because a
// call into the library is still waiting for a silent reader, the watcher
// gives the device back itself and ends the process within a second.
#pragma once

#include <functional>

namespace rwtool {

// Blocks the three signals in the calling thread and every thread it starts
// afterwards, and waits for them on a thread of its own. Call it first, before
// any other thread exists. lastWords runs on that thread when the main thread
// did not end in time: it must give the device back and finish the line.
void watchStopSignals(std::function<void()> lastWords);

// The main thread is about to tear down what lastWords uses: from now on the
// watcher leaves the ending to it (waits, if the last words already run).
void mainEnding();

// The signal that asked to stop, or 0.
int stopRequested();

// "SIGINT", "SIGTERM" or "SIGHUP".
const char *stopSignalName(int signal);

// 128 + the signal's number: the exit status after a stop.
int stopStatus();

// Sleeps up to ms, or less when a stop is asked for; false when it was.
bool pauseUnlessStopped(int ms);

}  // namespace rwtool
