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

}  // namespace
