// SPDX-License-Identifier: BSD-3-Clause
// Calls on several threads at once, through the real librwdriver.so: calls on
// different ports run side by side, and a call that overlaps another on the
// same port is refused at once without harm to the one that runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulator/card_app.h"
#include "export_list.h"
#include "loaded_driver.h"
#include "port_readers.h"
#include "emulator/pty_emulator.h"
#include "wire.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t REPLY_CAPACITY = 8192;

Bytes withSw(Bytes data, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

// SELECT DF 7F10 by name, no FCI: the files below are then reached by SFI.
const Bytes kSelectDf = hex("00 A4 04 0C 07 A0 00 00 00 01 02 03");

struct Command {
    Bytes apdu;
    Bytes expected;  // what the card holds for it
};

// A command of a mixed workload and the card's answer to it: READ BINARY of
// EF 0101 by SFI at any offset and length up to 256 (replies longer than one
// block come chained), READ RECORD of EF 0102, a command of 260 bytes (more
// than one block out), a SELECT of an EF.
Command commandFor(uint32_t random)
{
    const Bytes binary = emu::binaryContent();
    const std::vector<Bytes> records = emu::recordContent();
    switch (random % 10) {
    case 0:
    case 1:
    case 2:
    case 3: {
        const size_t offset = (random >> 4) % 256;
        const size_t length = 1 + (random >> 12) % std::min<size_t>(256, binary.size() - offset);
        Bytes data(binary.begin() + static_cast<long>(offset), binary.begin() + static_cast<long>(offset + length));
        return {{0x00, 0xB0, 0x81, static_cast<uint8_t>(offset), static_cast<uint8_t>(length & 0xFF)},
                withSw(data)};
    }
    case 4:
    case 5: {
        const size_t n = (random >> 4) % records.size();
        const Bytes &record = records[n];
        return {{0x00, 0xB2, static_cast<uint8_t>(n + 1), 0x14, static_cast<uint8_t>(record.size())},
                withSw(record)};
    }
    case 6:
    case 7: {
        // UPDATE BINARY is not among the card's commands.
        Bytes apdu = hex("00 D6 00 00 FF");
        for (int i = 0; i < 255; ++i) {
            apdu.push_back(static_cast<uint8_t>(random + static_cast<uint32_t>(i)));
        }
        return {apdu, hex("6D 00")};
    }
    default:
        return {hex("00 A4 02 0C 02 01 01"), hex("90 00")};
    }
}

uint32_t nextRandom(uint32_t &state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

struct Outcome {
    int calls = 0;
    int wrong = 0;
    std::string first;  // the first wrong answer
    void note(bool ok, const std::string &what)
    {
        ++calls;
        if (!ok && wrong++ == 0) {
            first = what;
        }
    }
};

class Threads : public ::testing::Test {
protected:
    void SetUp() override { e2e::forgetPortDevices(); }

    void TearDown() override
    {
        driver.unload();
        readers.clear();
    }

    // The reader of a port; set before any thread calls the library, since
    // the library reads the environment when it opens a port.
    emu::PtyEmulator &startReader(int port, const emu::Config &config)
    {
        readers.push_back(e2e::startReaderOnPort(port, config));
        return *readers.back();
    }

    uint32_t transmit(uint32_t port, const Bytes &apdu, Bytes &reply)
    {
        reply.assign(REPLY_CAPACITY, 0);
        uint32_t length = 0;
        const uint32_t code =
            driver.transmit(port, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, reply.data());
        reply.resize(std::min<size_t>(length, REPLY_CAPACITY));
        return code;
    }

    // Open, activate and select, then count commands, every answer compared
    // with what the card holds; deactivate and close.
    Outcome session(uint32_t port, int count, uint32_t seed)
    {
        Outcome out;
        out.note(driver.open(port) == RW_OK, "open");
        out.note(driver.activate(port, 1, 1, 0x10, 0) == RW_OK, "activate");
        Bytes reply;
        out.note(transmit(port, kSelectDf, reply) == RW_OK && reply == hex("90 00"), "select DF");
        uint32_t state = seed;
        for (int i = 0; i < count; ++i) {
            const Command c = commandFor(nextRandom(state));
            const uint32_t code = transmit(port, c.apdu, reply);
            out.note(code == RW_OK && reply == c.expected,
                     "command " + std::to_string(i) + " " + show(c.apdu) + ": code " + std::to_string(code) +
                         ", reply " + show(reply));
        }
        out.note(driver.deactivate(port, 1, 1) == RW_OK, "deactivate");
        out.note(driver.close(port) == RW_OK, "close");
        return out;
    }

    LoadedDriver driver;
    std::vector<std::unique_ptr<emu::PtyEmulator>> readers;
};

// Four ports, each with its own reader and card, driven from four threads at
// once: T=1 cards with blocks of 254 and of 32 bytes, T=0 cards that announce
// their data with 61 xx, with 9F xx, and that hold even outgoing data.
TEST_F(Threads, FourPortsOnFourThreadsEachGetTheirOwnCardsAnswers)
{
    std::vector<emu::Config> configs(4);
    configs[1].t1Ifsc = 0x20;
    configs[2].card = emu::CardType::T0;
    configs[3].card = emu::CardType::T0;
    configs[3].t0Use9F = true;
    configs[3].t0HoldOutgoing = true;
    for (int port = 1; port <= 4; ++port) {
        startReader(port, configs[static_cast<size_t>(port - 1)]);
    }
    ASSERT_TRUE(driver.load()) << driver.error();

    constexpr int COMMANDS = 500;
    std::vector<Outcome> outcomes(4);
    std::barrier start(4);
    std::vector<std::thread> threads;
    for (uint32_t port = 1; port <= 4; ++port) {
        threads.emplace_back([&, port] {
            start.arrive_and_wait();
            outcomes[port - 1] = session(port, COMMANDS, 0x1234u * port);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].calls, COMMANDS + 5) << "port " << i + 1;
        EXPECT_EQ(outcomes[i].wrong, 0) << "port " << i + 1 << ": " << outcomes[i].first;
    }
}

// A call on a port that is busy with another is refused at once with
// RW_ERR_PORT_BUSY, whichever export it is, and sends nothing; the running
// call ends as it would alone.
TEST_F(Threads, ACallOnAPortThatIsBusyIsRefusedAtOnceAndSendsNothing)
{
    emu::PtyEmulator &reader = startReader(1, {});
    ASSERT_TRUE(driver.load()) << driver.error();
    ASSERT_EQ(driver.open(1), RW_OK);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
    Bytes reply;
    ASSERT_EQ(transmit(1, kSelectDf, reply), RW_OK);
    // From now on every reply comes late: the running call is a long one.
    reader.withModel([](emu::ReaderModel &model) { model.config().turnaroundMs = 600; });
    const size_t mark = reader.trace().size();

    const Command c = commandFor(0x123450);  // a READ BINARY
    std::atomic<bool> running{false};
    uint32_t code = 0;
    std::thread caller([&] {
        running = true;
        code = transmit(1, c.apdu, reply);
        running = false;
    });
    while (!running) {
        std::this_thread::yield();
    }
    // Well inside the running call, which waits 600 ms for its reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    struct Overlap {
        const char *what;
        std::function<uint32_t()> call;
    };
    uint32_t word = 0xDEAD;
    uint32_t reserved = 0xDEAD;
    Bytes other;
    const std::vector<Overlap> overlaps = {
        {"RW_Transmit", [&] { return transmit(1, c.apdu, other); }},
        {"RW_Sense", [&] { return driver.sense(1, 1, &word, &reserved); }},
        {"RW_Activate", [&] { return driver.activate(1, 1, 1, 0x10, 0); }},
        {"RW_Deactivate", [&] { return driver.deactivate(1, 1, 1); }},
        {"RW_Eject", [&] { return driver.eject(1, 1); }},
        {"RW_Open", [&] { return driver.open(1); }},
        {"RW_Close", [&] { return driver.close(1); }},
    };
    // Every export that works on a port (RW_Insert sends nothing) has its row.
    std::vector<std::string_view> names;
    for (const Overlap &o : overlaps) {
        names.emplace_back(o.what);
    }
    EXPECT_EQ(exports::firstWithoutRow(names, {"RW_Insert"}), "") << "an export without its overlap";
    for (const Overlap &o : overlaps) {
        const auto begun = Clock::now();
        EXPECT_EQ(o.call(), RW_ERR_PORT_BUSY) << o.what;
        EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(100)) << o.what << " waited";
    }
    EXPECT_TRUE(running) << "the overlapping calls came too late to overlap";
    EXPECT_TRUE(other.empty()) << "a refused RW_Transmit returns no reply";
    EXPECT_EQ(word, 0u);
    // Argument errors are still reported as such.
    EXPECT_EQ(driver.eject(1, 2), RW_ERR_SLOT);
    caller.join();

    EXPECT_EQ(code, RW_OK);
    EXPECT_EQ(show(reply), show(c.expected));
    // On the line: that one command and its reply, nothing of the refused calls.
    std::vector<emu::TraceEntry> trace = reader.trace();
    trace.erase(trace.begin(), trace.begin() + static_cast<long>(std::min(mark, trace.size())));
    const auto blocks = blocksOf(trace);
    size_t fromHost = 0;
    for (const Block &b : blocks) {
        fromHost += b.fromHost ? 1 : 0;
    }
    EXPECT_EQ(fromHost, 1u);
    // The port is free again once the call is over.
    reader.withModel([](emu::ReaderModel &model) { model.config().turnaroundMs = 0; });
    EXPECT_EQ(driver.sense(1, 1, &word, &reserved), RW_OK);
    EXPECT_EQ(driver.close(1), RW_OK);
}

