// SPDX-License-Identifier: BSD-3-Clause
// The read plan in virtual time, against the ways real lines hand bytes over:
// one at a time, in receive-FIFO bursts, in USB packets, with pauses and
// silences. Each case reads a frame as the serial layer does (the prologue,
// then the rest) and is judged against the exact semantics worked out from
// the arrival times themselves: never earlier than exact, at most the plan's
// stated bound later, and at most so many wake-ups of the calling thread.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/read_plan.h"

namespace {

constexpr int64_t MS = RP_NS_PER_MS;
constexpr int64_t BYTE_NS = 1145833;  // 11 bits at 9600 bit/s
constexpr uint32_t INTERVAL_MS = 100;
constexpr uint32_t TOTAL_MS = 2000;
// The reply begins this long after the read does (the peer's turnaround).
constexpr int64_t TURNAROUND = 7 * MS;

struct Arrival {
    int64_t atNs;
    uint32_t count;  // bytes handed over at once
};
using Schedule = std::vector<Arrival>;

// The device in virtual time: bytes handed over at their arrival times, a
// look takes everything there.
class VirtualLine {
public:
    explicit VirtualLine(Schedule schedule) : schedule_(std::move(schedule)) {}

    int64_t now() const { return now_; }
    int wakeUps() const { return wakeUps_; }

    int32_t take(uint8_t *into, uint32_t room, uint32_t *delivered)
    {
        uint32_t fresh = 0;
        while (next_ < schedule_.size() && schedule_[next_].atNs <= now_) {
            fresh += schedule_[next_++].count;
        }
        *delivered = fresh;
        ahead_ += fresh;
        const uint32_t taken = std::min(room, ahead_);
        std::fill_n(into, taken, uint8_t{0x5A});
        ahead_ -= taken;
        return static_cast<int32_t>(taken);
    }

    // What an earlier look took in beyond its read, handed to the next.
    uint32_t takeAhead(uint8_t *into, uint32_t room)
    {
        const uint32_t taken = std::min(room, ahead_);
        std::fill_n(into, taken, uint8_t{0x5A});
        ahead_ -= taken;
        return taken;
    }

    LineWait wait(int64_t until)
    {
        if (next_ < schedule_.size() && schedule_[next_].atNs <= now_) {
            return LINE_READABLE;  // there already: poll() does not block
        }
        ++wakeUps_;
        if (next_ < schedule_.size() && schedule_[next_].atNs <= until) {
            now_ = schedule_[next_].atNs;
            return LINE_READABLE;
        }
        EXPECT_NE(until, RP_NEVER) << "a wait without end on a line that stays silent";
        now_ = std::max(now_, until);
        return LINE_TIMEOUT;
    }

