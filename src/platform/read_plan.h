// SPDX-License-Identifier: BSD-3-Clause
// How a read waits for its bytes, as a plan: from what the read has been told
// (bytes wanted, the time-outs, the line's byte time) and what it has seen so
// far (bytes, and when looks found them), the plan says what to do next: look
// at what is there, wait until the line is readable, sleep, or finish. The
// backend only carries out what the plan says; the plan touches no clock and
// no device, so that it runs in virtual time in the tests. It is the one
// copy of these rules: the POSIX backend and the tests' simulated line both
// read through it.
//
// The semantics are those of the serial layer's reads: a read ends when all
// its bytes have come, when its total time-out has passed since it began, or
// once more than the interval time-out has passed after a byte without the
// next one. It never ends sooner. A byte found by a look counts as having come
// when that look found it (it came no later), so the interval is never cut
// short; it may be counted from later than the byte came, by at most the
// sleep before that look.
//
// Sleeping instead of waking for every arrival: once bytes come, the plan
// sleeps until the rest can have come at the line's pace (one byte time each,
// counted from the earliest the first byte since the purge can be taken to
// have come, so that a frame's body read behind its prologue keeps the pace
// its first byte set), and looks again. A look that finds the line behind
// that pace makes the plan wait for the next arrival instead, and sleep again
// from there; so does one byte still to come, for which a wait costs no more
// than a sleep and ends the read as it comes. A sleep until bytes are due is
// asked for the system's timer slack sooner; deadlines are slept to as they
// are. Two bounds keep the sleeps honest:
//
// - No sleep runs longer than the interval time-out, so that a pause longer
//   than the interval falls across a look and is not slept through whole.
//   Where the sleep before the look that found the last byte of a stretch
//   was long, a read that then ends by its interval ends late by at most that
//   sleep (at most the interval), and a pause up to that much over the
//   interval may be read through. On a line that keeps its pace, a look
//   finds its bytes within a byte time of their coming, and the read ends
//   that near exact.
// - A sleep until the rest can have come runs past that moment by at most
//   RP_LateNs: nothing for a device that hands bytes over one at a time as
//   they cross; four byte times for one that hands them over in bursts of
//   eight or more (a receive FIFO, which hands over its last bytes that
//   long after they came); or the lag (up to a byte time) it has shown
//   since the purge, whichever is more, but never more than 10 ms or a
//   tenth of the interval. Bytes later than that are met by a wait. A read
//   that completes therefore ends at most that late, as long as the bytes
//   came no faster than the line carries them.
//
// A device that hands over more bytes since its input was purged than the
// line can have carried in that time (a pseudo-terminal, which has no line)
// keeps no pace to sleep by: the plan then waits for every arrival on it.
//
// The total time-out ends a read with a last look at its deadline.
#pragma once

#include <cstdint>

#include "platform/platform.h"

inline constexpr int64_t RP_NEVER = INT64_MAX;
inline constexpr int64_t RP_NS_PER_MS = 1000000;
// The most a sleep runs past the moment the bytes can have come.
inline constexpr int64_t RP_LATE_MAX_NS = 10 * RP_NS_PER_MS;

enum ReadAction : uint8_t {
    RP_READ,    // take what is there
    RP_WAIT,    // until the line is readable, or until `until`
    RP_SLEEP,   // until `until`
    RP_FINISH,  // the read is over: it returns what it has
};

struct ReadStep {
    ReadAction action;
    int64_t until;  // RP_WAIT and RP_SLEEP; RP_NEVER: no limit
};

// ---- What the plan learns of a device -------------------------------------
// How a device hands bytes over, as its reads have shown it. These are facts
// about the device, kept with its handle from one read to the next; they
// change only through the functions below, and no read decides anything by
// changing them.
struct DeviceFacts {
    uint32_t handover;    // bytes found by the last look that a wait woke for
    int64_t lagNs;        // how late a byte came that a sleep until it was due missed, in this frame
    bool fasterThanLine;  // it handed over more than the line can have carried
};

