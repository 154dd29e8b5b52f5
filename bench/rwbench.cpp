// SPDX-License-Identifier: BSD-3-Clause
// rwbench: the driver library over a pseudo-terminal against the emulated
// reader, measured against the physical limit of the line.
//
//   rwbench [--quick] [--only TEXT] [--reps N] [--turnaround MS] [--tsv FILE]
//
// For every workload (workloads.h), run:
//   paced, at 9600 bit/s and 11 bits a byte: the elapsed time of each APDU
//     (or session) against its floor, the time that the bytes which crossed
//     the line (both ways, counted from the emulator's trace) need on it,
//     plus the configured turnaround before every reply block, plus the
//     200 ms that opening waits (sessions only); and host CPU per block;
//   unpaced: host CPU per block and system calls per block;
//   paced again for each way a real line hands its bytes over (receive-FIFO
//     bursts, USB packets; rw-emulator --burst, --packet-ms): the ratio to
//     the floor, which then also holds what the bursts or packets add to the
//     end of each reply, CPU and wake-ups per block.
// A block is one transfer: a block sent to the reader and its answer. Host
// CPU is user + system time of the calling thread (getrusage), so that the
// emulator's own thread does not count.
//
// The host turnaround is the time from the end of the read that took a
// reply to the write of the next block, averaged over an APDU: the library's
// own share of the time between two blocks (wake-up latencies not included).
//
// Then the same paced workload on 1, 2 and 4 ports at once, one thread and
// one emulated reader each: the throughput of them all against one port's,
// and every port's ratio to its own floor.
//
// Prints a table in Markdown and, but for --quick, what one wake of the
// calling thread costs the machine, the floor under the paced CPU figures;
// --tsv also writes the paced figures for the plot. --quick runs a short set
// once each and fails when an exchange fails, when a run beats its floor (the
// measurement itself would be wrong), or when the paced read loop wakes for
// every byte again, one at a time or in bursts.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulator/pty_emulator.h"
#include "rwdriver.h"
#include "syscount.h"
#include "workloads.h"

namespace {

using bench::Bytes;
using bench::Kind;
using bench::Workload;

constexpr uint32_t kPort = 1;
constexpr uint32_t kPortsMost = 4;
constexpr double kByteMs = 11.0 * 1000.0 / 9600.0;
constexpr double kOpenWaitMs = 200.0;
// The quick run's bound on system calls per paced block, checked where
// 256-byte replies come in: a loop that wakes for every byte needs two a
// byte, about 400 for such a block (and a sleeping one about 15).
constexpr double kQuickMaxPacedCalls = 60.0;
// And on wake-ups of the calling thread per such block, in every pattern: a
// few on a quiet machine, room for a loaded one; one a byte would be 256.
constexpr double kQuickMaxPacedWaits = 12.0;

// How the emulated line hands its paced bytes over.
struct Pattern {
    const char *name;
    uint32_t burstBytes;
    int64_t packetMs;
};
constexpr Pattern kOneAtATime{"one at a time", 0, 0};
constexpr Pattern kPatterns[] = {
    {"FIFO 4", 4, 0},
    {"FIFO 14", 14, 0},
    {"USB 4 ms", 0, 4},
    {"USB 16 ms", 0, 16},
};

struct WireCount {
    uint64_t hostBytes = 0;
    uint64_t readerBytes = 0;
    uint64_t hostBlocks = 0;
    uint64_t readerBlocks = 0;
    uint64_t getResponses = 0;
};

WireCount operator-(const WireCount &a, const WireCount &b)
{
    return {a.hostBytes - b.hostBytes, a.readerBytes - b.readerBytes, a.hostBlocks - b.hostBlocks,
            a.readerBlocks - b.readerBlocks, a.getResponses - b.getResponses};
}

// Counted on the emulator's thread, read on the caller's.
struct Wire {
    std::atomic<uint64_t> hostBytes{0};
    std::atomic<uint64_t> readerBytes{0};
    std::atomic<uint64_t> hostBlocks{0};
    std::atomic<uint64_t> readerBlocks{0};
    std::atomic<uint64_t> getResponses{0};

    void add(const emu::TraceEntry &e)
    {
        if (e.direction == emu::Direction::HostToReader) {
            hostBytes += e.bytes.size();
            ++hostBlocks;
            // INF D0 23 CLA C0: a GET RESPONSE inside the T=0 transfer command.
            if (e.bytes.size() > 7 && e.bytes[3] == 0xD0 && e.bytes[4] == 0x23 && e.bytes[6] == 0xC0) {
                ++getResponses;
            }
        } else {
            readerBytes += e.bytes.size();
            ++readerBlocks;
        }
    }

