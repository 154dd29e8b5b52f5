// SPDX-License-Identifier: BSD-3-Clause
#include "emulator/pty_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "line/frame_cutter.h"
#include "line/pty_link.h"

namespace emu {

namespace {

// Limits the memory of a long run: beyond this many entries the oldest are dropped.
constexpr size_t kTraceKept = 100000;

// Reads errno, so it must be called right after the call that failed.
std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// State shared by the emulator's thread and its callers. The mutex guards the model and the kept
// trace, and the atomics cross threads by themselves. The cutter, the blocks and the outgoing
// queue are used by the emulator's thread alone and need no lock.
struct PtyEmulator::Impl {
    // Members are initialised in the order of their declaration. options has to stay declared
    // before cutter, which reads the gap from it after opts has been moved away.
    Impl(Config config, PtyOptions opts) : options(std::move(opts)), model(std::move(config)), cutter(true, options.gapMs) {}

    PtyOptions options;
    mutable std::mutex mutex;   // model and kept trace
    ReaderModel model;
    std::deque<TraceEntry> kept;

    line::FrameCutter cutter;
    std::vector<decode::TimedFrame> blocks;
    struct Due {
        int64_t atNs;   // when the byte's stop bit has passed
        uint8_t byte;
    };
    // Bytes leave strictly from the front, so none overtakes an earlier one whatever its due time.
    std::deque<Due> outgoing;
    // When the last reply byte crosses the line, before bursts or packets delay its hand-over; the
    // next reply starts no earlier.
    int64_t lastEndNs = 0;
    std::atomic<int64_t> handoverDelayNs{0};

    int master = -1;
    int slave = -1;      // held open so the pty never hangs up between the driver's opens
    // stop() writes to one end to wake the thread, which polls the other end along with the
    // terminal.
    int wake[2] = {-1, -1};
    std::string slavePath;
    bool linked = false;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> active{false};
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

    int64_t nowNs() const
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch).count();
    }

    void open();
    void link();
    void close();
    void run();
    void process(const decode::TimedFrame &frame, int64_t atNs);
    void processBlocks(int64_t atNs)
    {
        for (const decode::TimedFrame &frame : blocks) {
            process(frame, atNs);
        }
        blocks.clear();
    }
    void handOver(size_t first, int64_t byteNs);
    void flushDue(int64_t atNs);
};

void PtyEmulator::Impl::open()
{
    // Close-on-exec throughout: a program the host starts has no part in the line.
    line::Pty pty = line::openPty(true);
    master = pty.master;
    slave = pty.slave;
    slavePath = pty.slavePath;
    // If this fails, master and slave are already stored in the members, so the close() in start()
    // releases them.
    if (pipe2(wake, O_CLOEXEC) != 0) {
        throw failure("pipe");
    }
}

void PtyEmulator::Impl::link()
{
    if (!options.linkPath.empty()) {
        line::makeLink(options.linkPath, slavePath, true);
        // Set only once the link has been made, so that close() does not remove a path this object
        // did not create.
        linked = true;
    }
}