    void sleep(int64_t until)
    {
        ASSERT_GT(until, now_) << "a sleep that is no sleep";
        ++wakeUps_;
        now_ = until;
    }

private:
    Schedule schedule_;
    size_t next_ = 0;
    uint32_t ahead_ = 0;
    int64_t now_ = 0;
    int wakeUps_ = 0;
};

// When each byte of the schedule came, one entry a byte.
std::vector<int64_t> byteTimes(const Schedule &s)
{
    std::vector<int64_t> times;
    for (const Arrival &a : s) {
        times.insert(times.end(), a.count, a.atNs);
    }
    return times;
}

struct Exact {
    uint32_t count;
    int64_t endNs;
};

// The read as its semantics define it, from the arrival times: bytes there at
// the start count as come then.
Exact exactRead(const std::vector<int64_t> &times, size_t first, uint32_t wanted, int64_t start,
                int64_t intervalNs, int64_t totalNs)
{
    const int64_t totalEnd = start + totalNs;
    uint32_t got = 0;
    int64_t last = start;
    for (size_t i = first; i < times.size() && got < wanted; ++i) {
        const int64_t at = std::max(times[i], start);
        if (at > totalEnd || (got > 0 && at - last > intervalNs)) {
            break;
        }
        last = at;
        ++got;
    }
    if (got == wanted) {
        return {got, last};
    }
    return {got, got > 0 ? std::min(totalEnd, last + intervalNs) : totalEnd};
}

struct ReadOutcome {
    uint32_t count;
    int64_t startNs;
    int64_t endNs;
};

// One read of `wanted` bytes as the backend makes it (RP_Read).
ReadOutcome readWith(VirtualLine &line, LineHistory &history, const ReadTerms &terms, uint32_t wanted)
{
    std::vector<uint8_t> bytes(wanted);
    const int64_t start = line.now();
    uint32_t received = 0;
    EXPECT_TRUE(RP_Read(terms, history, line, bytes.data(), wanted, &received));
    return {received, start, line.now()};
}

// The same, on a line with nothing written before.
ReadOutcome planRead(VirtualLine &line, LineHistory &history, uint32_t wanted, uint32_t intervalMs,
                     uint32_t totalMs, int64_t byteNs = BYTE_NS)
{
    return readWith(line, history, ReadTerms{{intervalMs, 0, totalMs, 0, 0}, byteNs, 0, 0}, wanted);
}

// Bytes crossing the line at its pace from `from`, `gaps[i]` of silence
// before byte i (0 for none).
std::vector<int64_t> wireTimes(int64_t from, uint32_t count, const std::vector<std::pair<uint32_t, int64_t>> &pauses = {})
{
    std::vector<int64_t> times;
    int64_t t = from;
    for (uint32_t i = 0; i < count; ++i) {
        for (const auto &[before, ns] : pauses) {
            if (before == i) {
                t += ns;
            }
        }
        t += BYTE_NS;
        times.push_back(t);
    }
    return times;
}

// Handed over as each byte has crossed.
Schedule oneAtATime(const std::vector<int64_t> &wire)
{
    Schedule s;
    for (int64_t t : wire) {
        s.push_back({t, 1});
    }
    return s;
}

// A receive FIFO that raises its interrupt at `trigger` bytes, or after four
// byte times of silence with bytes in it.
Schedule fifoBursts(const std::vector<int64_t> &wire, uint32_t trigger)
{
    Schedule s;
    uint32_t held = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        ++held;
        const bool silenceFollows = i + 1 == wire.size() || wire[i + 1] - wire[i] > 4 * BYTE_NS;
        if (held == trigger) {
            s.push_back({wire[i], held});
            held = 0;
        } else if (silenceFollows) {
            s.push_back({wire[i] + 4 * BYTE_NS, held});
            held = 0;
        }
    }
    return s;
}

// A USB adapter that sends what has come every `periodMs`, at a phase of its
// own against the line.
Schedule usbPackets(const std::vector<int64_t> &wire, int64_t periodMs, int64_t phaseNs)
{
    Schedule s;
    const int64_t period = periodMs * MS;
    size_t i = 0;
    for (int64_t tick = phaseNs; i < wire.size(); tick += period) {
        uint32_t n = 0;
        while (i < wire.size() && wire[i] <= tick) {
            ++n;
            ++i;
        }
        if (n > 0) {
            s.push_back({tick, n});
        }
    }
    return s;
}

struct FrameCase {
    std::string name;
    Schedule schedule;
    int maxWakeUps;
};

// The reply to a frame, 259 bytes at the line's pace, handed over every way a
// real line does. Four wake-ups where the first handover brings the whole
// prologue and the last comes within the plan's lateness bound after its
// bytes crossed the line (receive FIFOs of 8 and 14); one more where the
// last is waited for (bursts of 4, met as they come). Five is the least for a prologue
// met byte by byte: its first byte, its last, and three sleeps of at most the
// interval over the rest. A USB adapter's packets can take one more each
// time a packet comes later after its bytes than the plan has yet seen in
// the frame (a wait for it instead of a sleep), or than it may sleep past the
// moment they are due (16 ms packets).
std::vector<FrameCase> pacedFrames()
{
    const std::vector<int64_t> wire = wireTimes(TURNAROUND, 259);
    std::vector<FrameCase> cases;
    cases.push_back({"one byte at a time", oneAtATime(wire), 5});
    for (uint32_t trigger : {4u, 8u, 14u}) {
        cases.push_back({"FIFO bursts of " + std::to_string(trigger), fifoBursts(wire, trigger), trigger >= 8 ? 4 : 5});
    }
    for (int64_t period : {1, 4, 16}) {
        for (int64_t phase : {0 * MS, period * MS / 3, period * MS * 2 / 3}) {
            const int bound = period == 16 ? 5 : period == 4 ? 7 : 6;
            cases.push_back({"USB packets every " + std::to_string(period) + " ms, phase " +
                                 std::to_string(phase / 1000) + " us",
                             usbPackets(wire, period, phase), bound});
        }
    }
    return cases;
}

