// SPDX-License-Identifier: BSD-3-Clause
#include "line/line_relay.h"
#include "line/reader_device.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace line {

using decode::TimedFrame;

namespace {

// How long bytes written to the master may take to show in the slave's
// input queue: they count as unread for that long.
constexpr int64_t kInFlightUs = 2000;

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool Outbox::send(int fd, const uint8_t *data, size_t size)
{
    bytes_.insert(bytes_.end(), data, data + size);
    return flush(fd);
}

bool Outbox::flush(int fd)
{
    while (!bytes_.empty()) {
        const ssize_t n = ::write(fd, bytes_.data(), bytes_.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return true;
            }
            bytes_.clear();
            return false;
        }
        bytes_.erase(bytes_.begin(), bytes_.begin() + n);
    }
    return true;
}

RelayLoop::RelayLoop(int64_t gapMs, Hooks hooks)
    : hooks_(std::move(hooks)), epochNs_(monotonicNs()), host_(true, gapMs), reader_(false, gapMs)
{
}

RelayLoop::~RelayLoop()
{
    closeReaderDevice(device_);
}

int64_t RelayLoop::nowUs() const { return (monotonicNs() - epochNs_) / 1000; }

void RelayLoop::attachDevice(int fd)
{
    closeReaderDevice(device_);
    device_ = fd;
    toDevice_.clear();
}

void RelayLoop::attachProgram(int master, int slave)
{
    master_ = master;
    slave_ = slave;
}

void RelayLoop::setProgramPresent(bool present, int64_t atUs)
{
    if (present_ && !present) {
        host_.cut(frames_);
        hand();
        toProgram_.clear();
        recent_.clear();
        // A closed tty keeps nothing for its next opener.
        if (slave_ >= 0) {
            (void)tcflush(slave_, TCIOFLUSH);
        }
    }
    (void)atUs;
    present_ = present;
}

void RelayLoop::hand()
{
    for (TimedFrame &f : frames_) {
        if (hooks_.frame) {
            hooks_.frame(f);
        }
    }
    frames_.clear();
}

void RelayLoop::lose(int64_t now, const std::string &why)
{
    reader_.cut(frames_);
    hand();
    closeReaderDevice(device_);
    device_ = -1;
    toDevice_.clear();
    if (hooks_.deviceGone) {
        hooks_.deviceGone(now, why);
    }
}

size_t RelayLoop::roomForProgram(int64_t now)
{
    while (!recent_.empty() && now - recent_.front().first > kInFlightUs) {
        recent_.pop_front();
    }
    size_t unread = toProgram_.size();
    for (const auto &r : recent_) {
        unread += r.second;
    }
    int queued = 0;
    if (slave_ >= 0 && ioctl(slave_, TIOCINQ, &queued) == 0 && queued > 0) {
        unread += static_cast<size_t>(queued);
    }
    return unread >= kTtyInputBytes ? 0 : kTtyInputBytes - unread;
}

void RelayLoop::fromProgramSide(int64_t now)
{
    uint8_t buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
        return;   // no program at the moment (the caller tells its comings and goings)
    }
    if (device_ >= 0 && !toDevice_.send(device_, buf, static_cast<size_t>(n))) {
        const std::string why = std::strerror(errno);
        host_.feed(buf, static_cast<size_t>(n), now, frames_);
        lose(now, why);
        return;
    }
    host_.feed(buf, static_cast<size_t>(n), now, frames_);
}

void RelayLoop::fromDeviceSide(int64_t now)
{
    uint8_t buf[4096];
    const ssize_t n = ::read(device_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        lose(now, n == 0 ? "end of file" : std::strerror(errno));
        return;
    }
    if (n < 0) {
        return;
    }
    const size_t got = static_cast<size_t>(n);
    if (present_ && master_ >= 0) {
        const size_t take = std::min(got, roomForProgram(now));
        if (take > 0) {
            (void)toProgram_.send(master_, buf, take);
            recent_.emplace_back(now, take);
        }
        if (take < got && hooks_.dropped) {
            hooks_.dropped(now, got - take);
        }
    }
    reader_.feed(buf, got, now, frames_);
}

void RelayLoop::run()
{
    // A byte from either side goes on in microseconds: wake on time, not up
    // to the default 50 us timer slack late.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<pollfd> fds;
    for (bool going = true; going;) {
        int64_t now = nowUs();
        int64_t next = -1;
        for (int64_t d : {host_.deadlineUs(), reader_.deadlineUs(), hooks_.wakeAtUs ? hooks_.wakeAtUs() : -1}) {
            if (d >= 0 && (next < 0 || d < next)) {
                next = d;
            }
        }
        timespec timeout{};
        if (next >= 0) {
            const int64_t wait = std::max<int64_t>(0, next - now);
            timeout.tv_sec = static_cast<time_t>(wait / 1000000);
            timeout.tv_nsec = static_cast<long>(wait % 1000000) * 1000;
        }
        fds.clear();
        fds.push_back({device_, static_cast<short>(POLLIN | (toDevice_.empty() ? 0 : POLLOUT)), 0});
        fds.push_back({master_, static_cast<short>(POLLIN | (toProgram_.empty() ? 0 : POLLOUT)), 0});
        for (const Watch &w : hooks_.watches) {
            fds.push_back({w.fd, POLLIN, 0});
        }
        const int r = ppoll(fds.data(), fds.size(), next >= 0 ? &timeout : nullptr, nullptr);
        if (r < 0 && errno != EINTR) {
            break;
        }
        now = nowUs();
        if (r > 0) {
            if (fds[1].revents & POLLOUT) {
                (void)toProgram_.flush(master_);
            }
            if (fds[1].revents & POLLIN) {
                fromProgramSide(now);
            }
            if (device_ >= 0 && (fds[0].revents & POLLOUT) && !toDevice_.flush(device_)) {
                lose(now, std::strerror(errno));
            }
            if (device_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                fromDeviceSide(now);
            }
            hand();
            for (size_t i = 0; i < hooks_.watches.size(); ++i) {
                if (fds[i + 2].revents != 0 && !hooks_.watches[i].ready(now)) {
                    going = false;
                }
            }
        }
        host_.expire(now, frames_);
        reader_.expire(now, frames_);
        hand();
        if (hooks_.awake && !hooks_.awake(now)) {
            going = false;
        }
    }
    host_.cut(frames_);
    reader_.cut(frames_);
    hand();
}

}  // namespace line
