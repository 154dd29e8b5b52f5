// SPDX-License-Identifier: BSD-3-Clause
#include "relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "line/line_relay.h"
#include "line/pty_link.h"
#include "line/reader_device.h"

namespace rwtool {
namespace {

void closeFd(int &fd)
{
    // Resetting to -1 makes a second call harmless, so the destructor can run over descriptors
    // that a failed open() has already closed.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

TraceRelay::~TraceRelay()
{
    stop();
    loop_.reset();
    for (int *fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
        closeFd(*fd);
    }
}

bool TraceRelay::open(const std::string &device, std::string *error)
{
    int fd = line::openReaderDevice(device, *error, &devicePty_);
    if (fd < 0) {
        return false;
    }
    try {
        line::Pty pty = line::openPty(true);
        master_ = pty.master;
        slave_ = pty.slave;
        ptyPath_ = pty.slavePath;
    } catch (const std::exception &e) {
        *error = std::string("pseudo-terminal: ") + e.what();
        closeFd(fd);
        return false;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        for (int *open : {&fd, &master_, &slave_}) {
            closeFd(*open);
        }
        return false;
    }
    loop_ = std::make_unique<line::RelayLoop>(line::kFrameGapMs, line::RelayLoop::Hooks{});
    loop_->attachDevice(fd);
    loop_->attachProgram(master_, slave_);
    return true;
}

void TraceRelay::start(OnFrame onFrame)
{
    if (!loop_) {
        return;
    }
    // The library is the program here: it has the terminal whenever it
    // runs, so the loop never waits for it to come.
    loop_->setProgramPresent(true, 0);
    loop_->addWatch({wake_[0], [](int64_t) { return false; }});
    thread_ = std::thread([this, onFrame = std::move(onFrame)] {
        loop_->setFrameHook([&onFrame](const decode::TimedFrame &f) {
            if (onFrame) {
                onFrame(f);
            }
        });
        loop_->run();
    });
}

void TraceRelay::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    const char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
}

}  // namespace rwtool