struct FrameResult {
    ReadOutcome prologue;
    ReadOutcome rest;
    int wakeUps;
};

// As after the purge before every frame.
LineHistory purged()
{
    LineHistory history = RP_NO_HISTORY;
    RP_Forget(history, 0);
    return history;
}

FrameResult readFrame(const Schedule &schedule, LineHistory history = purged())
{
    VirtualLine line(schedule);
    FrameResult r{};
    r.prologue = planRead(line, history, 3, INTERVAL_MS, TOTAL_MS);
    r.rest = planRead(line, history, 256, INTERVAL_MS, TOTAL_MS);
    r.wakeUps = line.wakeUps();
    return r;
}

// A frame on a line in use: the plan has seen how the device hands bytes over
// while it read the frame before (the purge before every frame forgets what
// concerned that frame).
FrameResult readFrameInUse(const Schedule &schedule)
{
    VirtualLine before(schedule);
    LineHistory history = purged();
    planRead(before, history, 3, INTERVAL_MS, TOTAL_MS);
    planRead(before, history, 256, INTERVAL_MS, TOTAL_MS);
    RP_Forget(history, 0);
    return readFrame(schedule, history);
}

// Checks one read against its exact form: the same bytes, never earlier,
// later by at most `lateNs`.
void expectNearExact(const char *what, const ReadOutcome &got, const std::vector<int64_t> &times,
                     size_t first, uint32_t wanted, int64_t lateNs)
{
    const Exact exact = exactRead(times, first, wanted, got.startNs, INTERVAL_MS * MS, TOTAL_MS * MS);
    EXPECT_EQ(got.count, exact.count) << what;
    EXPECT_GE(got.endNs, exact.endNs) << what << ": ended early";
    EXPECT_LE(got.endNs, exact.endNs + lateNs) << what << ": ended " << (got.endNs - exact.endNs) / 1000
                                               << " us late";
}

TEST(ReadPlan, PacedFrameArrivesWholeNearlyAsItsLastByteComesWithFewWakeUps)
{
    for (const FrameCase &c : pacedFrames()) {
        SCOPED_TRACE(c.name);
        const std::vector<int64_t> times = byteTimes(c.schedule);
        ASSERT_EQ(times.size(), 259u);
        const FrameResult r = readFrameInUse(c.schedule);
        expectNearExact("prologue", r.prologue, times, 0, 3, RP_LATE_MAX_NS);
        expectNearExact("rest", r.rest, times, 3, 256, RP_LATE_MAX_NS);
        EXPECT_LE(r.wakeUps, c.maxWakeUps);
    }
}

// A reply of four bytes, the shortest block: the prologue's last byte is slept
// for, the one byte behind it waited for, and both reads end as their bytes come.
TEST(ReadPlan, ShortestBlockEndsAsItsLastByteComes)
{
    const Schedule s = oneAtATime(wireTimes(TURNAROUND, 4));
    VirtualLine line(s);
    LineHistory history = purged();
    EXPECT_EQ(planRead(line, history, 3, INTERVAL_MS, TOTAL_MS).endNs, s[2].atNs);
    const ReadOutcome last = planRead(line, history, 1, INTERVAL_MS, TOTAL_MS);
    EXPECT_EQ(last.count, 1u);
    EXPECT_EQ(last.endNs, s[3].atNs);
    EXPECT_EQ(line.wakeUps(), 3);
}

// A system that ends sleeps late by its timer slack is asked for them that
// much sooner, where bytes are due; a deadline is slept to as it is.
TEST(ReadPlan, SleepsForBytesDueAllowForTheTimerSlack)
{
    const PlatformTimeouts timeouts{INTERVAL_MS, 0, 2000, 0, 0};
    LineHistory history = purged();
    ReadPlan plan = RP_Begin(timeouts, BYTE_NS, 20, 0, history, 0);
    RP_SetSleepSlack(plan, 50000);
    RP_Took(plan, history, 0, 0, 0);
    RP_Waited(plan, true);
    RP_Took(plan, history, 1, 1, 10 * MS);
    ReadStep step = RP_Next(plan, 10 * MS);
    ASSERT_EQ(step.action, RP_SLEEP);
    EXPECT_EQ(step.until, 10 * MS + 19 * BYTE_NS - 50000);
    // A look then that finds the bytes missing waits for them.
    RP_Slept(plan);
    RP_Took(plan, history, 17, 17, step.until);
    EXPECT_EQ(RP_Next(plan, step.until).action, RP_WAIT);
}