// A look that a wait woke for found `delivered` bytes, `lagNs` after they were
// due at the line's pace (0: none were due yet).
void RP_LearnHandover(DeviceFacts &facts, uint32_t delivered, int64_t lagNs, int64_t byteNs);
// The device handed over more than its line can have carried: it keeps no pace.
void RP_LearnFasterThanLine(DeviceFacts &facts);
// A purge ends the frame the lag was learned from; the way the device hands
// bytes over, and its speed, stay.
void RP_ForgetFrame(DeviceFacts &facts);

// How far past the moment the bytes can have come a sleep may run, for a
// device with those facts.
int64_t RP_LateNs(const DeviceFacts &facts, int64_t byteNs, int64_t intervalNs);

// ---- What has come since the purge ----------------------------------------
// The device's input counted from its last purge: what the line's pace is
// measured against.
struct InputCount {
    int64_t sinceNs;     // bytes counted from here (the purge); RP_NEVER: not counted
    uint64_t delivered;  // bytes handed over since then
    // When the first byte since the purge came at the latest, were the line
    // to have kept its pace ever since: byte n is due one byte time n - 1
    // later. RP_NEVER: no byte yet.
    int64_t paceOriginNs;
};

// What a read needs from one read to the next.
struct LineHistory {
    DeviceFacts device;
    InputCount input;
};

inline constexpr LineHistory RP_NO_HISTORY = {{0, 0, false}, {RP_NEVER, 0, RP_NEVER}};

// The device's input was discarded at `now`: nothing is on its way.
void RP_Forget(LineHistory &history, int64_t now);

// Where a read stands between its steps, and what moves it on:
//
//   phase               after a look   a wait the line ends   a wait timed out, a sleep
//   RP_BEGUN            RP_LOOKED
//   RP_LOOKED           RP_LOOKED      RP_WOKEN_BY_BYTES      RP_WOKEN
//   RP_WOKEN_BY_BYTES   RP_LOOKED
//   RP_WOKEN            RP_LOOKED
//
// In every phase but RP_LOOKED the next step is a look. In RP_LOOKED the plan
// decides from what it has seen (RP_Next): finish, wait, sleep, or look once
// more at a deadline. A look in RP_WOKEN_BY_BYTES meets the bytes as they
// come, so what it finds tells how the device hands them over (DeviceFacts).
enum ReadPhase : uint8_t {
    RP_BEGUN,           // nothing looked at yet
    RP_LOOKED,          // the device has just been read
    RP_WOKEN_BY_BYTES,  // a wait ended as the line became readable
    RP_WOKEN,           // a wait timed out, or a sleep ended
};

// What one read decides from, and what it has seen: nothing of it outlives
// the read. What it learns of the device goes into the LineHistory.
struct ReadPlan {
    // Told when the read begins.
    uint32_t wanted;
    int64_t totalEndNs;  // RP_NEVER: no total budget
    int64_t intervalNs;  // 0: no interval budget
    int64_t byteNs;      // one byte on the line; 0: unknown, so every arrival is waited for
    int64_t lateNs;      // how far past dueNs a sleep may run
    int64_t slackNs;     // how late the system may end a sleep: asked for so much sooner
    bool atOnce;         // return at once with what is there
    // Seen so far.
    uint32_t got;
    ReadPhase phase;
    bool behind;     // a look found bytes missing that were due at the line's pace
    int64_t lookNs;  // the last look
    int64_t seenNs;  // the look that found the latest bytes: they came no later
    int64_t dueNs;   // by when all wanted bytes can have come at the line's pace; RP_NEVER: unknown
};

// A read of `wanted` bytes begins at `now`, `taken` of them already in hand
// (taken in by an earlier read beyond its own length). Time-outs in ms, as
// the serial layer sets them.
ReadPlan RP_Begin(const PlatformTimeouts &timeouts, int64_t byteNs, uint32_t wanted,
                  uint32_t taken, const LineHistory &history, int64_t now);
// The total time-out counts from `from` when that is later than the read's
// beginning: a reply cannot begin before the frame it answers has left, and a
// device that takes a frame faster than its line (a pseudo-terminal, an
// adapter with a deep buffer) returns from the write while it is still going
// out. Nothing is waited for: bytes that come sooner are taken at once.
void RP_CountTotalFrom(ReadPlan &plan, const PlatformTimeouts &timeouts, int64_t from);
// A sleep until the bytes are due is asked for `slackNs` sooner, so that a
// system that ends sleeps that late (a thread's timer slack) still wakes the
// read as they are due. Deadlines are slept to as they are.
void RP_SetSleepSlack(ReadPlan &plan, int64_t slackNs);

