// SPDX-License-Identifier: BSD-3-Clause
// No heap allocation inside the driver: malloc and operator new of this
// program count every allocation that a test thread makes while it is inside
// an exported call. The session runs on the production POSIX backend
// over a pseudo-terminal against the emulated reader, which answers (and
// allocates) on a thread of its own, so only the driver is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "emulator/pty_emulator.h"
#include "rwdriver.h"

extern "C" {
// glibc's own allocator under its internal names. The replacements below forward to these, since a
// malloc that called malloc would recurse without end.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

// One flag per thread: the emulated reader's thread never raises its own, so what it allocates
// meanwhile passes uncounted.
thread_local bool counting = false;
// The four-port test reads this one, because the shared total could not say which port's thread
// had allocated.
thread_local long threadAllocations = 0;
// Atomic because the threads of the four-port test may add to it at the same moment.
std::atomic<long> allocations{0};

// Runs before the request is forwarded, so a request that then fails is counted too. It must not
// allocate: with counting on, it would come back here through malloc without end.
void note()
{
    if (counting) {
        ++allocations;
        ++threadAllocations;
    }
}

// Goes straight to glibc and not through the malloc below, which would count one operator new
// twice.
void *allocate(size_t size)
{
    note();
    // operator new owes its caller a non-null pointer even for size 0, while malloc(0) may give
    // null. Asking for 1 byte keeps the check below from taking that for exhausted memory.
    void *p = __libc_malloc(size == 0 ? 1 : size);
    if (!p) {
        std::abort();
    }
    return p;
}

void *allocateAligned(size_t size, std::align_val_t alignment)
{
    note();
    void *p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (!p) {
        std::abort();
    }
    return p;
}

}  // namespace

extern "C" {
void *malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    note();
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size)
{
    // One call counts once, whether the block grows in place, moves, or is newly made from a null
    // pointer.
    note();
    return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **pointer, size_t alignment, size_t size)
{
    note();
    *pointer = __libc_memalign(alignment, size);
    // The outcome is the return value. When memory runs out, *pointer has already been set to
    // null.
    return *pointer ? 0 : ENOMEM;
}
// Releases are not counted. Whatever the functions above hand out comes from glibc's allocator, so
// it has to go back there.
void free(void *pointer) { __libc_free(pointer); }
}

