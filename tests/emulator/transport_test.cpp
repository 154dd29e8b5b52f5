// SPDX-License-Identifier: BSD-3-Clause
// Around the model: cutting the byte stream into blocks, and the pty runner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "host.h"
#include "emulator/pty_emulator.h"

namespace emutest {
namespace {

// Reads one block from fd within timeoutMs (prologue, then LEN + 1).
Bytes readBlock(int fd, int timeoutMs)
{
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < 3 || got.size() < got[2] + 4u) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        uint8_t byte;
        if (read(fd, &byte, 1) == 1) {
            got.push_back(byte);
        }
    }
    return got;
}

int openRaw(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

TEST(PtyEmulator, AnswersOnTheSlaveAcrossReopensAndCleansUp)
{
    const std::string link = "/tmp/rw-emulator-test-" + std::to_string(getpid());
    emu::PtyOptions options;
    options.linkPath = link;
    emu::PtyEmulator emulator({}, options);
    emulator.start();
    ASSERT_TRUE(emulator.running());
    char target[128] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(emulator.slavePath(), target);

    const Bytes ident = block(NAD_FROM_READER, I_NS0, cat({0xA5, 0x5A, 0x00, 0x00}, text("K-273T emulator 1.0")));
    for (int round = 0; round < 2; ++round) {
        const int fd = openRaw(link);
        ASSERT_GE(fd, 0);
        const Bytes resynch = block(NAD_TO_READER, S_RESYNCH_REQUEST);
        ASSERT_EQ(write(fd, resynch.data(), resynch.size()), static_cast<ssize_t>(resynch.size()));
        EXPECT_EQ(readBlock(fd, 2000), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)) << "round " << round;
        // A block written in two pieces is still one block.
        const Bytes identify = block(NAD_TO_READER, I_NS0, {0xD0, 0xC0});
        ASSERT_EQ(write(fd, identify.data(), 2), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(write(fd, identify.data() + 2, identify.size() - 2), static_cast<ssize_t>(identify.size() - 2));
        EXPECT_EQ(readBlock(fd, 2000), ident) << "round " << round;
        close(fd);
    }
    emulator.withModel([](emu::ReaderModel &m) { m.config().silentAfter = 0; });
    const auto trace = emulator.trace();
    ASSERT_EQ(trace.size(), 8u);
    EXPECT_EQ(trace[2].text, "host->reader I(0,0) D0 C0 identify");
    EXPECT_EQ(trace[3].direction, emu::Direction::ReaderToHost);

    emulator.stop();
    EXPECT_FALSE(emulator.running());
    EXPECT_EQ(access(link.c_str(), F_OK), -1);
}

// Paced bytes reach the host as the options say: in receive-FIFO bursts
// (whole groups, the rest four byte times after the last), or in packets at
// most one a period.
TEST(PtyEmulator, PacedBytesAreHandedOverInBurstsOrPackets)
{
    struct Case {
        uint32_t burst;
        int64_t packetMs;
    };
    for (const Case c : {Case{4, 0}, Case{14, 0}, Case{0, 16}}) {
        SCOPED_TRACE(c.burst != 0 ? "burst " + std::to_string(c.burst) : "packets " + std::to_string(c.packetMs));
        emu::Config config;
        config.pace = true;
        emu::PtyOptions options;
        options.burstBytes = c.burst;
        options.packetMs = c.packetMs;
        emu::PtyEmulator emulator(config, options);
        emulator.start();
        const int fd = openRaw(emulator.slavePath());
        ASSERT_GE(fd, 0);
        const Bytes identify = block(NAD_TO_READER, I_NS0, {0xD0, 0xC0});
        ASSERT_EQ(write(fd, identify.data(), identify.size()), static_cast<ssize_t>(identify.size()));
        // The reply to identify: 4 + 4 + 19 bytes; one read for every handover
        // (a late read may take two at once, never part of one).
        std::vector<size_t> sizes;
        size_t total = 0;
        while (total < 27) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1);
            uint8_t bytes[64];
            const ssize_t n = read(fd, bytes, sizeof bytes);
            ASSERT_GT(n, 0);
            sizes.push_back(static_cast<size_t>(n));
            total += static_cast<size_t>(n);
        }
        EXPECT_EQ(total, 27u);
        if (c.burst != 0) {
            for (size_t i = 0; i + 1 < sizes.size(); ++i) {
                EXPECT_EQ(sizes[i] % c.burst, 0u) << "read " << i << " of " << sizes.size();
            }
            EXPECT_LE(sizes.size(), 27 / c.burst + 1);
        } else {
            // 31 ms on the line: two or three packets.
            EXPECT_LE(sizes.size(), 3u);
            EXPECT_GE(sizes.size(), 2u);
        }
        EXPECT_GT(emulator.handoverDelayNs(), 0);
        close(fd);
        emulator.stop();
    }
}

