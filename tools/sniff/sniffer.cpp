// SPDX-License-Identifier: BSD-3-Clause
#include "sniffer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "decode/capture.h"
#include "decode/frame_decode.h"
#include "line/diagnose.h"
#include "line/line_relay.h"
#include "line/pty_link.h"
#include "line/reader_device.h"
#include "decode/bytes.h"

namespace sniff {

namespace {

constexpr int64_t kReopenEveryUs = 100000;

class Sniffer {
public:
    explicit Sniffer(const SniffOptions &options)
        : options_(options), host_(true, options.gapMs), reader_(false, options.gapMs)
    {
    }
    ~Sniffer() { close(); }

    bool start();
    void run();

private:
    int64_t nowUs() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch_)
            .count();
    }
    void show(std::vector<line::TimedFrame> &pieces);
    void event(int64_t atUs, const std::string &text);
    void output(const std::string &text, const std::string &jsonLine);
    void deviceGone(int64_t atUs, const std::string &why);
    void tryReopen(int64_t atUs);
    void clientGone(int64_t atUs);
    void watchClient(int64_t atUs);
    void close();

    SniffOptions options_;
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    line::FrameCutter host_;
    line::FrameCutter reader_;
    decode::LineDecoder decoder_;
    line::Outbox toDevice_;
    line::Outbox toClient_;
    line::Pty pty_;
    bool linked_ = false;
    bool clientOpen_ = false;
    int device_ = -1;
    int64_t reopenAtUs_ = 0;
    int signals_ = -1;
    int watch_ = -1;
    std::FILE *capture_ = nullptr;
    int64_t frames_ = 0;
    int64_t lastEndUs_ = -1;
};

bool Sniffer::start()
{
    std::string error;
    device_ = line::openReaderDevice(options_.device, error);
    if (device_ < 0) {
        std::fprintf(stderr, "rwsniff: %s", line::openFailureText(options_.device, error, "rwsniff: ").c_str());
        return false;
    }
    try {
        pty_ = line::openPty(false);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rwsniff: %s\n", e.what());
        return false;
    }
    // The program's opening and closing of PATH: a hung-up master cannot be
    // polled for the next open, the file's open events can.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, pty_.slavePath.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        std::fprintf(stderr, "rwsniff: inotify: %s\n", std::strerror(errno));
        return false;
    }
    try {
        line::makeLink(options_.link, pty_.slavePath, false);
        linked_ = true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rwsniff: %s (PATH must not exist: rwsniff makes it and removes it)\n", e.what());
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_ < 0) {
        std::fprintf(stderr, "rwsniff: signalfd: %s\n", std::strerror(errno));
        return false;
    }
    if (!options_.capture.empty()) {
        // Only for its owner: the line carries PINs and keys as well.
        const int fd = ::open(options_.capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        capture_ = fd < 0 ? nullptr : fdopen(fd, "w");
        if (capture_ == nullptr) {
            std::fprintf(stderr, "rwsniff: %s: %s\n", options_.capture.c_str(), std::strerror(errno));
            return false;
        }
    }
    const std::string header = decode::captureHeader(options_.device, options_.link, options_.gapMs);
    if (capture_ != nullptr) {
        std::fprintf(capture_, "%s\n", header.c_str());
        std::fflush(capture_);
    }
    if (options_.json) {
        std::printf("%s\n", header.c_str());
        std::fflush(stdout);
    }
    std::fprintf(stderr, "rwsniff: %s -> %s, relaying to %s\n", options_.link.c_str(), pty_.slavePath.c_str(),
                 options_.device.c_str());
    return true;
}

void Sniffer::output(const std::string &text, const std::string &jsonLine)
{
    if (capture_ != nullptr) {
        std::fprintf(capture_, "%s\n", jsonLine.c_str());
        std::fflush(capture_);
    }
    std::printf("%s\n", options_.json ? jsonLine.c_str() : text.c_str());
    std::fflush(stdout);
}

void Sniffer::show(std::vector<line::TimedFrame> &pieces)
{
    for (line::TimedFrame &piece : pieces) {
        decode::CaptureFrame f{++frames_,          piece.fromHost, piece.startUs,
                            piece.endUs,        std::move(piece.bytes), piece.complete};
        std::string summary;
        std::vector<std::string> details;
        if (f.complete) {
            decode::LineDecoder::Frame decoded = decoder_.decode(f.bytes, f.fromHost);
            summary = std::move(decoded.summary);
            details = std::move(decoded.details);
        } else {
            // Not a block: no part of any message either.
            summary = std::string(f.fromHost ? "host->reader" : "reader->host") + " bytes that form no frame";
            details.push_back(std::to_string(f.bytes.size()) + " bytes, then silence or the line went away");
        }
        char stamp[64];
        if (lastEndUs_ < 0) {
            std::snprintf(stamp, sizeof stamp, "[%11.3f ms          ] ", f.startUs / 1000.0);
        } else {
            std::snprintf(stamp, sizeof stamp, "[%11.3f ms %+9.3f] ", f.startUs / 1000.0,
                          (f.startUs - lastEndUs_) / 1000.0);
        }
        lastEndUs_ = f.endUs;
        const std::string indent(std::strlen(stamp), ' ');
        std::string text = stamp + summary + "\n" + indent + decode::hex(f.bytes);
        for (const std::string &d : details) {
            text += "\n" + indent + d;
        }
        output(text, decode::captureLine(f, summary, details));
    }
    pieces.clear();
}

void Sniffer::event(int64_t atUs, const std::string &text)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%11.3f ms          ] -- ", atUs / 1000.0);
    output(stamp + text, decode::captureEvent(atUs, text));
}

