// SPDX-License-Identifier: BSD-3-Clause
// The tools give a device back as they found it, on every way they end: a
// pseudo-terminal in cooked mode with settings of its own (flags, speeds,
// control characters) holds exactly those afterwards, and no exclusive use.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/pty_emulator.h"
#include "tty_settings.h"

#ifndef TIOCGEXCL
#define TIOCGEXCL _IOR('T', 0x40, int)
#endif

extern char **environ;

namespace e2e {
namespace {

bool exclusive(int fd)
{
    int set = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &set), 0);
    return set != 0;
}

// A console-like line: canonical input with echo and signals, CR/LF
// translation, software flow control, 4800 bit/s, control characters of its
// own. Returns the settings as the device holds them.
std::string makeCooked(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cc[VINTR] = 0x01;
    t.c_cc[VEOF] = 0x05;
    t.c_cc[VMIN] = 7;
    t.c_cc[VTIME] = 3;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    return settingsOf(fd);
}

struct Started {
    pid_t pid = -1;
    std::string err;
};

Started spawn(const std::string &program, const std::vector<std::string> &args, const std::string &out,
          const std::string &err)
{
    std::vector<char *> argv;
    std::string name = program;
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Started run;
    EXPECT_EQ(posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    run.err = err;
    return run;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The exit status, or -1 when the program did not exit by itself in time.
int finish(const Started &run, std::chrono::seconds within = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (waitpid(run.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Until the tool has taken the device over (it is raw then).
bool waitUntilTaken(int fd, const std::string &found)
{
    for (int i = 0; i < 500; ++i) {
        if (settingsOf(fd) != found) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

enum class Peer { Silent, Emulator };
// Signal: sent once the device is taken over; FailedWrite: standard output
// is full, and the reader sends a frame to be shown there.
enum class End { Signal, FailedWrite, ByItself };

struct Row {
    const char *what;
    const char *program;   // "rwsniff" or "rwtool"
    Peer peer;
    std::vector<std::string> args;   // DEVICE and LINK stand for the paths
    End end;
    int signal;       // End::Signal: sent once the device is taken over
    int status;       // the exit status
};

class GiveBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device comes on the command line; no port may fall back to a
        // standard serial device.
        for (int port = 1; port <= 4; ++port) {
            setenv(("RW_COM" + std::to_string(port)).c_str(), "/nonexistent/rw-port", 1);
        }
        std::string pattern = ::testing::TempDir() + "give_back_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
};

TEST_F(GiveBack, EveryEndOfTheToolsGivesTheDeviceBackAsFound)
{
    const std::vector<Row> rows = {
        {"rwsniff, SIGTERM", RWSNIFF_PATH, Peer::Silent, {"--device", "DEVICE", "--link", "LINK"}, End::Signal,
         SIGTERM, 0},
        {"rwsniff, SIGINT", RWSNIFF_PATH, Peer::Silent, {"--device", "DEVICE", "--link", "LINK"}, End::Signal, SIGINT,
         0},
        {"rwsniff, SIGHUP", RWSNIFF_PATH, Peer::Silent, {"--device", "DEVICE", "--link", "LINK"}, End::Signal, SIGHUP,
         0},
        {"rwsniff, a failed write of the trace", RWSNIFF_PATH, Peer::Silent, {"--device", "DEVICE", "--link", "LINK"},
         End::FailedWrite, 0, 1},
        // Ends by itself after the device was taken: the link is in the way.
        {"rwsniff, a failed start", RWSNIFF_PATH, Peer::Silent, {"--device", "DEVICE", "--link", "TAKEN"},
         End::ByItself, 0, 1},
        {"rwtool, SIGINT in the middle of a call", RWTOOL_PATH, Peer::Silent, {"--device", "DEVICE", "sense"},
         End::Signal, SIGINT, 130},
        {"rwtool --trace, SIGINT in the middle of a call", RWTOOL_PATH, Peer::Silent,
         {"--trace", "--device", "DEVICE", "sense"}, End::Signal, SIGINT, 130},
        {"rwtool, a normal end", RWTOOL_PATH, Peer::Emulator, {"--device", "DEVICE", "sense"}, End::ByItself, 0, 0},
        {"rwtool --trace, a normal end", RWTOOL_PATH, Peer::Emulator, {"--trace", "--device", "DEVICE", "sense"},
         End::ByItself, 0, 0},
    };
    const std::string taken = file("taken");
    std::ofstream(taken) << "in the way\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The peer: a terminal nobody answers on, or an emulated reader.
        int master = -1;
        std::string device;
        std::unique_ptr<emu::PtyEmulator> reader;
        if (row.peer == Peer::Silent) {
            master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(master, 0);
            ASSERT_EQ(grantpt(master), 0);
            ASSERT_EQ(unlockpt(master), 0);
            device = ptsname(master);
        } else {
            reader = std::make_unique<emu::PtyEmulator>();
            reader->start();
            device = reader->slavePath();
        }
        // Held through the run: it reads the settings afterwards however the
        // tool left exclusive use.
        const int held = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string found = makeCooked(held);
        ASSERT_NE(found.find(' '), std::string::npos);
        ASSERT_FALSE(exclusive(held));

        std::vector<std::string> args;
        for (const std::string &a : row.args) {
            args.push_back(a == "DEVICE" ? device : a == "LINK" ? file("link") : a == "TAKEN" ? taken : a);
        }
        const Started run =
            spawn(row.program, args, row.end == End::FailedWrite ? "/dev/full" : file("out"), file("err"));
        if (row.end != End::ByItself) {
            ASSERT_TRUE(waitUntilTaken(held, found)) << readFile(run.err);
            // rwsniff takes its signals once it relays: the link tells.
            for (int i = 0; i < 500 && std::string(row.program) == RWSNIFF_PATH && !std::filesystem::exists(file("link"));
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (row.end == End::Signal) {
                kill(run.pid, row.signal);
            } else {
                const uint8_t frame[] = {0x21, 0x00, 0x00, 0x21};
                ASSERT_EQ(::write(master, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
            }
        }
        EXPECT_EQ(finish(run), row.status) << readFile(run.err);
        if (row.end == End::FailedWrite) {
            EXPECT_NE(readFile(run.err).find("standard output"), std::string::npos) << readFile(run.err);
        }
        EXPECT_EQ(settingsOf(held), found) << "flags, speeds and control characters as found";
        EXPECT_FALSE(exclusive(held)) << "exclusive use given back";
        ::close(held);
        if (master >= 0) {
            ::close(master);
        }
        reader.reset();
    }
}

}  // namespace
}  // namespace e2e
