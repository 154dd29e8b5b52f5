// SPDX-License-Identifier: BSD-3-Clause
#include "platform/read_plan.h"

#include <algorithm>

namespace {

constexpr uint32_t MAXDWORD_MS = 0xFFFFFFFFu;
// A receive FIFO's time-out: what it holds it hands over after four byte
// times of silence.
constexpr int64_t RP_FIFO_TIMEOUT_BYTES = 4;
// The most lag learned from a frame for the rest of it: a USB adapter's
// packet of a ms. Longer lags come with packets too far apart to sleep past.
constexpr int64_t RP_LAG_LEARNED_BYTES = 1;
// A handover this large is a receive FIFO's burst, whose last bytes follow
// four byte times after they came: worth sleeping past their moment for.
// Smaller ones (a late wake-up, a short USB packet) are met by a wait.
constexpr uint32_t RP_BURST_MIN = 8;
// What a device may hold beyond what has crossed the line since the purge:
// a receive FIFO, and a byte in flight.
constexpr uint64_t RP_HELD_BYTES = 16;

int64_t later(int64_t at, int64_t ns)
{
    // `at` may lie before the clock's origin (a pace origin early in virtual
    // time); `ns` is never negative.
    return at == RP_NEVER || at > RP_NEVER - ns ? RP_NEVER : at + ns;
}

// A budget of 0 ms is no budget at all.
int64_t deadlineAfter(int64_t start, uint64_t milliseconds)
{
    if (milliseconds == 0 || milliseconds > static_cast<uint64_t>(RP_NEVER / RP_NS_PER_MS)) {
        return RP_NEVER;
    }
    return later(start, static_cast<int64_t>(milliseconds) * RP_NS_PER_MS);
}

uint64_t totalMsOf(const PlatformTimeouts &timeouts, uint32_t wanted)
{
    return static_cast<uint64_t>(timeouts.readTotalTimeoutMultiplier) * wanted + timeouts.readTotalTimeoutConstant;
}

// When the read ends unless a byte comes first.
int64_t endOf(const ReadPlan &plan)
{
    if (plan.got > 0 && plan.intervalNs > 0) {
        return std::min(plan.totalEndNs, later(plan.seenNs, plan.intervalNs));
    }
    return plan.totalEndNs;
}

// When the bytes this read still wants can all have come, had the line kept
// its pace since the first byte after the purge: the ones in hand are the
// last it delivered.
int64_t dueAtPace(const ReadPlan &plan, const InputCount &input)
{
    if (plan.byteNs == 0 || input.paceOriginNs == RP_NEVER || plan.got >= plan.wanted) {
        return RP_NEVER;
    }
    const uint64_t last = input.delivered + (plan.wanted - plan.got);
    return later(input.paceOriginNs, static_cast<int64_t>(last - 1) * plan.byteNs);
}

// When a sleep until the bytes are due is to end: past their moment by what
// the device may lag, sooner by what the system may add.
int64_t sleepTarget(const ReadPlan &plan)
{
    const int64_t due = later(plan.dueNs, plan.lateNs);
    return due == RP_NEVER ? due : due - plan.slackNs;
}

// A look from then on that finds bytes missing finds the line behind.
bool pastDue(const ReadPlan &plan, int64_t now)
{
    return plan.byteNs > 0 && plan.dueNs != RP_NEVER && now >= sleepTarget(plan);
}

// More than the line can have carried since the purge, counting what the
// device may have held back then.
bool aheadOfLine(const InputCount &input, int64_t byteNs, int64_t now)
{
    if (input.sinceNs == RP_NEVER || byteNs == 0 || now < input.sinceNs) {
        return false;
    }
    const uint64_t carried = static_cast<uint64_t>((now - input.sinceNs) / byteNs) + RP_HELD_BYTES;
    return input.delivered > carried;
}

// Bytes met as they came set the pace from here; found after a sleep, from
// the earliest they can have come.
void setPaceOrigin(InputCount &input, int64_t byteNs, bool metAsTheyCame, int64_t now)
{
    const int64_t origin = now - static_cast<int64_t>(input.delivered - 1) * byteNs;
    input.paceOriginNs = metAsTheyCame ? origin : std::min(input.paceOriginNs, origin);
}

// How late after they were due the look found the bytes, where a sleep until
// then had missed them; 0 where none were due.
int64_t lagOf(const ReadPlan &plan, int64_t now)
{
    return plan.behind && plan.dueNs != RP_NEVER ? now - plan.dueNs : 0;
}

// What a look shows of the device, into its history: the bytes it handed
// over, whether that is more than its line can carry, and, where it keeps a
// pace, that pace and how it hands bytes over when met as they come. True
// when the look found it faster than its line.
bool learn(LineHistory &history, int64_t byteNs, uint32_t delivered, bool metAsTheyCame, int64_t lagNs,
           int64_t now)
{
    history.input.delivered += delivered;
    const bool ahead = aheadOfLine(history.input, byteNs, now);
    if (ahead) {
        RP_LearnFasterThanLine(history.device);
    }
    if (delivered == 0 || ahead || byteNs == 0) {
        return ahead;
    }
    setPaceOrigin(history.input, byteNs, metAsTheyCame, now);
    if (metAsTheyCame) {
        RP_LearnHandover(history.device, delivered, lagNs, byteNs);
    }
    return false;
}

// The plan's part of a look: the bytes it took, when the rest is due, and
// whether the line is behind that.
void advance(ReadPlan &plan, const InputCount &input, uint32_t taken, bool metAsTheyCame, bool wasDue,
             int64_t now)
{
    taken = std::min(taken, plan.wanted - plan.got);
    if (taken == 0) {
        plan.behind = wasDue;
        return;
    }
    plan.got += taken;
    plan.seenNs = now;
    if (plan.byteNs == 0) {
        return;
    }
    plan.dueNs = dueAtPace(plan, input);
    plan.behind = !metAsTheyCame && wasDue && plan.got < plan.wanted;
}

}  // namespace

