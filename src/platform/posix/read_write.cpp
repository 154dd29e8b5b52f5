// SPDX-License-Identifier: BSD-3-Clause
// Reading and writing on Linux, on a non-blocking descriptor (the terminal
// itself never waits: VMIN 0, VTIME 0) with poll() over the monotonic clock.
// How a read waits is its plan's to say (read_plan.h); here it is carried out.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdint>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/posix/posix.h"

namespace {

constexpr int64_t NS_PER_S = 1000 * RP_NS_PER_MS;

LineWait waitFor(int fd, short events, int64_t deadline)
{
    for (;;) {
        const int64_t now = POSIX_NowNs();
        if (deadline != RP_NEVER && now >= deadline) {
            return LINE_TIMEOUT;
        }
        const int64_t left = deadline == RP_NEVER ? 0 : deadline - now;
        const timespec timeout{static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};
        pollfd entry{fd, events, 0};
        const int ready = ppoll(&entry, 1, deadline == RP_NEVER ? nullptr : &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LINE_FAILED;
        }
        if (ready == 0) {
            continue;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            return LINE_FAILED;
        }
        if ((entry.revents & (POLLERR | POLLHUP)) != 0) {
            return LINE_HANGUP;
        }
        return LINE_READABLE;
    }
}

// Moves up to `length` bytes read ahead into `bytes`; returns how many.
uint32_t takeAhead(PosixSlot &slot, uint8_t *bytes, uint32_t length)
{
    const uint32_t count = std::min(length, slot.aheadEnd - slot.aheadStart);
    std::copy_n(slot.ahead.begin() + slot.aheadStart, count, bytes);
    slot.aheadStart += count;
    return count;
}

// The device as the read plan sees it.
class DeviceLine {
public:
    explicit DeviceLine(PosixSlot &slot) : slot_(slot), fd_(slot.fd.load(std::memory_order_relaxed)) {}

    int64_t now() const { return POSIX_NowNs(); }

    uint32_t takeAhead(uint8_t *into, uint32_t room) { return ::takeAhead(slot_, into, room); }

    // One read of everything there, up to `room` bytes into `into` and the
    // rest into the read-ahead (empty whenever the device is read).
    int32_t take(uint8_t *into, uint32_t room, uint32_t *delivered)
    {
        POSIX_DropAhead(slot_);
        *delivered = 0;
        iovec parts[2] = {{into, room}, {slot_.ahead.data(), slot_.ahead.size()}};
        ssize_t count = 0;
        do {
            count = readv(fd_, parts, 2);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        // 0 is the end of data: a hang-up, which the next wait reports.
        const uint32_t got = static_cast<uint32_t>(count);
        *delivered = got;
        if (got > room) {
            slot_.aheadEnd = got - room;
        }
        return static_cast<int32_t>(std::min(got, room));
    }

    LineWait wait(int64_t until) { return waitFor(fd_, POLLIN, until); }

    void sleep(int64_t until) { POSIX_SleepUntilNs(until); }

private:
    PosixSlot &slot_;
    int fd_;
};

// Until the device's output queue is empty or the deadline has passed: a
// synchronous write ends when the frame has left, so that the reply's
// time-outs count from its end and a purge before the next write finds none
// of it still queued. Like tcdrain(), but bounded: a line held by flow
// control fails the write's budget instead of holding the call for ever. A
// device that cannot tell (the ioctl fails) or that takes bytes faster than
// its line (a pseudo-terminal reports none queued) returns at once; for the
// bytes still in a UART's FIFO the next read's total counts from the frame's
// end at the line's pace (frameEndNs).
void drainOutput(int fd, int64_t byteNs, int64_t deadline)
{
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            return;
        }
        const int64_t now = POSIX_NowNs();
        if (deadline != RP_NEVER && now >= deadline) {
            return;
        }
        // Wake when the queue can have gone at the line's pace, or in a ms.
        const int64_t pace = byteNs > 0 ? byteNs * queued : RP_NS_PER_MS;
        const int64_t wake = deadline == RP_NEVER || deadline - now > pace ? now + pace : deadline;
        POSIX_SleepUntilNs(wake);
    }
}

}  // namespace

// Within writeTotalTimeoutMultiplier x length + writeTotalTimeoutConstant ms
// (0 and 0: no limit). A time-out is no failure: *written tells how much went.
bool PLAT_SerialWrite(PlatformHandle handle, const uint8_t *bytes, uint32_t length,
                      uint32_t *written)
{
    PosixSlot *slot = POSIX_SlotOf(handle);
    if (slot == nullptr || written == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    *written = 0;
    const int fd = static_cast<int>(handle);
    const uint64_t budgetMs =
        static_cast<uint64_t>(slot->timeouts.writeTotalTimeoutMultiplier) * length +
        slot->timeouts.writeTotalTimeoutConstant;
    const int64_t start = POSIX_NowNs();
    const int64_t deadline = budgetMs == 0 || budgetMs > static_cast<uint64_t>((RP_NEVER - start) / RP_NS_PER_MS)
                                 ? RP_NEVER
                                 : start + static_cast<int64_t>(budgetMs) * RP_NS_PER_MS;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t count = write(fd, bytes + done, length - done);
        if (count > 0) {
            done += static_cast<uint32_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            *written = done;
            return count == 0;
        }
        const LineWait waited = waitFor(fd, POLLOUT, deadline);
        if (waited == LINE_TIMEOUT) {
            break;
        }
        if (waited != LINE_READABLE) {
            *written = done;
            return false;
        }
    }
    drainOutput(fd, slot->byteNs, deadline);
    slot->frameEndNs = start + static_cast<int64_t>(done) * slot->byteNs;
    *written = done;
    return true;
}

// The read as the plan has it (RP_Read); here the device, the thread's timer
// slack, and the frame whose end the reply's total time-out counts from.
bool PLAT_SerialRead(PlatformHandle handle, uint8_t *bytes, uint32_t length, uint32_t *received)
{
    PosixSlot *slot = POSIX_SlotOf(handle);
    if (slot == nullptr || received == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    // The calling thread's timer slack: how late its sleeps may end.
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    const ReadTerms terms{slot->timeouts, slot->byteNs, slot->frameEndNs, slack > 0 ? slack : 0};
    slot->frameEndNs = 0;
    DeviceLine line(*slot);
    return RP_Read(terms, slot->history, line, bytes, length, received);
}
