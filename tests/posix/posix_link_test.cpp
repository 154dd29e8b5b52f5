// SPDX-License-Identifier: BSD-3-Clause
// The serial layer on the POSIX backend, over a pseudo-terminal found through
// RW_COMn: what the reader's side of the line sees and answers.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link/link.h"
#include "pty.h"
#include "rwdriver.h"

namespace {

class PosixLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        PortTable[1] = PORT_DEFAULTS;
        PortTable[2] = PORT_DEFAULTS;
        ASSERT_EQ(setenv("RW_COM1", pty_.slave(), 1), 0);
        ASSERT_EQ(setenv("RW_COM2", pty_.slave(), 1), 0);
    }
    void TearDown() override
    {
        (void)COM_Close(1);
        unsetenv("RW_COM1");
        unsetenv("RW_COM2");
    }

    Pty pty_;
};

TEST_F(PosixLink, FrameTransferOverAPseudoTerminal)
{
    ASSERT_EQ(COM_Open(1), 0);
    EXPECT_EQ(COM_Open(1), static_cast<int32_t>(RW_ERR_ALREADY_OPEN));
    // The same device under another port is in use already.
    EXPECT_EQ(COM_Open(2), static_cast<int32_t>(RW_ERR_OPEN));

    // Stale bytes ahead of the reply are purged; XON, XOFF and CR in the
    // reply are data. Even parity is asked for and the pty runs without it.
    pty_.send({0xEE, 0xEE});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<uint8_t> sent = {0x21, 0x00, 0x02, 0xD0, 0xC0, 0x33};
    const std::vector<uint8_t> reply = {0x12, 0x00, 0x03, 0x11, 0x13, 0x0D, 0x0F};
    std::vector<uint8_t> seen;
    std::thread reader([&] {
        seen = pty_.receive(sent.size(), 1000);
        pty_.send(reply);
    });
    std::array<uint8_t, FRAME_MAX> frame{};
    std::copy(sent.begin(), sent.end(), frame.begin());
    int32_t length = static_cast<int32_t>(sent.size());
    EXPECT_EQ(COM_Transfer(1, &length, frame.data(), 9600, 2000, 100), 0);
    reader.join();
    EXPECT_EQ(seen, sent);
    ASSERT_EQ(length, static_cast<int32_t>(reply.size()));
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), frame.begin()));

    // No answer: the prologue read ends on its total time-out.
    length = 4;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(COM_Transfer(1, &length, frame.data(), 9600, 300, 100), -2);
    EXPECT_EQ(length, 0);
    EXPECT_GE(elapsedMs(start), 295);

    EXPECT_EQ(COM_Close(1), 0);
    EXPECT_EQ(COM_Open(2), 0) << "closing released the device";
    EXPECT_EQ(COM_Close(2), 0);
}

TEST_F(PosixLink, DeviceWithoutLineSettingsClosesOnTheFirstTransfer)
{
    std::string path = (std::filesystem::temp_directory_path() / "rw_posix_link_XXXXXX").string();
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(setenv("RW_COM1", path.c_str(), 1), 0);
    ASSERT_EQ(COM_Open(1), 0);
    std::array<uint8_t, FRAME_MAX> frame{0x21, 0x00, 0x00, 0x21};
    int32_t length = 4;
    EXPECT_EQ(COM_Transfer(1, &length, frame.data(), 9600, 300, 100), -1);
    EXPECT_EQ(COM_Close(1), static_cast<int32_t>(RW_ERR_NOT_OPEN));
    unlink(path.c_str());
}

// The device is given back with the line settings it was found with, on
// every path that closes it: a clean close, an open whose reader never
// answered (the port is closed again), and a line setting that failed. A
// pseudo-terminal starts cooked, as a console does.
TEST_F(PosixLink, TheDeviceGetsBackTheSettingsItWasFoundWith)
{
    // Looks at the line from beside the library, with a descriptor of its own.
    const int observer = open(pty_.slave(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    termios found{};
    ASSERT_EQ(tcgetattr(observer, &found), 0);
    ASSERT_NE(found.c_lflag & ICANON, 0u) << "the pseudo-terminal is not cooked to begin with";
    // Values that raw 9600 does not have, so that any one left changed shows.
    found.c_cc[VMIN] = 1;
    found.c_cc[VTIME] = 7;
    found.c_iflag |= ICRNL | IXON;
    ASSERT_EQ(cfsetispeed(&found, B38400), 0);
    ASSERT_EQ(cfsetospeed(&found, B38400), 0);
    ASSERT_EQ(tcsetattr(observer, TCSANOW, &found), 0);
    ASSERT_EQ(tcgetattr(observer, &found), 0);

    struct Path {
        const char *name;
        int32_t baudRate;     // of the transfer
        bool answered;        // the far end answers the frame
        int32_t transferStatus;
        int32_t closeResult;  // COM_Close afterwards
    };
    const std::vector<Path> paths = {
        {"open, exchange, close", 9600, true, 0, 0},
        {"open whose reader is silent, closed again", 9600, false, -2, 0},
        {"line setting refused", 12345, false, -1, static_cast<int32_t>(RW_ERR_NOT_OPEN)},
    };
    const std::vector<uint8_t> sent = {0x12, 0xC0, 0x00, 0xD2};
    const std::vector<uint8_t> reply = {0x21, 0xE0, 0x00, 0xC1};
    for (const Path &p : paths) {
        ASSERT_EQ(COM_Open(1), 0) << p.name;
        termios during{};
        ASSERT_EQ(tcgetattr(observer, &during), 0);
        EXPECT_EQ(during.c_lflag & ICANON, 0u) << p.name << ": the line is raw while in use";
        std::thread far([&] {
            if (p.answered && pty_.receive(sent.size(), 1000) == sent) {
                pty_.send(reply);
            }
        });
        std::array<uint8_t, FRAME_MAX> frame{};
        std::copy(sent.begin(), sent.end(), frame.begin());
        int32_t length = static_cast<int32_t>(sent.size());
        EXPECT_EQ(COM_Transfer(1, &length, frame.data(), p.baudRate, 200, 100), p.transferStatus) << p.name;
        far.join();
        EXPECT_EQ(COM_Close(1), p.closeResult) << p.name;

        termios after{};
        ASSERT_EQ(tcgetattr(observer, &after), 0);
        EXPECT_EQ(after.c_iflag, found.c_iflag) << p.name;
        EXPECT_EQ(after.c_oflag, found.c_oflag) << p.name;
        EXPECT_EQ(after.c_cflag, found.c_cflag) << p.name;
        EXPECT_EQ(after.c_lflag, found.c_lflag) << p.name;
        EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&found)) << p.name;
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found)) << p.name;
        EXPECT_TRUE(std::equal(std::begin(after.c_cc), std::end(after.c_cc), std::begin(found.c_cc))) << p.name;
        // Drop what the far end may have left for the next path.
        (void)tcflush(observer, TCIOFLUSH);
        (void)pty_.receive(64, 20);
    }
    close(observer);
}

}  // namespace
