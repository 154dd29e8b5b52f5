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
int64_t dueAtPace(const ReadPlan &plan, const LineHistory &history)
{
    if (plan.byteNs == 0 || history.paceOriginNs == RP_NEVER || plan.got >= plan.wanted) {
        return RP_NEVER;
    }
    const uint64_t last = history.delivered + (plan.wanted - plan.got);
    return later(history.paceOriginNs, static_cast<int64_t>(last - 1) * plan.byteNs);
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
bool fasterThanLine(const LineHistory &history, int64_t byteNs, int64_t now)
{
    if (history.sinceNs == RP_NEVER || byteNs == 0 || now < history.sinceNs) {
        return false;
    }
    const uint64_t carried = static_cast<uint64_t>((now - history.sinceNs) / byteNs) + RP_HELD_BYTES;
    return history.delivered > carried;
}

}  // namespace

void RP_Forget(LineHistory &history, int64_t now)
{
    history.paceOriginNs = RP_NEVER;
    history.lagNs = 0;
    history.sinceNs = now;
    history.delivered = 0;
}

int64_t RP_LateNs(const LineHistory &history, int64_t byteNs, int64_t intervalNs)
{
    // One at a time, a byte is there as soon as it has crossed the line.
    // A receive FIFO hands its last bytes over four byte times after they
    // came.
    const int64_t burst = history.handover >= RP_BURST_MIN ? RP_FIFO_TIMEOUT_BYTES * byteNs : 0;
    const int64_t most = intervalNs > 0 ? std::min(RP_LATE_MAX_NS, intervalNs / 10) : RP_LATE_MAX_NS;
    return std::min(std::max(burst, history.lagNs), most);
}

ReadPlan RP_Begin(const PlatformTimeouts &timeouts, int64_t byteNs, uint32_t wanted,
                  uint32_t taken, const LineHistory &history, int64_t now)
{
    ReadPlan plan{};
    plan.wanted = wanted;
    plan.got = std::min(taken, wanted);
    plan.totalEndNs = deadlineAfter(now, totalMsOf(timeouts, wanted));
    plan.intervalNs = static_cast<int64_t>(timeouts.readIntervalTimeout) * RP_NS_PER_MS;
    plan.byteNs = byteNs > 0 && !history.fasterThanLine ? byteNs : 0;
    plan.lateNs = RP_LateNs(history, plan.byteNs, plan.intervalNs);
    plan.atOnce = timeouts.readIntervalTimeout == MAXDWORD_MS &&
                  timeouts.readTotalTimeoutMultiplier == 0 && timeouts.readTotalTimeoutConstant == 0;
    // Bytes in hand count as come when the read began.
    plan.seenNs = now;
    plan.lookNs = now;
    plan.dueNs = dueAtPace(plan, history);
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
    history.delivered += delivered;
    if (fasterThanLine(history, plan.byteNs, now)) {
        history.fasterThanLine = true;
        plan.byteNs = 0;
    }
    const bool afterArrival = plan.phase == RP_WOKEN_BY_BYTES;
    plan.phase = RP_LOOKED;
    plan.lookNs = now;
    const bool wasDue = pastDue(plan, now);
    if (delivered > 0 && plan.byteNs > 0) {
        // Met as they came, the pace counts from here; after a sleep, from
        // the earliest its bytes can have come.
        const int64_t origin = now - static_cast<int64_t>(history.delivered - 1) * plan.byteNs;
        history.paceOriginNs = afterArrival ? origin : std::min(history.paceOriginNs, origin);
        if (afterArrival) {
            history.handover = delivered;
            // Met after a sleep until it was due had missed it: that late
            // the device hands bytes over. Longer is a pause of the peer's,
            // or a packet too late to sleep for.
            const int64_t lag = plan.behind && plan.dueNs != RP_NEVER ? now - plan.dueNs : 0;
            if (lag > history.lagNs && lag <= RP_LAG_LEARNED_BYTES * plan.byteNs) {
                history.lagNs = lag;
            }
            plan.lateNs = RP_LateNs(history, plan.byteNs, plan.intervalNs);
        }
    }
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
    plan.dueNs = dueAtPace(plan, history);
    plan.behind = !afterArrival && wasDue && plan.got < plan.wanted;
}

void RP_Waited(ReadPlan &plan, bool readable) { plan.phase = readable ? RP_WOKEN_BY_BYTES : RP_WOKEN; }

void RP_Slept(ReadPlan &plan) { plan.phase = RP_WOKEN; }