void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
// The nothrow forms share allocate as well, so exhausted memory aborts the program here instead of
// giving null.
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new(size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void *operator new[](size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
// The alignment can be ignored: glibc releases memory from memalign with the same free as memory
// from malloc.
void operator delete(void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }

namespace {

constexpr uint32_t PORT = 1;

// The flag is up for the call alone; storing the result is left to the caller, after the flag is
// down. Calls must not nest, as the inner one would lower the flag for the rest of the outer one.
template <typename F>
uint32_t inDriver(F call)
{
    counting = true;
    const uint32_t result = call();
    counting = false;
    return result;
}

using Bytes = std::vector<uint8_t>;

const std::vector<Bytes> &apdus()
{
    // Built on first use, which the loop in cardWork reaches with counting off, so these vectors
    // do not show up in the count.
    static const std::vector<Bytes> list = {
        {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00},  // SELECT by name
        {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01},                                      // SELECT EF 0101
        {0x00, 0xB0, 0x00, 0x00, 0x00},                                                  // READ BINARY 256
        {0x00, 0x84, 0x00, 0x00, 0x08},                                                  // GET CHALLENGE
    };
    return list;
}

// Every call of the card's part of a session; returns the results in order.
void cardWork(std::vector<uint32_t> &results, std::vector<uint8_t> &reply, uint32_t port = PORT)
{
    uint32_t word = 0;
    uint32_t reserved = 0;
    results.push_back(inDriver([&] { return RW_Sense(port, 1, &word, &reserved); }));
    results.push_back(inDriver([&] { return RW_Activate(port, 1, 1, 0x10, 0); }));
    for (const Bytes &apdu : apdus()) {
        uint32_t length = 0;
        results.push_back(inDriver([&] {
            return RW_Transmit(port, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, reply.data());
        }));
        // Le 00 asks for 256 bytes, and the two status bytes after them make 258.
        if (apdu[1] == 0xB0) {
            EXPECT_EQ(length, 258u);
        }
    }
    results.push_back(inDriver([&] { return RW_Deactivate(port, 1, 1); }));
}

class NoAllocation : public ::testing::Test {
protected:
    // Runs after failed tests too, so no test leaves port 1 with the path of a pseudo-terminal
    // whose reader is gone.
    void TearDown() override { PLAT_BindDevice(static_cast<int>(PORT), nullptr); }

    // A complete session, the T=1 card first, then a T=0 card put in; the
    // reader's trace as text.
    std::string session(emu::Config config)
    {
        std::string trace;
        emu::PtyEmulator reader(config);
        // The reader has to be running and its path bound to the port before RW_Open can reach it.
        reader.start();
        EXPECT_TRUE(PLAT_BindDevice(static_cast<int>(PORT), reader.slavePath().c_str()));
        std::vector<uint8_t> reply(8192);
        std::vector<uint32_t> results;
        results.reserve(64);
        allocations = 0;
        results.push_back(inDriver([] { return RW_Open(PORT); }));
        cardWork(results, reply);
        // The card is changed between two driver calls, with counting off, so what the model
        // allocates for it is not charged to the driver.
        reader.withModel([](emu::ReaderModel &m) { m.insertCard(emu::CardType::T0); });
        cardWork(results, reply);
        results.push_back(inDriver([] { return RW_Eject(PORT, 1); }));
        results.push_back(inDriver([] { return RW_Close(PORT); }));
        EXPECT_EQ(allocations.load(), 0);
        // A driver that gave up at once would allocate nothing either, so the zero above means
        // something only if each call succeeded. Comparing whole vectors shows the place of a
        // failed call.
        EXPECT_EQ(results, std::vector<uint32_t>(results.size(), RW_OK));
        // The reader's own thread fills the trace, so it is stopped before the entries are read.
        reader.stop();
        for (const emu::TraceEntry &e : reader.trace()) {
            trace += emu::toText(e) + "\n";
        }
        return trace;
    }
};

TEST_F(NoAllocation, TheCountSeesMallocAndNewOfThisThread)
{
    // Reading the functions through volatile pointers keeps the compiler from dropping an
    // allocation whose memory is never used.
    void *(*volatile cAllocate)(size_t) = malloc;
    void *(*volatile cxxAllocate)(size_t) = ::operator new;
    allocations = 0;
    counting = true;
    void *a = cAllocate(16);
    void *b = cxxAllocate(16);
    counting = false;
    free(a);
    ::operator delete(b);
    // One for malloc and one for operator new. Zero here would make the zeros of the other tests
    // worthless.
    EXPECT_EQ(allocations.load(), 2);
}

TEST_F(NoAllocation, ACompleteSessionAllocatesNothingInsideTheDriver) { session({}); }

TEST_F(NoAllocation, RetransmissionsWaitingTimeExtensionsAndChainsAllocateNothingEither)
{
    emu::Config config;
    config.badLrc = emu::Counted::once(3);
    config.wrongNad = emu::Counted::once(8);
    config.wtxCard = emu::Counted::always();
    config.wtxReader = emu::Counted::once(2);
    config.readerChunk = 32;
    const std::string trace = session(config);
    // The trace must show that the disturbances took place; otherwise the zero count would only
    // cover an undisturbed session again.
    EXPECT_NE(trace.find("bad LRC"), std::string::npos) << trace;
    EXPECT_NE(trace.find("WTX req"), std::string::npos) << trace;
    EXPECT_NE(trace.find("R(0)"), std::string::npos) << trace;
}

// Sessions on four ports at once, each on a thread of its own, with T=1 and
// T=0 cards: no thread allocates inside the driver either.
TEST_F(NoAllocation, SessionsOnFourPortsAtOnceAllocateNothingOnAnyThread)
{
    std::vector<std::unique_ptr<emu::PtyEmulator>> readers;
    for (int port = 1; port <= 4; ++port) {
        emu::Config config;
        config.card = port <= 2 ? emu::CardType::T1 : emu::CardType::T0;
        readers.push_back(std::make_unique<emu::PtyEmulator>(config));
        readers.back()->start();
        ASSERT_TRUE(PLAT_BindDevice(port, readers.back()->slavePath().c_str()));
    }
    // Starts at -1 so that a thread that never stored its count fails the comparison with 0.
    std::vector<long> counts(4, -1);
    std::vector<std::vector<uint32_t>> results(4);
    // Holds the threads until all four are ready, so that their sessions overlap. The number must
    // match the threads started below, or they would wait forever.
    std::barrier start(4);
    std::vector<std::thread> threads;
    for (uint32_t port = 1; port <= 4; ++port) {
        // port is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, port] {
            // Each thread touches only its own element and the outer vectors keep their size, so
            // no lock is needed.
            std::vector<uint32_t> &mine = results[port - 1];
            mine.reserve(64);
            std::vector<uint8_t> reply(8192);
            start.arrive_and_wait();
            threadAllocations = 0;
            mine.push_back(inDriver([port] { return RW_Open(port); }));
            cardWork(mine, reply, port);
            mine.push_back(inDriver([port] { return RW_Close(port); }));
            counts[port - 1] = threadAllocations;
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (size_t i = 0; i < counts.size(); ++i) {
        EXPECT_EQ(counts[i], 0) << "port " << i + 1;
        EXPECT_EQ(results[i], std::vector<uint32_t>(results[i].size(), RW_OK)) << "port " << i + 1;
        // RW_Open, seven results from cardWork (sense, activate, four commands, deactivate) and
        // RW_Close make 9.
        EXPECT_EQ(results[i].size(), 9u) << "port " << i + 1;
        (void)PLAT_BindDevice(static_cast<int>(i + 1), nullptr);
    }
}

}  // namespace