// What to do at `now`.
ReadStep RP_Next(const ReadPlan &plan, int64_t now);

// A look at `now` took `taken` bytes for this read, out of `delivered` that the
// device handed over (the rest stay for the next read). What the look shows
// of the device goes into the history first; the plan then decides from it.
void RP_Took(ReadPlan &plan, LineHistory &history, uint32_t taken, uint32_t delivered,
             int64_t now);
// A wait ended, by the line becoming readable or not; a sleep ended.
void RP_Waited(ReadPlan &plan, bool readable);
void RP_Slept(ReadPlan &plan);

// What the backend does to the device for the plan.
enum LineWait : uint8_t { LINE_READABLE, LINE_TIMEOUT, LINE_HANGUP, LINE_FAILED };

// Carries out the plan on a line, which offers:
//   int64_t now();
//   int32_t take(uint8_t *into, uint32_t room, uint32_t *delivered);
//       everything there, up to `room` bytes into `into` and the rest kept
//       for the next read; how many went into `into`, -1 on failure;
//   LineWait wait(int64_t until);   until readable (RP_NEVER: no limit)
//   void sleep(int64_t until);
// Fills bytes[plan.got ..]. False when the device failed, or hung up with
// nothing left to read; plan.got tells what arrived either way.
template <typename Line>
bool RP_Carry(ReadPlan &plan, LineHistory &history, Line &line, uint8_t *bytes)
{
    bool hungUp = false;
    for (;;) {
        const ReadStep step = RP_Next(plan, line.now());
        switch (step.action) {
        case RP_FINISH:
            return true;
        case RP_READ: {
            uint32_t delivered = 0;
            const int32_t taken = line.take(bytes + plan.got, plan.wanted - plan.got, &delivered);
            // A hang-up (a closed pseudo-terminal master, an unplugged adapter)
            // fails the read once what was still readable is taken.
            if (taken < 0 || (hungUp && delivered == 0)) {
                return false;
            }
            hungUp = false;
            RP_Took(plan, history, static_cast<uint32_t>(taken), delivered, line.now());
            break;
        }
        case RP_WAIT: {
            const LineWait waited = line.wait(step.until);
            if (waited == LINE_FAILED) {
                return false;
            }
            hungUp = waited == LINE_HANGUP;
            RP_Waited(plan, waited != LINE_TIMEOUT);
            break;
        }
        case RP_SLEEP:
            line.sleep(step.until);
            RP_Slept(plan);
            break;
        }
    }
}

// What a backend tells a read besides its length.
struct ReadTerms {
    PlatformTimeouts timeouts;
    int64_t byteNs;      // one byte on the line; 0: unknown
    int64_t frameEndNs;  // when the frame written last has crossed the line; 0: none since the last read
    int64_t slackNs;     // how late the system may end the calling thread's sleeps
};

// The whole of a read of `length` bytes, as every backend on the plan runs
// it: what an earlier read took in beyond its length counts as there when the
// read begins, the total time-out of the first read after a write counts from
// the end of the frame on the line, and the plan is carried out on the line.
// The line offers what RP_Carry needs, and
//   uint32_t takeAhead(uint8_t *into, uint32_t room);
//       bytes read ahead, up to `room` into `into`; how many.
// *received tells what arrived; false as RP_Carry.
template <typename Line>
bool RP_Read(const ReadTerms &terms, LineHistory &history, Line &line, uint8_t *bytes, uint32_t length,
             uint32_t *received)
{
    const int64_t start = line.now();
    const uint32_t taken = line.takeAhead(bytes, length);
    ReadPlan plan = RP_Begin(terms.timeouts, terms.byteNs, length, taken, history, start);
    RP_CountTotalFrom(plan, terms.timeouts, terms.frameEndNs);
    RP_SetSleepSlack(plan, terms.slackNs);
    const bool ok = RP_Carry(plan, history, line, bytes);
    *received = plan.got;
    return ok;
}
