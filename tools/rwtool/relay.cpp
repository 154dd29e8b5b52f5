#include "relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "frame_assembler.h"
#include "pty_link.h"
#include "reader_device.h"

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
    device_ = emu::openReaderDevice(device, *error, &devicePty_);
    if (device_ < 0) {
        return false;
    }
    try {
        emu::Pty pty = emu::openPty(true);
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

bool LineRelay::writeAll(int fd, const uint8_t *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) {
            return false;
        }
    }
    return true;
}

void LineRelay::run()
{
    const auto epoch = std::chrono::steady_clock::now();
    auto nowMs = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - epoch).count(); };
    emu::FrameAssembler fromHost(kGapMs);
    emu::FrameAssembler fromDevice(kGapMs);
    // Each frame with the time its first byte came.
    double hostStart = -1, deviceStart = -1;
    auto hand = [&](std::vector<emu::FrameAssembler::Frame> frames, bool host) {
        double &start = host ? hostStart : deviceStart;
        for (auto &f : frames) {
            if (onFrame_) {
                onFrame_(start >= 0 ? start : nowMs(), host, f.bytes);
            }
            start = -1;
        }
    };
    uint8_t buf[1024];
    while (!stopping_.load()) {
        int timeout = -1;
        for (const emu::FrameAssembler *a : {&fromHost, &fromDevice}) {
            if (a->deadline() >= 0) {
                const int wait = static_cast<int>(std::max<int64_t>(0, a->deadline() - static_cast<int64_t>(nowMs())));
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        pollfd fds[3] = {{master_, POLLIN, 0}, {device_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = poll(fds, 3, timeout);
        if (r < 0 && errno != EINTR) {
            break;
        }
        const int64_t now = static_cast<int64_t>(nowMs());
        hand(fromHost.expire(now), true);
        hand(fromDevice.expire(now), false);
        if (r <= 0 || fds[2].revents) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                if (hostStart < 0) hostStart = nowMs();
                (void)writeAll(device_, buf, static_cast<size_t>(n));
                hand(fromHost.feed(buf, static_cast<size_t>(n), now), true);
                if (fromHost.pending() > 0 && hostStart < 0) hostStart = nowMs();
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // The library has the pseudo-terminal closed for a moment.
            poll(nullptr, 0, 5);
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(device_, buf, sizeof buf);
            if (n > 0) {
                fromDevice_ += static_cast<uint64_t>(n);
                if (deviceStart < 0) deviceStart = nowMs();
                (void)writeAll(master_, buf, static_cast<size_t>(n));
                hand(fromDevice.feed(buf, static_cast<size_t>(n), now), false);
                if (fromDevice.pending() > 0 && deviceStart < 0) deviceStart = nowMs();
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            poll(nullptr, 0, 5);
        }
    }
    // What is still in transit: cut short by the end.
    hand(fromHost.expire(INT64_MAX / 2), true);
    hand(fromDevice.expire(INT64_MAX / 2), false);
}

}  // namespace rwtool