TEST(ReadPlan, OneByteAtATimeEndsExactlyWithItsLastByte)
{
    const Schedule s = oneAtATime(wireTimes(TURNAROUND, 259));
    const FrameResult r = readFrame(s);
    EXPECT_EQ(r.prologue.endNs, s[2].atNs);
    EXPECT_EQ(r.rest.endNs, s.back().atNs);
}

struct PauseCase {
    std::string name;
    uint32_t before;   // the byte the pause comes before
    int64_t pauseNs;   // silence on top of the byte time
};

// A pause just under the interval keeps the read going; one over it ends the
// read. Where the pause begins just after a look (the start, or where the
// plan meets bytes as they come), it is seen within a byte time; elsewhere
// within the sleep the look before it ended (at most the interval).
TEST(ReadPlan, PausesAgainstTheIntervalTimeOut)
{
    const PauseCase cases[] = {
        {"under, at the start", 1, 95 * MS},
        {"over, at the start", 1, 105 * MS},
        {"under, in the prologue", 2, 95 * MS},
        {"over, in the prologue", 2, 101 * MS},
        {"under, at the start of the rest", 3, 95 * MS},
        {"over, at the start of the rest", 3, 105 * MS},
        {"under, in the middle", 130, 95 * MS},
        {"over, in the middle", 130, 205 * MS},
        {"under, before the last byte", 258, 95 * MS},
        {"over, before the last byte", 258, 205 * MS},
    };
    for (const PauseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Schedule s = oneAtATime(wireTimes(TURNAROUND, 259, {{c.before, c.pauseNs}}));
        const std::vector<int64_t> times = byteTimes(s);
        const FrameResult r = readFrame(s);
        expectNearExact("prologue", r.prologue, times, 0, 3, BYTE_NS);
        expectNearExact("rest", r.rest, times, r.prologue.count, 256, INTERVAL_MS * MS);
        // A pause over the interval costs a wake-up or two, not one a byte.
        EXPECT_LE(r.wakeUps, 8);
    }
}

// Where the plan meets the bytes as they come, a pause just over the interval
// is seen: the prologue, and the start of the rest.
TEST(ReadPlan, PauseJustOverTheIntervalWhereBytesAreMetAsTheyComeIsSeen)
{
    for (uint32_t before : {1u, 2u, 3u}) {
        SCOPED_TRACE(before);
        const Schedule s = oneAtATime(wireTimes(TURNAROUND, 259, {{before, 101 * MS}}));
        const std::vector<int64_t> times = byteTimes(s);
        const FrameResult r = readFrame(s);
        expectNearExact("prologue", r.prologue, times, 0, 3, BYTE_NS);
        expectNearExact("rest", r.rest, times, r.prologue.count, 256, BYTE_NS);
    }
}

TEST(ReadPlan, SilenceAfterTheFirstByteEndsOneIntervalLater)
{
    const Schedule s = {{TURNAROUND, 1}};
    VirtualLine line(s);
    LineHistory history = purged();
    const ReadOutcome r = planRead(line, history, 3, INTERVAL_MS, TOTAL_MS);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.endNs, TURNAROUND + INTERVAL_MS * MS);
    EXPECT_LE(line.wakeUps(), 3);
}

TEST(ReadPlan, NothingAtAllEndsAtTheTotalTimeOut)
{
    VirtualLine line({});
    LineHistory history = purged();
    const ReadOutcome r = planRead(line, history, 3, INTERVAL_MS, TOTAL_MS);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.endNs, TOTAL_MS * MS);
    EXPECT_EQ(line.wakeUps(), 1);
}