void Sniffer::deviceGone(int64_t atUs, const std::string &why)
{
    std::vector<line::TimedFrame> pieces;
    reader_.cut(pieces);
    show(pieces);
    decoder_ = decode::LineDecoder{};   // the next session starts afresh
    ::close(device_);
    device_ = -1;
    toDevice_.clear();
    reopenAtUs_ = atUs + kReopenEveryUs;
    event(atUs, "device " + options_.device + " hung up (" + why + "); " + options_.link +
                    " stays, waiting for the device to come back");
}

void Sniffer::tryReopen(int64_t atUs)
{
    std::string error;
    device_ = line::openReaderDevice(options_.device, error);
    if (device_ < 0) {
        reopenAtUs_ = atUs + kReopenEveryUs;
        return;
    }
    event(atUs, "device " + options_.device + " is back");
}

void Sniffer::clientGone(int64_t atUs)
{
    std::vector<line::TimedFrame> pieces;
    host_.cut(pieces);
    show(pieces);
    decoder_ = decode::LineDecoder{};
    clientOpen_ = false;
    toClient_.clear();
    event(atUs, "the program closed " + options_.link + "; waiting for the next open");
}

void Sniffer::watchClient(int64_t atUs)
{
    char events[4096];
    while (::read(watch_, events, sizeof events) > 0) {
    }
    pollfd master{pty_.master, POLLIN, 0};
    (void)poll(&master, 1, 0);
    // Bytes still to be read count as open: their writer may be gone already.
    const bool open = (master.revents & POLLIN) != 0 || (master.revents & POLLHUP) == 0;
    if (open && !clientOpen_) {
        clientOpen_ = true;
        event(atUs, "a program opened " + options_.link);
    }
}

void Sniffer::run()
{
    // A byte from either side goes on in microseconds: wake on time, not up
    // to the default 50 us timer slack late.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<line::TimedFrame> pieces;
    uint8_t buf[4096];
    watchClient(nowUs());
    for (;;) {
        int64_t now = nowUs();
        int64_t next = -1;
        for (int64_t d : {host_.deadlineUs(), reader_.deadlineUs(), device_ < 0 ? reopenAtUs_ : -1}) {
            if (d >= 0 && (next < 0 || d < next)) {
                next = d;
            }
        }
        timespec timeout{};
        if (next >= 0) {
            const int64_t wait = next > now ? next - now : 0;
            timeout.tv_sec = static_cast<time_t>(wait / 1000000);
            timeout.tv_nsec = static_cast<long>(wait % 1000000) * 1000;
        }
        enum { SIGNALS, WATCH, DEVICE, CLIENT };
        pollfd fds[4] = {{signals_, POLLIN, 0}, {watch_, POLLIN, 0}, {device_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (!toDevice_.empty()) {
            fds[DEVICE].events |= POLLOUT;
        }
        if (clientOpen_) {
            fds[CLIENT].fd = pty_.master;
            if (!toClient_.empty()) {
                fds[CLIENT].events |= POLLOUT;
            }
        }
        const int r = ppoll(fds, 4, next >= 0 ? &timeout : nullptr, nullptr);
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "rwsniff: poll: %s\n", std::strerror(errno));
            return;
        }
        now = nowUs();
        if (r > 0 && fds[SIGNALS].revents) {
            break;
        }
        if (clientOpen_ && fds[CLIENT].revents) {
            if (fds[CLIENT].revents & POLLOUT) {
                (void)toClient_.flush(pty_.master);
            }
            const ssize_t n =
                (fds[CLIENT].revents & (POLLIN | POLLHUP | POLLERR)) ? ::read(pty_.master, buf, sizeof buf) : -2;
            if (n > 0) {
                if (device_ >= 0 && !toDevice_.send(device_, buf, static_cast<size_t>(n))) {
                    deviceGone(now, std::strerror(errno));
                }
                host_.feed(buf, static_cast<size_t>(n), now, pieces);
            } else if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
                clientGone(now);
            }
        }
        if (device_ >= 0 && fds[DEVICE].revents) {
            if (fds[DEVICE].revents & POLLOUT) {
                (void)toDevice_.flush(device_);
            }
            const ssize_t n = (fds[DEVICE].revents & (POLLIN | POLLHUP | POLLERR)) ? ::read(device_, buf, sizeof buf) : -2;
            if (n > 0) {
                if (clientOpen_) {
                    (void)toClient_.send(pty_.master, buf, static_cast<size_t>(n));
                }
                reader_.feed(buf, static_cast<size_t>(n), now, pieces);
            } else if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
                deviceGone(now, n == 0 ? "end of file" : std::strerror(errno));
            }
        }
        show(pieces);
        if (fds[WATCH].revents) {
            watchClient(now);
        }
        host_.expire(now, pieces);
        reader_.expire(now, pieces);
        show(pieces);
        if (device_ < 0 && now >= reopenAtUs_) {
            tryReopen(now);
        }
    }
    const int64_t end = nowUs();
    host_.cut(pieces);
    reader_.cut(pieces);
    show(pieces);
    event(end, "stopped");
}

void Sniffer::close()
{
    if (linked_) {
        line::removeLink(options_.link, pty_.slavePath);
        linked_ = false;
    }
    line::closePty(pty_);
    for (int *fd : {&device_, &signals_, &watch_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    if (capture_ != nullptr) {
        std::fclose(capture_);
        capture_ = nullptr;
    }
}

}  // namespace

int runSniffer(const SniffOptions &options)
{
    Sniffer sniffer(options);
    if (!sniffer.start()) {
        return 1;
    }
    sniffer.run();
    return 0;
}

}  // namespace sniff
