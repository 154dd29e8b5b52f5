// SPDX-License-Identifier: BSD-3-Clause
#include "relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "line/line_relay.h"
#include "line/pty_link.h"
#include "line/reader_device.h"

namespace rwtool {
namespace {

// Silence inside a frame that ends it: well above a byte's 1.1 ms at 9600
// bit/s, below the 100 ms the library waits between bytes.
constexpr int64_t kGapMs = 50;

void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

LineRelay::~LineRelay()
{
    stop();
    for (int *fd : {&device_, &master_, &slave_, &wake_[0], &wake_[1]}) {
        closeFd(*fd);
    }
}

bool LineRelay::open(const std::string &device, std::string *error)
{
    device_ = line::openReaderDevice(device, *error, &devicePty_);
    if (device_ < 0) {
        return false;
    }
    try {
        line::Pty pty = line::openPty(true);
        master_ = pty.master;
        slave_ = pty.slave;
        ptyPath_ = pty.slavePath;
    } catch (const std::exception &e) {
        *error = std::string("pseudo-terminal: ") + e.what();
        closeFd(device_);
        return false;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        for (int *fd : {&device_, &master_, &slave_}) {
            closeFd(*fd);
        }
        return false;
    }
    return true;
}

void LineRelay::start(OnFrame onFrame)
{
    onFrame_ = std::move(onFrame);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void LineRelay::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    const char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
}

void LineRelay::run()
{
    const auto epoch = std::chrono::steady_clock::now();
    auto nowUs = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch)
            .count();
    };
    line::FrameCutter fromHost(true, kGapMs);
    line::FrameCutter fromDevice(false, kGapMs);
    line::Outbox toDevice;
    line::Outbox toHost;
    std::vector<line::TimedFrame> frames;
    auto hand = [&] {
        for (const line::TimedFrame &f : frames) {
            if (onFrame_) {
                onFrame_(static_cast<double>(f.startUs) / 1000.0, f.fromHost, f.bytes);
            }
        }
        frames.clear();
    };
    uint8_t buf[1024];
    while (!stopping_.load()) {
        int timeout = -1;
        for (const int64_t deadline : {fromHost.deadlineUs(), fromDevice.deadlineUs()}) {
            if (deadline >= 0) {
                // Rounded up: woken a little early, the frame would not have expired yet.
                const int wait = static_cast<int>((std::max<int64_t>(0, deadline - nowUs()) + 999) / 1000);
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        pollfd fds[3] = {{master_, POLLIN, 0}, {device_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (!toHost.empty()) {
            fds[0].events |= POLLOUT;
        }
        if (!toDevice.empty()) {
            fds[1].events |= POLLOUT;
        }
        const int r = poll(fds, 3, timeout);
        if (r < 0 && errno != EINTR) {
            break;
        }
        const int64_t now = nowUs();
        fromHost.expire(now, frames);
        fromDevice.expire(now, frames);
        hand();
        if (r <= 0 || fds[2].revents) {
            continue;
        }
        if (fds[0].revents & POLLOUT) {
            (void)toHost.flush(master_);
        }
        if (fds[1].revents & POLLOUT) {
            (void)toDevice.flush(device_);
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                (void)toDevice.send(device_, buf, static_cast<size_t>(n));
                fromHost.feed(buf, static_cast<size_t>(n), now, frames);
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // The library has the pseudo-terminal closed for a moment.
            poll(nullptr, 0, 5);
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(device_, buf, sizeof buf);
            if (n > 0) {
                fromDevice_ += static_cast<uint64_t>(n);
                (void)toHost.send(master_, buf, static_cast<size_t>(n));
                fromDevice.feed(buf, static_cast<size_t>(n), now, frames);
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            poll(nullptr, 0, 5);
        }
        hand();
    }
    // What is still in transit: cut short by the end.
    fromHost.cut(frames);
    fromDevice.cut(frames);
    hand();
}

}  // namespace rwtool