// Bytes keep coming, slower than the line but within the interval: the total
// time-out ends the read with what came by then.
TEST(ReadPlan, TotalTimeOutReachedWhileBytesStillTrickle)
{
    for (const int64_t gap : {3 * MS, 40 * MS, 99 * MS}) {
        SCOPED_TRACE(gap / MS);
        Schedule s;
        for (int64_t t = TURNAROUND; t < 3 * TOTAL_MS * MS; t += gap) {
            s.push_back({t, 1});
        }
        VirtualLine line(s);
        LineHistory history = purged();
        const ReadOutcome r = planRead(line, history, 256, INTERVAL_MS, 500);
        const Exact exact = exactRead(byteTimes(s), 0, 256, 0, INTERVAL_MS * MS, 500 * MS);
        EXPECT_EQ(r.count, exact.count);
        EXPECT_EQ(r.endNs, 500 * MS);
        // Slower than the line, the plan meets the arrivals: one wake-up
        // each, and one more each time it slept and found the line behind.
        EXPECT_LE(line.wakeUps(), 2 * static_cast<int>(exact.count) + 2);
    }
}

// No interval: the plan may sleep through the whole reply, since no pause can
// end the read.
TEST(ReadPlan, WithoutIntervalAPacedReplyTakesTwoLooks)
{
    const Schedule s = oneAtATime(wireTimes(TURNAROUND, 200));
    VirtualLine line(s);
    LineHistory history = purged();
    const ReadOutcome r = planRead(line, history, 200, 0, TOTAL_MS);
    EXPECT_EQ(r.count, 200u);
    EXPECT_EQ(r.endNs, s.back().atNs);
    EXPECT_EQ(line.wakeUps(), 2);
}

TEST(ReadPlan, BytesInHandOrThereAlreadyNeedNoWait)
{
    // All there before the read: taken in one look.
    VirtualLine there({{0, 300}});
    LineHistory history = purged();
    EXPECT_EQ(planRead(there, history, 3, INTERVAL_MS, TOTAL_MS).count, 3u);
    const ReadOutcome rest = planRead(there, history, 256, INTERVAL_MS, TOTAL_MS);
    EXPECT_EQ(rest.count, 256u);
    EXPECT_EQ(rest.endNs, 0);
    EXPECT_EQ(there.wakeUps(), 0);

    // In hand, but fewer than wanted, with the line gone silent: the interval
    // counts from the start of the read.
    VirtualLine silent({{0, 10}});
    history = purged();
    EXPECT_EQ(planRead(silent, history, 3, INTERVAL_MS, TOTAL_MS).count, 3u);
    const ReadOutcome short_ = planRead(silent, history, 20, INTERVAL_MS, TOTAL_MS);
    EXPECT_EQ(short_.count, 7u);
    EXPECT_EQ(short_.endNs, INTERVAL_MS * MS);
}

TEST(ReadPlan, MaximumIntervalWithoutTotalReturnsAtOnce)
{
    const PlatformTimeouts atOnce{0xFFFFFFFFu, 0, 0, 0, 0};
    for (const uint32_t there : {0u, 2u, 9u}) {
        ReadPlan plan = RP_Begin(atOnce, BYTE_NS, 5, 0, RP_NO_HISTORY, 0);
        EXPECT_EQ(RP_Next(plan, 0).action, RP_READ);
        LineHistory history = purged();
        RP_Took(plan, history, std::min(there, 5u), there, 0);
        EXPECT_EQ(RP_Next(plan, 0).action, RP_FINISH) << there;
    }
}

// A pseudo-terminal has no line: bytes come faster than 9600 bit/s could
// carry them, and sleeping for the line's time would only make the read late.
TEST(ReadPlan, BytesFasterThanTheLineAreMetAsTheyCome)
{
    const Schedule s = {{5 * MS, 30}, {8 * MS, 170}, {9 * MS, 59}};
    VirtualLine line(s);
    LineHistory history = purged();
    EXPECT_EQ(planRead(line, history, 3, INTERVAL_MS, TOTAL_MS).endNs, 5 * MS);
    const ReadOutcome rest = planRead(line, history, 256, INTERVAL_MS, TOTAL_MS);
    EXPECT_EQ(rest.count, 256u);
    EXPECT_EQ(rest.endNs, 9 * MS);
    EXPECT_TRUE(history.device.fasterThanLine);
    EXPECT_EQ(line.wakeUps(), 3);
}

// Without the line's byte time the plan cannot know when bytes are due: it
// waits for every arrival, and keeps the semantics.
TEST(ReadPlan, UnknownByteTimeWaitsForEveryArrival)
{
    const Schedule s = oneAtATime(wireTimes(TURNAROUND, 20, {{10, 150 * MS}}));
    VirtualLine line(s);
    LineHistory history = purged();
    EXPECT_EQ(planRead(line, history, 20, INTERVAL_MS, TOTAL_MS, 0).count, 10u);
    EXPECT_EQ(line.now(), s[9].atNs + INTERVAL_MS * MS);
    EXPECT_EQ(line.wakeUps(), 11);
}