void PtyEmulator::Impl::close()
{
    // The link goes first, so nobody finds it pointing to a closed terminal. Descriptors return to
    // -1, which lets close() run after a partial open() and more than once.
    if (linked) {
        line::removeLink(options.linkPath, slavePath);
        linked = false;
    }
    for (int *fd : {&master, &slave, &wake[0], &wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void PtyEmulator::Impl::process(const decode::TimedFrame &frame, int64_t atNs)
{
    std::vector<ReaderAnswer> outs;
    std::vector<TraceEntry> fresh;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (options.answer) {
            // The clock runs in nanoseconds, but a replay takes microseconds and the model
            // milliseconds.
            outs = options.answer(frame.bytes, atNs / 1000, fresh);
        } else {
            outs = model.onBlock(frame.bytes, atNs / 1000000);
            fresh = model.trace();
            model.clearTrace();
        }
        for (const TraceEntry &e : fresh) {
            kept.push_back(e);
        }
        while (kept.size() > kTraceKept) {
            kept.pop_front();
        }
    }
    // Called after the lock is released, from the local copy, so a callback may itself call
    // trace() or withModel() without a deadlock.
    if (options.onTrace) {
        for (const TraceEntry &e : fresh) {
            options.onTrace(e);
        }
    }
    // Paced, a byte has crossed the line once its last bit has; it is handed
    // over then, or as the options say.
    const size_t first = outgoing.size();
    int64_t byteNs = 0;
    // A reply waits until the one before has left the line. With a base of 10 ms, a delay of 2 ms
    // and 1 ms per byte, three bytes cross at 13, 14 and 15 ms, and the next answer counts from 15
    // ms.
    int64_t base = std::max(atNs, lastEndNs);
    for (const ReaderAnswer &out : outs) {
        int64_t t = base + out.delayUs * 1000;
        for (uint8_t b : out.bytes) {
            t += out.byteNs;
            outgoing.push_back({t, b});
        }
        byteNs = std::max(byteNs, out.byteNs);
        lastEndNs = t;
        base = t;
    }
    handOver(first, byteNs);
    // Without new bytes, back() would belong to an earlier reply or not exist at all.
    if (outgoing.size() > first) {
        handoverDelayNs += outgoing.back().atNs - lastEndNs;
    }
}

void PtyEmulator::Impl::handOver(size_t first, int64_t byteNs)
{
    // Packets take precedence when a burst size is set too.
    if (options.packetMs > 0) {
        const int64_t period = options.packetMs * 1000000;
        for (size_t i = first; i < outgoing.size(); ++i) {
            // Rounds up to the next multiple of the period: at 16 ms, a byte that crossed at 17 ms
            // goes at 32 ms, and one that crossed at exactly 32 ms is not held back.
            outgoing[i].atNs = (outgoing[i].atNs + period - 1) / period * period;
        }
        return;
    }
    if (options.burstBytes <= 1) {
        return;
    }
    // A group goes when it is full, or when the line has been silent for
    // four byte times after its last byte.
    size_t group = first;
    for (size_t i = first; i < outgoing.size(); ++i) {
        const int64_t crossed = outgoing[i].atNs;
        // With bursts of 4 and 1 ms per byte, six bytes crossing at 1 to 6 ms go as four at 4 ms,
        // when the group is full, and two at 10 ms, four byte times after the last.
        const bool full = i + 1 - group == options.burstBytes;
        const bool silence = i + 1 == outgoing.size() || outgoing[i + 1].atNs - crossed > 4 * byteNs;
        if (full || silence) {
            const int64_t at = full ? crossed : crossed + 4 * byteNs;
            for (size_t j = group; j <= i; ++j) {
                outgoing[j].atNs = at;
            }
            group = i + 1;
        }
    }
}

void PtyEmulator::Impl::flushDue(int64_t atNs)
{
    while (!outgoing.empty() && outgoing.front().atNs <= atNs) {
        uint8_t buf[512];
        size_t n = 0;
        // Gathers all that is due, up to the size of the buffer, into one write; the outer loop
        // takes the rest.
        while (n < sizeof buf && n < outgoing.size() && outgoing[n].atNs <= atNs) {
            buf[n] = outgoing[n].byte;
            ++n;
        }
        const ssize_t w = ::write(master, buf, n);
        if (w < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;   // the slave's buffer is full; poll for room
            }
            outgoing.clear();   // nobody to hear it
            return;
        }
        // A write may take fewer bytes than offered; only those taken leave the queue.
        outgoing.erase(outgoing.begin(), outgoing.begin() + w);
    }
}

// Each round sends what is due, lets the cutter end a stale partial block, then sleeps until the
// next due byte, the cutter's deadline, input or a wake-up. Blocks are answered on this thread
// alone, so they are handled one after another.
void PtyEmulator::Impl::run()
{
    // Paced bytes are due every 1.15 ms: wake on time, not up to the default
    // 50 us timer slack late.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    uint8_t buf[1024];
    while (!stopping.load()) {
        int64_t now = nowNs();
        flushDue(now);
        cutter.expire(now / 1000, blocks);
        processBlocks(now);
        // -1 stands for no deadline, in which case ppoll gets no timeout and sleeps until a
        // descriptor is ready.
        int64_t next = -1;
        if (!outgoing.empty()) {
            next = outgoing.front().atNs;
        }
        const int64_t deadlineNs = cutter.deadlineUs() < 0 ? -1 : cutter.deadlineUs() * 1000;
        if (deadlineNs >= 0 && (next < 0 || deadlineNs < next)) {
            next = deadlineNs;
        }
        timespec timeout{};
        if (next >= 0) {
            // A time already past must count as 0, as ppoll refuses a negative timeout.
            const int64_t wait = std::max<int64_t>(0, next - now);
            timeout.tv_sec = static_cast<time_t>(wait / 1000000000);
            timeout.tv_nsec = static_cast<long>(wait % 1000000000);
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (!outgoing.empty() && outgoing.front().atNs <= now) {
            fds[0].events |= POLLOUT;
        }
        const int r = ppoll(fds, 2, next >= 0 ? &timeout : nullptr, nullptr);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents) {
            char drain[16];
            (void)!::read(wake[0], drain, sizeof drain);
            // Back to the loop's condition, where a stop request is seen.
            continue;
        }
        // Taken afresh because ppoll may have slept; this is the arrival time the cutter and the
        // model are given.
        now = nowNs();
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                cutter.feed(buf, static_cast<size_t>(n), now / 1000, blocks);
                processBlocks(now);
                continue;
            }
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
            // No slave open at the moment: wait for the driver to come back.
            pollfd w{wake[0], POLLIN, 0};
            // A hang-up would make ppoll return at once each time, so this pause of at most 20 ms
            // keeps the loop from spinning. It waits on the wake pipe so that stop() is not held
            // up.
            poll(&w, 1, 20);
        }
    }
}

