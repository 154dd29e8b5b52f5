// SPDX-License-Identifier: BSD-3-Clause
// The POSIX backend's read on a line fed at its own pace (9600 bit/s, 11 bits
// a byte), as a reader sends: it keeps the time-out semantics of every other
// read, and does not wake for every byte. Lives beside the benchmark that
// measures the same loop.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr int64_t kByteNs = 1145833;  // 11 bits at 9600 bit/s

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long wakeUps()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// One stretch of the far end's output: bytes at the line's pace (or all at
// once), after a pause.
struct Stretch {
    int64_t pauseMs;
    size_t count;
    bool burst;
};

class PacedLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        ASSERT_TRUE(PLAT_BindDevice(1, ptsname(master_)));
        handle_ = PLAT_SerialOpen("COM1");
        ASSERT_NE(handle_, PLAT_INVALID_HANDLE);
        setTimeouts(100, 2000);
    }
    void TearDown() override
    {
        if (sender_.joinable()) {
            sender_.join();
        }
        PLAT_SerialClose(handle_);
        PLAT_BindDevice(1, nullptr);
        close(master_);
    }

    void setTimeouts(uint32_t intervalMs, uint32_t totalMs)
    {
        const PlatformLineSettings line{9600, 8, PLAT_EVENPARITY, PLAT_ONESTOPBIT};
        const PlatformTimeouts t{intervalMs, 0, totalMs, 0, 1000};
        ASSERT_TRUE(PLAT_SerialConfigure(handle_, &line, &t));
    }

    // Writes a frame (as the serial layer does before it reads the answer),
    // then the far end answers with the stretches; lastByteNs tells when the
    // last byte went.
    void answer(std::vector<Stretch> stretches)
    {
        const uint8_t frame[4] = {0x12, 0x00, 0x00, 0x12};
        uint32_t written = 0;
        ASSERT_TRUE(PLAT_SerialWrite(handle_, frame, 4, &written));
        uint8_t drained[16];
        (void)!read(master_, drained, sizeof drained);
        sender_ = std::thread([this, stretches = std::move(stretches)] {
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            int64_t at = nowNs();
            uint8_t value = 0;
            for (const Stretch &s : stretches) {
                at += s.pauseMs * 1000000;
                if (s.burst) {
                    sleepUntil(at);
                    const Bytes bytes(s.count, value++);
                    (void)!write(master_, bytes.data(), bytes.size());
                    lastByteNs_ = nowNs();
                    continue;
                }
                for (size_t i = 0; i < s.count; ++i) {
                    at += kByteNs;
                    sleepUntil(at);
                    (void)!write(master_, &value, 1);
                    ++value;
                    lastByteNs_ = nowNs();
                }
            }
        });
    }

    Bytes readLine(uint32_t length)
    {
        Bytes bytes(length);
        uint32_t received = 0;
        EXPECT_TRUE(PLAT_SerialRead(handle_, bytes.data(), length, &received));
        bytes.resize(received);
        return bytes;
    }

    // Milliseconds from the far end's last byte to now.
    double msSinceLastByte()
    {
        if (sender_.joinable()) {
            sender_.join();
        }
        return static_cast<double>(nowNs() - lastByteNs_) / 1e6;
    }

    static void sleepUntil(int64_t at)
    {
        const auto wait = at - nowNs();
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
    }

    int master_ = -1;
    PlatformHandle handle_ = PLAT_INVALID_HANDLE;
    std::thread sender_;
    int64_t lastByteNs_ = 0;
};

TEST_F(PacedLine, ReplyArrivesWholeWithAFewWakeUpsAndEndsWithItsLastByte)
{
    answer({{5, 259, false}});
    const long before = wakeUps();
    const Bytes prologue = readLine(3);
    const Bytes body = readLine(256);
    const long wakes = wakeUps() - before;
    EXPECT_EQ(prologue.size(), 3u);
    EXPECT_EQ(body.size(), 256u);
    // Bounds loose enough for a loaded machine, tight enough to catch a sleep
    // that runs past the reply.
    EXPECT_LT(msSinceLastByte(), 20.0) << "the read ends as the last byte comes";
    // A wake-up for every byte would be about 260; the plan takes five (the
    // first byte, the prologue's last, three sleeps of at most the interval
    // over the rest), with room for a loaded machine.
    EXPECT_LE(wakes, 10);
}

TEST_F(PacedLine, LineThatStopsEndsTheReadOneIntervalAfterItsLastByte)
{
    answer({{5, 50, false}});
    const Bytes got = readLine(100);
    const double ms = msSinceLastByte();
    EXPECT_EQ(got.size(), 50u);
    EXPECT_GE(ms, 95.0);
    EXPECT_LE(ms, 200.0);
}

TEST_F(PacedLine, PauseLongerThanTheIntervalEndsTheReadBeforeTheBytesAfterIt)
{
    answer({{5, 20, false}, {150, 20, false}});
    const auto start = Clock::now();
    const Bytes got = readLine(40);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(got.size(), 20u);
    EXPECT_GE(ms, 5 + 23 + 95);
    EXPECT_LT(ms, 5 + 23 + 200);
}

TEST_F(PacedLine, PauseShorterThanTheIntervalKeepsTheReadGoing)
{
    answer({{5, 20, false}, {60, 20, false}});
    EXPECT_EQ(readLine(40).size(), 40u);
    EXPECT_LT(msSinceLastByte(), 20.0);
}

TEST_F(PacedLine, BytesFasterThanTheLineAreTakenAsTheyCome)
{
    // A pseudo-terminal fed in bursts: the rest comes long before the line
    // could carry it, and the read must not sleep for the line's time. The
    // first burst is more than a receive FIFO holds, so that the plan can
    // tell.
    answer({{5, 30, true}, {3, 170, true}});
    const Bytes first = readLine(3);
    const Bytes rest = readLine(197);
    EXPECT_EQ(first.size() + rest.size(), 200u);
    EXPECT_LT(msSinceLastByte(), 30.0);
}

TEST_F(PacedLine, TotalTimeOutEndsAPacedRead)
{
    setTimeouts(100, 60);
    const auto start = Clock::now();
    answer({{0, 100, false}});
    const Bytes got = readLine(100);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 59);
    EXPECT_LE(ms, 150);
    EXPECT_GT(got.size(), 20u);
    EXPECT_LT(got.size(), 60u) << "no more than the line carries in 60 ms";
}

}  // namespace