TEST(PtyEmulator, LinkTakesNoPathThatIsInUseAndRemovesOnlyItsOwn)
{
    const std::string link = "/tmp/rw-emulator-link-" + std::to_string(getpid());
    const std::string other = link + "-other";
    auto start = [&link]() {
        emu::PtyOptions options;
        options.linkPath = link;
        auto emulator = std::make_unique<emu::PtyEmulator>(emu::Config{}, options);
        emulator->start();
        return emulator;
    };
    auto targetOf = [](const std::string &path) {
        char target[256] = {};
        return readlink(path.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : std::string();
    };
    // Taken: a file; links that no emulator made: to a file, to the
    // pseudo-terminal multiplexer, to a path that is gone, to a pseudo-terminal
    // that is gone.
    {
        std::ofstream(other) << "keep me";
        std::ofstream(link) << "a file";
        EXPECT_THROW(start(), std::runtime_error);
        EXPECT_EQ(::unlink(link.c_str()), 0) << "the file is still there";
    }
    const std::vector<std::string> taken = {other, "/dev/pts/ptmx", "/tmp/gone-" + std::to_string(getpid()),
                                            "/dev/pts/999999"};
    for (const std::string &to : taken) {
        SCOPED_TRACE(to);
        ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
        try {
            start();
            ADD_FAILURE() << "started over a link that is in use";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(link + " exists"), std::string::npos) << e.what();
        }
        EXPECT_EQ(targetOf(link), to) << "the link is left as it was";
        ::unlink(link.c_str());
    }
    // A link that an emulator left behind when it ended without stopping is
    // taken over, also while its maker is a zombie nobody waited for yet.
    std::unique_ptr<emu::PtyEmulator> emulator;
    for (const bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "maker reaped" : "maker a zombie");
        const pid_t crashed = fork();
        ASSERT_GE(crashed, 0);
        if (crashed == 0) {
            emu::PtyOptions options;
            options.linkPath = link;
            emu::PtyEmulator left({}, options);
            try {
                left.start();
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        siginfo_t info{};
        // Ended, and left unreaped (WNOWAIT) for the zombie's case.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(crashed), &info, WEXITED | (reaped ? 0 : WNOWAIT)), 0);
        ASSERT_FALSE(targetOf(link).empty()) << "the link is left behind";
        if (!reaped) {
            ASSERT_EQ(::kill(crashed, 0), 0) << "a zombie answers kill(pid, 0)";
        }
        emulator = start();
        EXPECT_EQ(targetOf(link), emulator->slavePath());
        emulator->stop();
        if (!reaped) {
            int status = 0;
            EXPECT_EQ(waitpid(crashed, &status, 0), crashed);
        }
    }
    emulator = start();
    // Its link replaced meanwhile by someone else's: that one stays.
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    emulator->stop();
    EXPECT_EQ(targetOf(link), other);
    ::unlink(link.c_str());
    // And its own link goes at the end.
    emulator = start();
    const std::string live = emulator->slavePath();
    {
        // A second emulator on the same path refuses: the first one is running.
        EXPECT_THROW(start(), std::runtime_error);
        EXPECT_EQ(targetOf(link), live);
    }
    emulator->stop();
    EXPECT_EQ(access(link.c_str(), F_OK), -1);
    ::unlink(other.c_str());
}

}  // namespace
}  // namespace emutest
