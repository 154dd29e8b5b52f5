#include "platform/posix/read_plan.h"

#include <algorithm>

namespace {

constexpr uint32_t MAXDWORD_MS = 0xFFFFFFFFu;
// The longest a device is taken to hold a byte it has received: a receive
// FIFO's time-out, and more than a USB adapter's packet of a few ms.
constexpr int64_t RP_LAG_MAX_BYTES = 4;
// A handover this large or larger is the device's way: one or two at once
// come from a wake-up late for a line that hands them over singly.
constexpr uint32_t RP_BURST_MIN = 3;
// What a device may hold beyond what has crossed the line since the purge:
// a receive FIFO, and a byte in flight.
constexpr uint64_t RP_HELD_BYTES = 16;

int64_t later(int64_t at, int64_t ns)
{
    return at == RP_NEVER || ns > RP_NEVER - at ? RP_NEVER : at + ns;
}

// A budget of 0 ms is no budget at all.
int64_t deadlineAfter(int64_t start, uint64_t milliseconds)
{
    if (milliseconds == 0 || milliseconds > static_cast<uint64_t>(RP_NEVER / RP_NS_PER_MS)) {
        return RP_NEVER;
    }
    return later(start, static_cast<int64_t>(milliseconds) * RP_NS_PER_MS);
}

// When the read ends unless a byte comes first.
int64_t endOf(const ReadPlan &plan)
{
    if (plan.got > 0 && plan.intervalNs > 0) {
        return std::min(plan.totalEndNs, later(plan.seenNs, plan.intervalNs));
    }
    return plan.totalEndNs;
}

int64_t restNs(const ReadPlan &plan) { return static_cast<int64_t>(plan.wanted - plan.got) * plan.byteNs; }

bool pastDue(const ReadPlan &plan, int64_t now)
{
    return plan.byteNs > 0 && plan.dueNs != RP_NEVER && now >= later(plan.dueNs, plan.lateNs);
}

}  // namespace


void RP_Forget(LineHistory &history, int64_t now)
{
    history.lastDeliveryNs = RP_NEVER;
    history.lagNs = 0;
    history.sinceNs = now;
    history.delivered = 0;
}

int64_t RP_LateNs(const LineHistory &history, int64_t byteNs, int64_t intervalNs)
{
    // One at a time, a byte is there as soon as it has crossed the line.
    const int64_t burst =
        history.handover >= RP_BURST_MIN ? static_cast<int64_t>(history.handover) * byteNs : 0;
    const int64_t most = intervalNs > 0 ? std::min(RP_LATE_MAX_NS, intervalNs / 10) : RP_LATE_MAX_NS;
    return std::min(std::max(burst, history.lagNs), most);
}

ReadPlan RP_Begin(const PlatformTimeouts &timeouts, int64_t byteNs, uint32_t wanted,
                  uint32_t taken, const LineHistory &history, int64_t now)
{
    ReadPlan plan{};
    plan.wanted = wanted;
    plan.got = std::min(taken, wanted);
    const uint64_t totalMs = static_cast<uint64_t>(timeouts.readTotalTimeoutMultiplier) * wanted +
                             timeouts.readTotalTimeoutConstant;
    plan.totalEndNs = deadlineAfter(now, totalMs);
    plan.intervalNs = static_cast<int64_t>(timeouts.readIntervalTimeout) * RP_NS_PER_MS;
    plan.byteNs = byteNs > 0 && !history.fasterThanLine ? byteNs : 0;
    plan.lateNs = RP_LateNs(history, plan.byteNs, plan.intervalNs);
    plan.atOnce = timeouts.readIntervalTimeout == MAXDWORD_MS &&
                  timeouts.readTotalTimeoutMultiplier == 0 && timeouts.readTotalTimeoutConstant == 0;
    // Bytes in hand count as come when the read began.
    plan.seenNs = now;
    plan.lookNs = now;
    plan.dueNs = RP_NEVER;
    // A line that was handing bytes over as the read began goes on at its
    // pace: what is wanted can all have come one byte time apiece after the
    // last it handed over.
    if (plan.byteNs > 0 && history.lastDeliveryNs != RP_NEVER && history.lastDeliveryNs <= now &&
        now - history.lastDeliveryNs <= 2 * plan.byteNs) {
        plan.dueNs = later(history.lastDeliveryNs, restNs(plan));
    }
    return plan;
}

ReadStep RP_Next(const ReadPlan &plan, int64_t now)
{
    if (plan.got >= plan.wanted) {
        return {RP_FINISH, 0};
    }
    if (!plan.looked || plan.woke) {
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
    if (plan.byteNs == 0 || plan.dueNs == RP_NEVER || plan.behind) {
        return {RP_WAIT, end};
    }
    int64_t until = std::min(later(plan.dueNs, plan.lateNs), end);
    if (plan.intervalNs > 0) {
        until = std::min(until, later(plan.lookNs, plan.intervalNs));
    }
    if (until <= now) {
        return {RP_READ, 0};
    }
    return {RP_SLEEP, until};
}

namespace {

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

void RP_Took(ReadPlan &plan, LineHistory &history, uint32_t taken, uint32_t delivered, int64_t now)
{
    history.delivered += delivered;
    if (fasterThanLine(history, plan.byteNs, now)) {
        history.fasterThanLine = true;
        plan.byteNs = 0;
    }
    const bool afterArrival = plan.woke && plan.readable;
    plan.looked = true;
    plan.woke = false;
    plan.readable = false;
    plan.lookNs = now;
    if (delivered > 0) {
        history.lastDeliveryNs = now;
        if (afterArrival) {
            history.handover = delivered;
            // Met after a sleep until it was due had missed it: that late
            // the device hands bytes over. Longer is a pause of the peer's,
            // not a way of the device's.
            const int64_t lag = plan.behind && plan.dueNs != RP_NEVER ? now - plan.dueNs : 0;
            if (lag > history.lagNs && lag <= RP_LAG_MAX_BYTES * plan.byteNs) {
                history.lagNs = lag;
            }
            plan.lateNs = RP_LateNs(history, plan.byteNs, plan.intervalNs);
        }
    }
    const bool wasDue = pastDue(plan, now);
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
    const int64_t due = later(now, restNs(plan));
    if (afterArrival) {
        // Met as they came: the pace counts from here.
        plan.dueNs = due;
        plan.behind = false;
    } else {
        plan.dueNs = std::min(plan.dueNs, due);
        plan.behind = wasDue && plan.got < plan.wanted;
    }
}

void RP_Waited(ReadPlan &plan, bool readable)
{
    plan.woke = true;
    plan.readable = readable;
}

void RP_Slept(ReadPlan &plan)
{
    plan.woke = true;
    plan.readable = false;
}