void RP_LearnHandover(DeviceFacts &facts, uint32_t delivered, int64_t lagNs, int64_t byteNs)
{
    facts.handover = delivered;
    // Longer than a byte time is a pause of the peer's, or a packet too late
    // to sleep for.
    if (lagNs > facts.lagNs && lagNs <= RP_LAG_LEARNED_BYTES * byteNs) {
        facts.lagNs = lagNs;
    }
}

void RP_LearnFasterThanLine(DeviceFacts &facts) { facts.fasterThanLine = true; }

void RP_ForgetFrame(DeviceFacts &facts) { facts.lagNs = 0; }

void RP_Forget(LineHistory &history, int64_t now)
{
    history.input = InputCount{now, 0, RP_NEVER};
    RP_ForgetFrame(history.device);
}

int64_t RP_LateNs(const DeviceFacts &facts, int64_t byteNs, int64_t intervalNs)
{
    // One at a time, a byte is there as soon as it has crossed the line.
    // A receive FIFO hands its last bytes over four byte times after they
    // came.
    const int64_t burst = facts.handover >= RP_BURST_MIN ? RP_FIFO_TIMEOUT_BYTES * byteNs : 0;
    const int64_t most = intervalNs > 0 ? std::min(RP_LATE_MAX_NS, intervalNs / 10) : RP_LATE_MAX_NS;
    return std::min(std::max(burst, facts.lagNs), most);
}

ReadPlan RP_Begin(const PlatformTimeouts &timeouts, int64_t byteNs, uint32_t wanted,
                  uint32_t taken, const LineHistory &history, int64_t now)
{
    ReadPlan plan{};
    plan.wanted = wanted;
    plan.got = std::min(taken, wanted);
    plan.totalEndNs = deadlineAfter(now, totalMsOf(timeouts, wanted));
    plan.intervalNs = static_cast<int64_t>(timeouts.readIntervalTimeout) * RP_NS_PER_MS;
    plan.byteNs = byteNs > 0 && !history.device.fasterThanLine ? byteNs : 0;
    plan.lateNs = RP_LateNs(history.device, plan.byteNs, plan.intervalNs);
    plan.atOnce = timeouts.readIntervalTimeout == MAXDWORD_MS &&
                  timeouts.readTotalTimeoutMultiplier == 0 && timeouts.readTotalTimeoutConstant == 0;
    // Bytes in hand count as come when the read began.
    plan.seenNs = now;
    plan.lookNs = now;
    plan.dueNs = dueAtPace(plan, history.input);
    return plan;
}

void RP_CountTotalFrom(ReadPlan &plan, const PlatformTimeouts &timeouts, int64_t from)
{
    if (from > plan.lookNs) {
        plan.totalEndNs = deadlineAfter(from, totalMsOf(timeouts, plan.wanted));
    }
}

void RP_SetSleepSlack(ReadPlan &plan, int64_t slackNs) { plan.slackNs = slackNs > 0 ? slackNs : 0; }

ReadStep RP_Next(const ReadPlan &plan, int64_t now)
{
    if (plan.got >= plan.wanted) {
        return {RP_FINISH, 0};
    }
    if (plan.phase != RP_LOOKED) {
        return {RP_READ, 0};
    }
    if (plan.atOnce) {
        return {RP_FINISH, 0};
    }
    const int64_t end = endOf(plan);
    if (now >= end) {
        // What came by the deadline counts: one look at or after it.
        return {plan.lookNs < end ? RP_READ : RP_FINISH, 0};
    }
    // With one byte to go, a wait wakes as often as a sleep would, and as
    // the byte comes.
    if (plan.byteNs == 0 || plan.dueNs == RP_NEVER || plan.behind || plan.wanted - plan.got == 1) {
        return {RP_WAIT, end};
    }
    int64_t until = std::min(sleepTarget(plan), end);
    if (plan.intervalNs > 0) {
        until = std::min(until, later(plan.lookNs, plan.intervalNs));
    }
    if (until <= now) {
        return {RP_READ, 0};
    }
    return {RP_SLEEP, until};
}

void RP_Took(ReadPlan &plan, LineHistory &history, uint32_t taken, uint32_t delivered, int64_t now)
{
    const bool metAsTheyCame = plan.phase == RP_WOKEN_BY_BYTES;
    if (learn(history, plan.byteNs, delivered, metAsTheyCame, lagOf(plan, now), now)) {
        plan.byteNs = 0;  // no pace to sleep by
    }
    plan.phase = RP_LOOKED;
    plan.lookNs = now;
    // Judged by the lateness the plan slept by, before what it has just learnt.
    const bool wasDue = pastDue(plan, now);
    if (metAsTheyCame && delivered > 0 && plan.byteNs > 0) {
        plan.lateNs = RP_LateNs(history.device, plan.byteNs, plan.intervalNs);
    }
    advance(plan, history.input, taken, metAsTheyCame, wasDue, now);
}

void RP_Waited(ReadPlan &plan, bool readable) { plan.phase = readable ? RP_WOKEN_BY_BYTES : RP_WOKEN; }

void RP_Slept(ReadPlan &plan) { plan.phase = RP_WOKEN; }
