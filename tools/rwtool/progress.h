// SPDX-License-Identifier: BSD-3-Clause
// A sign of life while a call waits long: one line on standard error, kept up
// to date, when standard error is a terminal; nothing otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace rwtool {

class Progress {
public:
    // fd: where the line goes; shown only when it is a terminal.
    explicit Progress(int fd);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // A call starts: after a second, "rwtool: <what> ... 1.2 s (up to 15 s)"
    // appears; boundS is the longest the call can take with a reader that
    // falls silent (0: not known). Past it the reader is not silent, and the
    // line shows askingS, the longest with a reader that keeps asking.
    void begin(const std::string &what, int boundS = 0, int askingS = 0);
    // The call is over: the line goes away.
    void end();
    // The process ends now (a signal): the line goes, and stays gone.
    void abandon();

private:
    void run();
    void clearLine();

    int fd_;
    bool enabled_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string what_;
    int boundS_ = 0;
    int askingS_ = 0;
    bool busy_ = false;
    bool shown_ = false;
    bool quit_ = false;
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

// Shows progress for the lifetime of the object.
class ProgressScope {
public:
    ProgressScope(Progress &p, const std::string &what, int boundS = 0, int askingS = 0) : p_(p)
    {
        p_.begin(what, boundS, askingS);
    }
    ~ProgressScope() { p_.end(); }
    ProgressScope(const ProgressScope &) = delete;
    ProgressScope &operator=(const ProgressScope &) = delete;

private:
    Progress &p_;
};

}  // namespace rwtool