PtyEmulator::PtyEmulator(Config config, PtyOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options)))
{
}

// A std::thread destroyed while still joinable ends the program, so the thread has to be joined
// first.
PtyEmulator::~PtyEmulator() { stop(); }

void PtyEmulator::start()
{
    if (impl_->active.load()) {
        return;
    }
    try {
        impl_->open();
    } catch (...) {
        impl_->close();
        throw;
    }
    // Cleared before the thread is created; after an earlier stop() it is still set and would end
    // the new thread at once.
    impl_->stopping = false;
    impl_->active = true;
    impl_->thread = std::thread([this] { impl_->run(); });
    // The link last, once the thread serves the terminal: whoever finds the
    // link finds a reader that answers.
    try {
        impl_->link();
    } catch (...) {
        // stop() and not close(), because the thread is already using the descriptors and must be
        // joined before they go.
        stop();
        throw;
    }
}

void PtyEmulator::stop()
{
    if (!impl_->active.load()) {
        return;
    }
    // Set before the wake-up byte is written, so the thread finds it when it tests its loop
    // condition again.
    impl_->stopping = true;
    const char c = 'x';
    (void)!::write(impl_->wake[1], &c, 1);
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    // Only after the join: the thread reads and writes these descriptors until it ends.
    impl_->close();
    impl_->active = false;
}

bool PtyEmulator::running() const { return impl_->active.load(); }

// Empty until start() has opened the terminal; it keeps the last path after stop().
const std::string &PtyEmulator::slavePath() const { return impl_->slavePath; }

int64_t PtyEmulator::handoverDelayNs() const { return impl_->handoverDelayNs.load(); }

std::vector<TraceEntry> PtyEmulator::trace() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->kept.begin(), impl_->kept.end()};
}

void PtyEmulator::withModel(const std::function<void(ReaderModel &)> &fn)
{
    // The mutex is not recursive: fn must not call trace() or withModel(), and while it runs no
    // block is answered.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    fn(impl_->model);
}

}  // namespace emu
