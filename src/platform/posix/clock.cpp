// SPDX-License-Identifier: BSD-3-Clause
// Time on Linux: the monotonic clock for reads and writes, sleeping, and the
// calendar.
#include <cerrno>
#include <ctime>

#include "platform/posix/posix.h"

namespace {

constexpr int64_t NS_PER_S = 1000 * RP_NS_PER_MS;

}  // namespace

int64_t POSIX_NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product is computed in 64 bits even where time_t is
    // narrower.
    return static_cast<int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

// The target is a point on POSIX_NowNs's clock, so an interrupted sleep resumes towards the same
// moment, and one already past returns at once.
void POSIX_SleepUntilNs(int64_t wakeNs)
{
    const timespec at{static_cast<time_t>(wakeNs / NS_PER_S), static_cast<long>(wakeNs % NS_PER_S)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void PLAT_SleepMs(uint32_t milliseconds)
{
    // 1500 ms becomes 1 s plus 500 ms in nanoseconds.
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * RP_NS_PER_MS};
    // After a signal, nanosleep leaves the unslept rest in remaining, so the wait continues
    // instead of restarting.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int64_t PLAT_WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t PLAT_MonotonicMs() { return POSIX_NowNs() / RP_NS_PER_MS; }
