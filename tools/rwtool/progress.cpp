// SPDX-License-Identifier: BSD-3-Clause
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace rwtool {

namespace {
// A worker thread draws and refreshes one status line on a terminal while the caller's own thread
// is blocked in a call. begin() and end() change the shared state under mutex_ and signal
// changed_; run() wakes, reads that state and decides whether a line is due. The terminal is
// written with the mutex held, so end() cannot erase a line that is half drawn.
constexpr auto kQuiet = std::chrono::seconds(1);      // no sign for a call shorter than this
constexpr auto kRefresh = std::chrono::milliseconds(100);
}  // namespace

Progress::Progress(int fd) : fd_(fd), enabled_(isatty(fd) == 1)
{
    if (enabled_) {
        thread_ = std::thread([this] { run(); });
    }
}

Progress::~Progress()
{
    if (enabled_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
}

void Progress::begin(const std::string &what, int boundS, int askingS)
{
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    boundS_ = boundS;
    askingS_ = askingS;
    busy_ = true;
    started_ = std::chrono::steady_clock::now();
    changed_.notify_all();
}

void Progress::end()
{
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    // The line goes before the caller prints its result.
    clearLine();
    changed_.notify_all();
}

void Progress::abandon()
{
    // No lock: its holder may be the thread that never returns. The clearing
    // also takes away a "^C" that the terminal echoed on the line.
    if (enabled_) {
        const char clear[] = "\r\033[K";
        (void)!write(fd_, clear, sizeof clear - 1);
    }
}

void Progress::clearLine()
{
    if (shown_) {
        const char clear[] = "\r\033[K";
        (void)!write(fd_, clear, sizeof clear - 1);
        shown_ = false;
    }
}

void Progress::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (!busy_) {
            changed_.wait(lock);
            continue;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started_;
        if (elapsed >= kQuiet) {
            const double seconds = std::chrono::duration<double>(elapsed).count();
            char bound[64] = "";
            if (askingS_ > 0 && seconds > boundS_) {
                std::snprintf(bound, sizeof bound, " (not silent, still asking: up to %d s)", askingS_);
            } else if (boundS_ > 0) {
                std::snprintf(bound, sizeof bound, " (up to %d s)", boundS_);
            }
            char line[256];
            const int n = std::snprintf(line, sizeof line, "\rrwtool: %s ... %.1f s%s\033[K", what_.c_str(), seconds,
                                        bound);
            if (n > 0) {
                (void)!write(fd_, line, static_cast<size_t>(std::min<int>(n, sizeof line - 1)));
                shown_ = true;
            }
        }
        changed_.wait_for(lock, elapsed >= kQuiet ? kRefresh : kQuiet - elapsed);
    }
    clearLine();
}

}  // namespace rwtool
