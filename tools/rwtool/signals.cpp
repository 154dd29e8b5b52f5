// SPDX-License-Identifier: BSD-3-Clause
#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace rwtool {
namespace {

// How long the main thread has to end by itself: with a reader that answers,
// a call and the closing take a few milliseconds; the rest of the second
// stays for giving the device back.
constexpr auto kGrace = std::chrono::milliseconds(600);
constexpr auto kLook = std::chrono::milliseconds(10);

std::atomic<int> received{0};
// Held while the last words run, and by the main thread when it tears down
// what they use: only one of the two happens.
std::mutex ending;
bool mainEnded = false;

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void watchStopSignals(std::function<void()> lastWords)
{
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Detached: it outlives main's return without being joined, and touches
    // nothing but the flag until a signal comes.
    std::thread([set, lastWords = std::move(lastWords)] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        received.store(signal);
        const auto deadline = std::chrono::steady_clock::now() + kGrace;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kLook);
        }
        // Still here: the main thread is inside a call that does not return.
        std::lock_guard<std::mutex> lock(ending);
        if (mainEnded) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
        if (lastWords) {
            lastWords();
        }
        _exit(128 + signal);
    }).detach();
}

void mainEnding()
{
    std::lock_guard<std::mutex> lock(ending);
    mainEnded = true;
}

const char *stopSignalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

int stopRequested() { return received.load(); }

int stopStatus() { return 128 + received.load(); }

bool pauseUnlessStopped(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (received.load() == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return true;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, end - now));
    }
    return false;
}

}  // namespace rwtool