// No time-out at all: the read waits for its bytes however long they take.
TEST(ReadPlan, ATotalOfZeroWaitsUntilEveryByteHasCome)
{
    constexpr int64_t HOUR = 3600'000 * MS;
    const Schedule s = {{HOUR, 1}, {2 * HOUR, 2}};
    VirtualLine line(s);
    LineHistory history = purged();
    const ReadOutcome r = planRead(line, history, 3, 0, 0);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.endNs, 2 * HOUR);
}

// The first read after a write counts its total time-out from the end of the
// frame on the line when that is later than the read's start; bytes that come
// sooner are taken at once.
TEST(ReadPlan, TheTotalOfTheFirstReadAfterAWriteCountsFromTheFrameEnd)
{
    struct Case {
        const char *name;
        int64_t frameEndNs;
        Schedule schedule;
        uint32_t count;
        int64_t endNs;
    };
    const Case cases[] = {
        {"nothing written, silence", 0, {}, 0, 500 * MS},
        {"frame still on the line, silence", 300 * MS, {}, 0, 800 * MS},
        {"frame ended before the read", -50 * MS, {}, 0, 500 * MS},
        {"reply after the read's own total", 300 * MS, {{700 * MS, 3}}, 3, 700 * MS},
        {"reply before the frame's end", 300 * MS, {{MS, 3}}, 3, MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualLine line(c.schedule);
        LineHistory history = purged();
        const ReadOutcome r =
            readWith(line, history, ReadTerms{{INTERVAL_MS, 0, 500, 0, 0}, BYTE_NS, c.frameEndNs, 0}, 3);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.endNs, c.endNs);
    }
}

TEST(ReadPlan, LatenessAfterABurstIsBoundedByTenMsAndATenthOfTheInterval)
{
    const auto late = [](uint32_t handover, int64_t lagNs, int64_t intervalNs) {
        return RP_LateNs(DeviceFacts{handover, lagNs, false}, BYTE_NS, intervalNs);
    };
    EXPECT_EQ(late(0, 0, 100 * MS), 0);
    EXPECT_EQ(late(1, 0, 100 * MS), 0);
    EXPECT_EQ(late(2, 0, 100 * MS), 0) << "a wake-up a byte late";
    EXPECT_EQ(late(4, 0, 100 * MS), 0) << "a short packet is waited for";
    EXPECT_EQ(late(1, 700000, 100 * MS), 700000);
    EXPECT_EQ(late(8, 0, 100 * MS), 4 * BYTE_NS) << "a FIFO's time-out";
    EXPECT_EQ(late(14, 0, 100 * MS), 4 * BYTE_NS);
    EXPECT_EQ(late(4, 6 * MS, 100 * MS), 6 * MS);
    EXPECT_EQ(late(1, 30 * MS, 100 * MS), 10 * MS);
    EXPECT_EQ(late(14, 0, 30 * MS), 3 * MS) << "a tenth of the interval";
    EXPECT_EQ(late(14, 0, 0), 4 * BYTE_NS);
}

// A sleep never runs past the interval deadline nor the total one, whatever
// the line's pace says.
TEST(ReadPlan, NoSleepPassesADeadline)
{
    const PlatformTimeouts timeouts{INTERVAL_MS, 0, 150, 0, 0};
    LineHistory history = purged();
    ReadPlan plan = RP_Begin(timeouts, BYTE_NS, 1000, 0, history, 0);
    RP_Took(plan, history, 0, 0, 0);
    ASSERT_EQ(RP_Next(plan, 0).action, RP_WAIT);
    RP_Waited(plan, true);
    RP_Took(plan, history, 1, 1, 10 * MS);
    ReadStep step = RP_Next(plan, 10 * MS);
    ASSERT_EQ(step.action, RP_SLEEP);
    EXPECT_EQ(step.until, 110 * MS) << "one interval after the byte";
    RP_Slept(plan);
    RP_Took(plan, history, 80, 80, 110 * MS);
    step = RP_Next(plan, 110 * MS);
    ASSERT_EQ(step.action, RP_SLEEP);
    EXPECT_EQ(step.until, 150 * MS) << "the total deadline";
}

}  // namespace