    WireCount now() const
    {
        return {hostBytes.load(), readerBytes.load(), hostBlocks.load(), readerBlocks.load(), getResponses.load()};
    }
};

struct Sample {
    double elapsedMs = 0;
    double cpuUs = 0;
    long waits = 0;
    unsigned long calls = 0;
    double turnaroundUs = -1;  // host's mean turnaround, -1 when no block followed a reply
    WireCount wire;
    double handoverMs = 0;  // what bursts or packets added to the replies
    double floorMs = 0;
    // Sessions: the CPU that opening (with its wait) and closing took, and
    // the blocks they sent.
    double openCloseUs = 0;
    uint64_t openCloseBlocks = 0;
};

struct ThreadUsage {
    double cpuUs;
    long waits;  // voluntary context switches: each time the thread slept
};

ThreadUsage threadUsage()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec),
            usage.ru_nvcsw};
}

// The emulated reader on a pseudo-terminal, bound to the port.
class Reader {
public:
    Reader(const emu::Config &config, bool paced, int64_t turnaroundMs, const Pattern &pattern = kOneAtATime,
           uint32_t port = kPort)
    {
        emu::Config c = config;
        c.pace = paced;
        c.turnaroundMs = turnaroundMs;
        emu::PtyOptions options;
        options.onTrace = [this](const emu::TraceEntry &e) { wire_.add(e); };
        options.burstBytes = pattern.burstBytes;
        options.packetMs = pattern.packetMs;
        emulator_ = std::make_unique<emu::PtyEmulator>(c, options);
        emulator_->start();
        // The library finds the device of COMn here.
        setenv(("RW_COM" + std::to_string(port)).c_str(), emulator_->slavePath().c_str(), 1);
    }
    ~Reader() { emulator_->stop(); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    WireCount wire() const { return wire_.now(); }
    // What the way of handing bytes over has added to the replies so far.
    double handoverMs() const { return static_cast<double>(emulator_->handoverDelayNs()) / 1e6; }

private:
    Wire wire_;
    std::unique_ptr<emu::PtyEmulator> emulator_;
};

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

void expectOk(const char *call, uint32_t result)
{
    if (result != RW_OK) {
        char text[80];
        std::snprintf(text, sizeof text, "%s returned 0x%04X", call, result);
        fail(text);
    }
}

Bytes transmit(const Bytes &apdu, uint32_t port = kPort)
{
    thread_local uint8_t reply[8192];
    uint32_t length = 0;
    expectOk("RW_Transmit",
             RW_Transmit(port, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, reply));
    return Bytes(reply, reply + length);
}

Sample measure(const Reader &reader, const std::function<void()> &run)
{
    Sample s;
    const WireCount wire0 = reader.wire();
    const double handover0 = reader.handoverMs();
    const ThreadUsage usage0 = threadUsage();
    const auto t0 = std::chrono::steady_clock::now();
    syscount_start();
    run();
    s.calls = syscount_stop();
    unsigned long turnarounds = 0;
    long long turnaroundNs = 0;
    syscount_turnarounds(&turnarounds, &turnaroundNs);
    if (turnarounds > 0) {
        s.turnaroundUs = static_cast<double>(turnaroundNs) / 1000.0 / static_cast<double>(turnarounds);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const ThreadUsage usage1 = threadUsage();
    s.cpuUs = usage1.cpuUs - usage0.cpuUs;
    s.waits = usage1.waits - usage0.waits;
    s.elapsedMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.wire = reader.wire() - wire0;
    s.handoverMs = reader.handoverMs() - handover0;
    return s;
}

// Tells in `s` what opening and closing took of it.
void session(const Reader &reader, Sample *s)
{
    const double beforeOpen = threadUsage().cpuUs;
    const WireCount wireBeforeOpen = reader.wire();
    expectOk("RW_Open", RW_Open(kPort));
    s->openCloseUs = threadUsage().cpuUs - beforeOpen;
    s->openCloseBlocks = (reader.wire() - wireBeforeOpen).hostBlocks;
    uint32_t sense = 0;
    uint32_t reserved = 0;
    expectOk("RW_Sense", RW_Sense(kPort, 1, &sense, &reserved));
    expectOk("RW_Activate", RW_Activate(kPort, 1, 1, 0x10, 0));
    for (const Bytes &apdu : bench::sessionApdus()) {
        if (transmit(apdu).size() < 2) {
            fail("session APDU without status bytes");
        }
    }
    expectOk("RW_Deactivate", RW_Deactivate(kPort, 1, 1));
    const double beforeClose = threadUsage().cpuUs;
    const WireCount wireBeforeClose = reader.wire();
    expectOk("RW_Close", RW_Close(kPort));
    s->openCloseUs += threadUsage().cpuUs - beforeClose;
    s->openCloseBlocks += (reader.wire() - wireBeforeClose).hostBlocks;
}

void checkReply(const Workload &w, const Bytes &reply, const WireCount &wire)
{
    if (reply.size() != w.replyBytes || reply.size() < 2 ||
        (reply[reply.size() - 2] << 8 | reply.back()) != w.sw) {
        fail(w.group + " " + w.label + ": unexpected reply of " + std::to_string(reply.size()) + " bytes");
    }
    if (wire.getResponses != static_cast<uint64_t>(w.getResponses)) {
        fail(w.group + " " + w.label + ": " + std::to_string(wire.getResponses) + " GET RESPONSE on the line");
    }
}

// The line's floor: the bytes that crossed it, the turnarounds, and what the
// way of handing them over added to the end of each reply.
double floorOf(const Sample &s, int64_t turnaroundMs)
{
    return static_cast<double>(s.wire.hostBytes + s.wire.readerBytes) * kByteMs +
           static_cast<double>(turnaroundMs) * static_cast<double>(s.wire.readerBlocks) + s.handoverMs;
}

std::vector<Sample> run(const Workload &w, bool paced, int64_t turnaroundMs, int repetitions,
                        const Pattern &pattern = kOneAtATime)
{
    std::vector<Sample> samples;
    if (w.kind == Kind::Session) {
        // As rwtool does it: a reader of its own for every session.
        for (int i = 0; i < repetitions; ++i) {
            Reader reader(w.config, paced, turnaroundMs, pattern);
            Sample parts;
            Sample s = measure(reader, [&] { session(reader, &parts); });
            s.openCloseUs = parts.openCloseUs;
            s.openCloseBlocks = parts.openCloseBlocks;
            s.floorMs = kOpenWaitMs + floorOf(s, turnaroundMs);
            samples.push_back(s);
        }
        return samples;
    }
    Reader reader(w.config, paced, turnaroundMs, pattern);
    expectOk("RW_Open", RW_Open(kPort));
    expectOk("RW_Activate", RW_Activate(kPort, 1, 1, 0x10, 0));
    for (const Bytes &apdu : w.setup) {
        transmit(apdu);
    }
    for (int i = 0; i < repetitions; ++i) {
        Bytes reply;
        Sample s = measure(reader, [&] { reply = transmit(w.apdu); });
        checkReply(w, reply, s.wire);
        s.floorMs = floorOf(s, turnaroundMs);
        samples.push_back(s);
    }
    expectOk("RW_Deactivate", RW_Deactivate(kPort, 1, 1));
    expectOk("RW_Close", RW_Close(kPort));
    return samples;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
std::vector<double> each(const std::vector<Sample> &samples, F f)
{
    std::vector<double> v;
    for (const Sample &s : samples) {
        v.push_back(f(s));
    }
    return v;
}

// A paced run in one of the patterns.
struct PatternFigures {
    bool measured = false;
    double ratio = 0, ratioMin = 0, cpu = 0, calls = 0, waits = 0;
};

struct Row {
    const Workload *w;
    std::vector<PatternFigures> patterns;  // one for each of kPatterns
    double blocks, wireBytes, floorMs, elapsedMs, ratio, ratioMin, ratioMax;
    double pacedCpu, pacedCalls, pacedWaits, pacedTurnaround, unpacedCpu, unpacedCalls, unpacedMs;
    double unpacedOpenCloseUs, openCloseBlocks, unpacedCpuBetween;  // sessions
};

Row summarise(const Workload &w, const std::vector<Sample> &paced, const std::vector<Sample> &unpaced)
{
    const auto blocks = [](const Sample &s) { return static_cast<double>(std::max<uint64_t>(1, s.wire.hostBlocks)); };
    Row r{};
    r.w = &w;
    r.blocks = median(each(paced, blocks));
    r.wireBytes = median(each(paced, [](const Sample &s) { return static_cast<double>(s.wire.hostBytes + s.wire.readerBytes); }));
    r.floorMs = median(each(paced, [](const Sample &s) { return s.floorMs; }));
    r.elapsedMs = median(each(paced, [](const Sample &s) { return s.elapsedMs; }));
    const std::vector<double> ratios = each(paced, [](const Sample &s) { return s.elapsedMs / s.floorMs; });
    r.ratio = median(ratios);
    r.ratioMin = *std::min_element(ratios.begin(), ratios.end());
    r.ratioMax = *std::max_element(ratios.begin(), ratios.end());
    r.pacedCpu = median(each(paced, [&](const Sample &s) { return s.cpuUs / blocks(s); }));
    r.pacedCalls = median(each(paced, [&](const Sample &s) { return static_cast<double>(s.calls) / blocks(s); }));
    r.pacedWaits = median(each(paced, [&](const Sample &s) { return static_cast<double>(s.waits) / blocks(s); }));
    std::vector<double> turnarounds;
    for (const Sample &s : paced) {
        if (s.turnaroundUs >= 0) {
            turnarounds.push_back(s.turnaroundUs);
        }
    }
    r.pacedTurnaround = turnarounds.empty() ? -1 : median(turnarounds);
    r.unpacedCpu = median(each(unpaced, [&](const Sample &s) { return s.cpuUs / blocks(s); }));
    r.unpacedCalls = median(each(unpaced, [&](const Sample &s) { return static_cast<double>(s.calls) / blocks(s); }));
    r.unpacedMs = median(each(unpaced, [](const Sample &s) { return s.elapsedMs; }));
    r.unpacedOpenCloseUs = median(each(unpaced, [](const Sample &s) { return s.openCloseUs; }));
    r.openCloseBlocks =
        median(each(unpaced, [](const Sample &s) { return static_cast<double>(s.openCloseBlocks); }));
    r.unpacedCpuBetween = median(each(unpaced, [](const Sample &s) {
        const uint64_t between = s.wire.hostBlocks - std::min(s.wire.hostBlocks, s.openCloseBlocks);
        return (s.cpuUs - s.openCloseUs) / static_cast<double>(std::max<uint64_t>(1, between));
    }));
    return r;
}

PatternFigures summarisePattern(const std::vector<Sample> &samples)
{
    const auto blocks = [](const Sample &s) { return static_cast<double>(std::max<uint64_t>(1, s.wire.hostBlocks)); };
    PatternFigures f;
    f.measured = !samples.empty();
    if (!f.measured) {
        return f;
    }
    const std::vector<double> ratios = each(samples, [](const Sample &s) { return s.elapsedMs / s.floorMs; });
    f.ratio = median(ratios);
    f.ratioMin = *std::min_element(ratios.begin(), ratios.end());
    f.cpu = median(each(samples, [&](const Sample &s) { return s.cpuUs / blocks(s); }));
    f.calls = median(each(samples, [&](const Sample &s) { return static_cast<double>(s.calls) / blocks(s); }));
    f.waits = median(each(samples, [&](const Sample &s) { return static_cast<double>(s.waits) / blocks(s); }));
    return f;
}

void printTable(const std::vector<Row> &rows, int64_t turnaroundMs)
{
    std::printf("Paced: 9600 bit/s, 11 bits a byte, turnaround %lld ms. Medians; ratio = elapsed / floor.\n\n",
                static_cast<long long>(turnaroundMs));
    std::printf("| workload | APDU bytes | blocks | bytes on the line | floor ms | elapsed ms | ratio (max) "
                "| CPU us/block paced | CPU us/block unpaced | syscalls/block paced | syscalls/block unpaced "
                "| wake-ups/block paced | host turnaround us paced |");
    for (const Pattern &p : kPatterns) {
        std::printf(" %s: ratio, CPU us/block, wake-ups/block |", p.name);
    }
    std::printf("\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
    for (size_t i = 0; i < std::size(kPatterns); ++i) {
        std::printf("---:|");
    }
    std::printf("\n");
    for (const Row &r : rows) {
        // Sized APDUs by their length; the others by name.
        const bool sized = r.w->kind == Kind::Apdu && r.w->setup.empty();
        const std::string group = sized ? r.w->group : r.w->group + ", " + r.w->label;
        const std::string bytes = r.w->kind == Kind::Session ? "" : std::to_string(r.w->apduBytes);
        char turnaround[16] = "";
        if (r.pacedTurnaround >= 0) {
            std::snprintf(turnaround, sizeof turnaround, "%.1f", r.pacedTurnaround);
        }
        std::printf("| %s | %s | %.0f | %.0f | %.1f | %.1f | %.4f (%.4f) | %.1f | %.1f | %.1f | %.1f | %.1f | %s |",
                    group.c_str(), bytes.c_str(),
                    r.blocks, r.wireBytes, r.floorMs, r.elapsedMs, r.ratio, r.ratioMax, r.pacedCpu,
                    r.unpacedCpu, r.pacedCalls, r.unpacedCalls, r.pacedWaits, turnaround);
        for (const PatternFigures &f : r.patterns) {
            if (f.measured) {
                std::printf(" %.4f, %.1f, %.1f |", f.ratio, f.cpu, f.waits);
            } else {
                std::printf("  |");
            }
        }
        std::printf("\n");
    }
    std::printf("\nThe patterns: the emulated line hands its paced bytes over in receive-FIFO bursts of 4 "
                "or 14 (the rest four byte times after the last), or in USB packets every 4 or 16 ms; their "
                "floors hold what that adds to the end of each reply. Sizes above 2048 bytes are left out "
                "there.\n");
    for (const Row &r : rows) {
        if (r.w->kind == Kind::Session) {
            std::printf("\nSession, %s, unpaced: opening (with its %.0f ms wait) and closing take %.1f us "
                        "of CPU for %.0f blocks; the blocks between them %.1f us each.\n",
                        r.w->label.c_str(), kOpenWaitMs, r.unpacedOpenCloseUs, r.openCloseBlocks,
                        r.unpacedCpuBetween);
        }
    }
}

// What one wake of the calling thread costs this machine, in CPU of that
// thread, after a short and a longer gap: a paced block cannot cost less
// than its sleeps times this. The waker of a poll() is another thread, as
// the emulator is. Medians of a few dozen.
struct WakeCost {
    int gapMs;
    double sleepUs;
    double pollUs;
};

double sleepCost(std::chrono::milliseconds gap, int times)
{
    std::vector<double> costs;
    for (int i = 0; i < times; ++i) {
        const double before = threadUsage().cpuUs;
        std::this_thread::sleep_for(gap);
        costs.push_back(threadUsage().cpuUs - before);
    }
    return median(costs);
}

double pollCost(std::chrono::milliseconds gap, int times)
{
    int fds[2];
    if (pipe(fds) != 0) {
        fail("no pipe");
    }
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        const uint8_t byte = 0;
        while (!stop.load()) {
            std::this_thread::sleep_for(gap);
            if (write(fds[1], &byte, 1) != 1) {
                return;
            }
        }
    });
    std::vector<double> costs;
    for (int i = 0; i < times; ++i) {
        const double before = threadUsage().cpuUs;
        pollfd entry{fds[0], POLLIN, 0};
        uint8_t byte = 0;
        if (poll(&entry, 1, 1000) != 1 || read(fds[0], &byte, 1) != 1) {
            break;
        }
        costs.push_back(threadUsage().cpuUs - before);
    }
    stop.store(true);
    waker.join();
    close(fds[0]);
    close(fds[1]);
    return costs.empty() ? -1.0 : median(costs);
}

std::vector<WakeCost> wakeCosts()
{
    constexpr int kTimes = 40;
    std::vector<WakeCost> costs;
    for (int gapMs : {2, 20}) {
        const std::chrono::milliseconds gap(gapMs);
        costs.push_back({gapMs, sleepCost(gap, kTimes), pollCost(gap, kTimes)});
    }
    return costs;
}

void printWakeCosts(const std::vector<WakeCost> &costs)
{
    std::printf("\nOne wake of the calling thread on this machine, CPU of that thread (median):");
    for (const WakeCost &c : costs) {
        std::printf(" after %d ms, a sleep %.1f us and a poll() woken by another thread %.1f us;",
                    c.gapMs, c.sleepUs, c.pollUs);
    }
    std::printf(" a paced block sleeps a few times.\n");
}

void writeTsv(const char *path, const std::vector<Row> &rows)
{
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        fail(std::string("cannot write ") + path);
    }
    std::fprintf(f, "# group\tapdu_bytes\tfloor_ms\telapsed_ms\tratio\n");
    for (const Row &r : rows) {
        if (r.w->kind == Kind::Apdu && r.w->setup.empty()) {
            std::fprintf(f, "%s\t%zu\t%.3f\t%.3f\t%.5f\n", r.w->group.c_str(), r.w->apduBytes, r.floorMs,
                         r.elapsedMs, r.ratio);
        }
    }
    std::fclose(f);
}

// The same paced workload on several ports at once, a thread and an
// emulated reader each.
struct ParallelRow {
    uint32_t ports;
    int apdus;
    double wallMs;
    double perSecond;
    double worstRatio;  // the port furthest from its floor
};

ParallelRow runParallel(const Workload &w, uint32_t ports, int reps, int64_t turnaroundMs)
{
    std::vector<std::unique_ptr<Reader>> readers;
    for (uint32_t port = 1; port <= ports; ++port) {
        readers.push_back(std::make_unique<Reader>(w.config, true, turnaroundMs, kOneAtATime, port));
        expectOk("RW_Open", RW_Open(port));
        expectOk("RW_Activate", RW_Activate(port, 1, 1, 0x10, 0));
        for (const Bytes &apdu : w.setup) {
            transmit(apdu, port);
        }
    }
    std::vector<double> ratios(ports);
    std::vector<std::chrono::steady_clock::time_point> begun(ports), ended(ports);
    std::vector<std::string> errors(ports);
    std::barrier start(static_cast<std::ptrdiff_t>(ports));
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < ports; ++i) {
        threads.emplace_back([&, i] {
            const uint32_t port = i + 1;
            start.arrive_and_wait();
            const WireCount wire0 = readers[i]->wire();
            begun[i] = std::chrono::steady_clock::now();
            try {
                for (int n = 0; n < reps; ++n) {
                    transmit(w.apdu, port);
                }
            } catch (const std::exception &e) {
                errors[i] = e.what();
            }
            ended[i] = std::chrono::steady_clock::now();
            Sample s;
            s.wire = readers[i]->wire() - wire0;
            ratios[i] = std::chrono::duration<double, std::milli>(ended[i] - begun[i]).count() / floorOf(s, turnaroundMs);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (uint32_t port = 1; port <= ports; ++port) {
        expectOk("RW_Deactivate", RW_Deactivate(port, 1, 1));
        expectOk("RW_Close", RW_Close(port));
    }
    for (const std::string &e : errors) {
        if (!e.empty()) {
            fail(e);
        }
    }
    ParallelRow r{};
    r.ports = ports;
    r.apdus = static_cast<int>(ports) * reps;
    r.wallMs = std::chrono::duration<double, std::milli>(*std::max_element(ended.begin(), ended.end()) -
                                                         *std::min_element(begun.begin(), begun.end()))
                   .count();
    r.perSecond = r.apdus / (r.wallMs / 1000.0);
    r.worstRatio = *std::max_element(ratios.begin(), ratios.end());
    return r;
}

void printParallel(const Workload &w, int reps, const std::vector<ParallelRow> &rows)
{
    std::printf("\nPorts in parallel: %s, %s-byte APDU, paced (one byte at a time), %d APDUs on every port, "
                "one thread and one emulated reader a port.\n\n",
                w.group.c_str(), w.label.c_str(), reps);
    std::printf("| ports | APDUs | wall ms | APDUs/s | against one port | ratio to floor, worst port |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    for (const ParallelRow &r : rows) {
        std::printf("| %u | %d | %.1f | %.2f | %.2f x | %.4f |\n", r.ports, r.apdus, r.wallMs, r.perSecond,
                    r.perSecond / rows.front().perSecond, r.worstRatio);
    }
}

struct Options {
    bool quick = false;
    int64_t turnaroundMs = 0;
    int reps = 0;  // repetitions of every workload, both ways; 0: each its own
    const char *tsv = nullptr;
    std::string only;  // workloads whose "group label" contains this
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--turnaround" && i + 1 < argc) {
            o.turnaroundMs = std::atoll(argv[++i]);
        } else if (a == "--reps" && i + 1 < argc) {
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (a == "--tsv" && i + 1 < argc) {
            o.tsv = argv[++i];
        } else {
            std::fprintf(stderr, "usage: rwbench [--quick] [--only TEXT] [--reps N] [--turnaround MS] [--tsv FILE]\n");
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    std::vector<Workload> all = bench::workloads(o.quick);
    std::vector<Row> rows;
    int failures = 0;
    try {
        for (const Workload &w : all) {
            if (!o.only.empty() && (w.group + " " + w.label).find(o.only) == std::string::npos) {
                continue;
            }
            const std::vector<Sample> paced = run(w, true, o.turnaroundMs, o.reps > 0 ? o.reps : w.paced);
            const std::vector<Sample> unpaced =
                run(w, false, o.turnaroundMs, o.reps > 0 ? o.reps : w.unpaced);
            rows.push_back(summarise(w, paced, unpaced));
            Row &r = rows.back();
            for (const Pattern &pattern : kPatterns) {
                // The quick run takes one pattern of each kind; the full one
                // leaves out the longest APDUs, which say nothing new.
                const bool take = o.quick ? pattern.burstBytes == 14 || pattern.packetMs == 16
                                          : w.apduBytes <= 2048;
                std::vector<Sample> samples;
                if (take) {
                    samples = run(w, true, o.turnaroundMs, o.reps > 0 ? o.reps : std::min(w.paced, 3), pattern);
                }
                r.patterns.push_back(summarisePattern(samples));
            }
            std::fprintf(stderr, "%-14s %-30s ratio %.4f  paced %.1f us/block  unpaced %.1f us/block\n",
                         w.group.c_str(), w.label.c_str(), r.ratio, r.pacedCpu, r.unpacedCpu);
            if (o.quick) {
                if (r.ratioMin < 0.999) {
                    std::fprintf(stderr, "  FAILED: faster than the line can carry the bytes\n");
                    ++failures;
                }
                if (w.replyBytes > 256 && r.pacedCalls > kQuickMaxPacedCalls) {
                    std::fprintf(stderr, "  FAILED: %.1f system calls a paced block\n", r.pacedCalls);
                    ++failures;
                }
                for (size_t i = 0; i < r.patterns.size(); ++i) {
                    const PatternFigures &f = r.patterns[i];
                    if (!f.measured) {
                        continue;
                    }
                    if (f.ratioMin < 0.999) {
                        std::fprintf(stderr, "  FAILED: %s faster than the line can carry the bytes\n", kPatterns[i].name);
                        ++failures;
                    }
                    if (w.replyBytes > 256 && (f.calls > kQuickMaxPacedCalls || f.waits > kQuickMaxPacedWaits)) {
                        std::fprintf(stderr, "  FAILED: %s: %.1f system calls and %.1f wake-ups a paced block\n",
                                     kPatterns[i].name, f.calls, f.waits);
                        ++failures;
                    }
                }
                if (w.replyBytes > 256 && r.pacedWaits > kQuickMaxPacedWaits) {
                    std::fprintf(stderr, "  FAILED: %.1f wake-ups a paced block\n", r.pacedWaits);
                    ++failures;
                }
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rwbench: %s\n", e.what());
        return 1;
    }
    // The ports in parallel, unless only some workloads were asked for.
    std::vector<ParallelRow> parallel;
    const Workload *parallelWorkload = nullptr;
    const int parallelReps = o.quick ? 2 : 10;
    if (o.only.empty()) {
        for (const Workload &w : all) {
            if (w.kind == Kind::Apdu && w.setup.empty() && w.group == "T=1 IFSC 254" && w.apduBytes == 261) {
                parallelWorkload = &w;
            }
        }
    }
    if (parallelWorkload != nullptr) {
        try {
            for (uint32_t ports = 1; ports <= (o.quick ? 2u : kPortsMost); ports *= 2) {
                parallel.push_back(runParallel(*parallelWorkload, ports, parallelReps, o.turnaroundMs));
                const ParallelRow &r = parallel.back();
                std::fprintf(stderr, "%u port(s) at once: %.2f APDUs/s, worst ratio %.4f\n", r.ports, r.perSecond,
                             r.worstRatio);
                if (o.quick && r.worstRatio < 0.999) {
                    std::fprintf(stderr, "  FAILED: faster than the line can carry the bytes\n");
                    ++failures;
                }
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "rwbench: %s\n", e.what());
            return 1;
        }
    }
    printTable(rows, o.turnaroundMs);
    if (parallelWorkload != nullptr) {
        printParallel(*parallelWorkload, parallelReps, parallel);
    }
    if (!o.quick) {
        printWakeCosts(wakeCosts());
    }
    if (o.tsv != nullptr) {
        writeTsv(o.tsv, rows);
    }
    if (failures > 0) {
        std::printf("\n%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