// fork() while another thread is in a call on the port: that call goes on in
// the parent only. In the child the port is neither open nor busy; it can be
// opened there once the parent has let go of the device.
TEST_F(Threads, AChildForkedDuringACallFindsThePortFree)
{
    emu::PtyEmulator &reader = startReader(1, {});
    ASSERT_TRUE(driver.load()) << driver.error();
    ASSERT_EQ(driver.open(1), RW_OK);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
    reader.withModel([](emu::ReaderModel &model) { model.config().turnaroundMs = 600; });

    std::atomic<bool> running{false};
    uint32_t code = 0;
    Bytes reply;
    std::thread caller([&] {
        running = true;
        code = transmit(1, kSelectDf, reply);
    });
    while (!running) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    int results[2];
    int go[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        uint32_t word = 0xDEAD;
        uint32_t reserved = 0xDEAD;
        uint32_t seen[5] = {driver.sense(1, 1, &word, &reserved), driver.close(1), driver.open(1), 0, 0};
        char ready = 0;
        if (read(go[0], &ready, 1) == 1) {
            seen[3] = driver.open(1);
            seen[4] = driver.close(1);
        }
        const bool sent = write(results[1], seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
        _exit(sent ? 0 : 1);
    }
    close(results[1]);
    close(go[0]);
    caller.join();
    EXPECT_EQ(code, RW_OK) << "the parent's call";
    reader.withModel([](emu::ReaderModel &model) { model.config().turnaroundMs = 0; });
    EXPECT_EQ(driver.close(1), RW_OK);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    uint32_t seen[5] = {};
    EXPECT_EQ(read(results[0], seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(results[0]);
    close(go[1]);
    EXPECT_EQ(seen[0], RW_ERR_NO_LINK) << "sense in the child";
    EXPECT_EQ(seen[1], RW_ERR_NOT_OPEN) << "close in the child";
    EXPECT_EQ(seen[2], RW_ERR_OPEN) << "open in the child while the parent holds the device";
    EXPECT_EQ(seen[3], RW_OK) << "open in the child after the parent closed";
    EXPECT_EQ(seen[4], RW_OK) << "close in the child";
}

// Two threads sending on one port as fast as they can: each call either runs
// and gets the card's right answer, or is refused as busy; nothing else. A
// refused command is tried again, so that a thread that keeps losing the race
// (a loaded machine) still gets its commands through instead of spending them
// all on refusals while the other holds the port.
TEST_F(Threads, TwoThreadsOnOnePortGetRightAnswersOrBusy)
{
    startReader(1, {});
    ASSERT_TRUE(driver.load()) << driver.error();
    ASSERT_EQ(driver.open(1), RW_OK);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
    Bytes reply;
    ASSERT_EQ(transmit(1, kSelectDf, reply), RW_OK);

    constexpr int COMMANDS = 300;
    struct Tally {
        int ok = 0;
        int busy = 0;
        int wrong = 0;
        std::string first;
    };
    std::vector<Tally> tallies(2);
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            Tally &tally = tallies[t];
            uint32_t state = 77u + t;
            Bytes mine;
            start.arrive_and_wait();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int i = 0; i < COMMANDS && std::chrono::steady_clock::now() < deadline; ++i) {
                const Command c = commandFor(nextRandom(state));
                uint32_t code = transmit(1, c.apdu, mine);
                while (code == RW_ERR_PORT_BUSY && mine.empty() && std::chrono::steady_clock::now() < deadline) {
                    ++tally.busy;
                    std::this_thread::yield();
                    code = transmit(1, c.apdu, mine);
                }
                if (code == RW_OK && mine == c.expected) {
                    ++tally.ok;
                } else if (tally.wrong++ == 0) {
                    tally.first = show(c.apdu) + ": code " + std::to_string(code) + ", reply " + show(mine);
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (const Tally &t : tallies) {
        EXPECT_EQ(t.wrong, 0) << t.first;
        EXPECT_EQ(t.ok, COMMANDS);
    }
    EXPECT_GT(tallies[0].busy + tallies[1].busy, 0) << "the two threads never overlapped";
    EXPECT_EQ(driver.close(1), RW_OK);
}

}  // namespace
}  // namespace e2e
