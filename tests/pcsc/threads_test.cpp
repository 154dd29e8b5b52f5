// SPDX-License-Identifier: BSD-3-Clause
// Two readers of the driver on two threads at once, as pcscd drives them: the
// shared library itself over pseudo-terminals against two emulated readers.
// Every answer is the one its own command asked for; while one reader is
// silent or busy powering its card down, commands on the other keep their
// normal time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

extern "C" {
#include <ifdhandler.h>
}

#include "emulator/card_app.h"
#include "emulator/pty_emulator.h"
#include "emulator/reader_model.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr DWORD kLunA = 0x00000;
constexpr DWORD kLunB = 0x10000;
const Bytes kGetChallenge{0x00, 0x84, 0x00, 0x00, 0x08};

struct Driver {
    void *library = nullptr;
    RESPONSECODE (*create)(DWORD, LPSTR) = nullptr;
    RESPONSECODE (*close)(DWORD) = nullptr;
    RESPONSECODE (*power)(DWORD, DWORD, PUCHAR, PDWORD) = nullptr;
    RESPONSECODE (*transmit)(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR, PDWORD, PSCARD_IO_HEADER) = nullptr;
    RESPONSECODE (*presence)(DWORD) = nullptr;
    RESPONSECODE (*capabilities)(DWORD, DWORD, PDWORD, PUCHAR) = nullptr;

    bool load()
    {
        library = dlopen(RW_IFD_DRIVER, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return false;
        }
        create = reinterpret_cast<decltype(create)>(dlsym(library, "IFDHCreateChannelByName"));
        close = reinterpret_cast<decltype(close)>(dlsym(library, "IFDHCloseChannel"));
        power = reinterpret_cast<decltype(power)>(dlsym(library, "IFDHPowerICC"));
        transmit = reinterpret_cast<decltype(transmit)>(dlsym(library, "IFDHTransmitToICC"));
        presence = reinterpret_cast<decltype(presence)>(dlsym(library, "IFDHICCPresence"));
        capabilities = reinterpret_cast<decltype(capabilities)>(dlsym(library, "IFDHGetCapabilities"));
        return create && close && power && transmit && presence && capabilities;
    }
    ~Driver()
    {
        if (library != nullptr) {
            dlclose(library);
        }
    }

    RESPONSECODE command(DWORD lun, const Bytes &apdu, Bytes &reply) const
    {
        reply.assign(300, 0);
        DWORD length = static_cast<DWORD>(reply.size());
        SCARD_IO_HEADER send{1, 8};
        SCARD_IO_HEADER received{0, 0};
        const RESPONSECODE code = transmit(lun, send, const_cast<uint8_t *>(apdu.data()),
                                           static_cast<DWORD>(apdu.size()), reply.data(), &length, &received);
        reply.resize(length);
        return code;
    }
    RESPONSECODE powerUp(DWORD lun) const
    {
        std::array<UCHAR, MAX_ATR_SIZE> atr{};
        DWORD length = MAX_ATR_SIZE;
        return power(lun, IFD_POWER_UP, atr.data(), &length);
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class ReadersAtOnce : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver.load()) << dlerror();
        // At the line's pace, so that a command takes the time it takes on a
        // reader (about 30 ms for GET CHALLENGE).
        emu::Config aConfig;
        aConfig.pace = true;
        bConfig.pace = true;
        a = std::make_unique<emu::PtyEmulator>(aConfig);
        b = std::make_unique<emu::PtyEmulator>(bConfig);
        a->start();
        b->start();
        std::string pathA = a->slavePath();
        std::string pathB = b->slavePath();
        ASSERT_EQ(driver.create(kLunA, pathA.data()), IFD_SUCCESS);
        ASSERT_EQ(driver.create(kLunB, pathB.data()), IFD_SUCCESS);
        ASSERT_EQ(driver.powerUp(kLunA), IFD_SUCCESS);
        ASSERT_EQ(driver.powerUp(kLunB), IFD_SUCCESS);
    }
    void TearDown() override
    {
        if (driver.library != nullptr) {
            (void)driver.close(kLunA);
            (void)driver.close(kLunB);
        }
    }

    // GET CHALLENGE on reader A, count times: how long each took, in ms.
    std::vector<double> timeA(int count)
    {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            Bytes reply;
            const auto start = Clock::now();
            const RESPONSECODE code = driver.command(kLunA, kGetChallenge, reply);
            times.push_back(ms(Clock::now() - start));
            EXPECT_EQ(code, IFD_SUCCESS) << i;
            EXPECT_EQ(reply.size(), 10u) << i;
        }
        return times;
    }

    Driver driver;
    emu::Config bConfig;
    std::unique_ptr<emu::PtyEmulator> a;
    std::unique_ptr<emu::PtyEmulator> b;
};

TEST_F(ReadersAtOnce, TheDriverTellsTheResourceManagerThatReadersMayBeUsedAtOnce)
{
    UCHAR value = 0xEE;
    DWORD length = 1;
    ASSERT_EQ(driver.capabilities(kLunA, TAG_IFD_THREAD_SAFE, &length, &value), IFD_SUCCESS);
    EXPECT_EQ(value, 1);
}

// Reader B falls silent in the middle of its work: a command on it runs into
// the library's time-outs and a presence poll waits behind it; on reader A
// meanwhile each command takes its normal time.
TEST_F(ReadersAtOnce, CommandsOnOneReaderKeepTheirTimeWhileTheOtherIsSilent)
{
    const std::vector<double> normal = timeA(20);
    b->withModel([](emu::ReaderModel &model) { model.config().silentAfter = model.blocksReceived(); });
    std::atomic<bool> bDone{false};
    std::thread onB([&] {
        Bytes reply;
        (void)driver.command(kLunB, kGetChallenge, reply);
        (void)driver.presence(kLunB);
        bDone = true;
    });
    std::thread pollB([&] {
        while (!bDone) {
            (void)driver.presence(kLunB);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // B's command is on the line and waiting for its answer; once B answers
    // again, the library's retries may still bring it to an end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<double> during = timeA(20);
    EXPECT_FALSE(bDone.load()) << "reader B was to be still waiting";
    b->withModel([](emu::ReaderModel &model) { model.config().silentAfter = -1; });
    onB.join();
    pollB.join();

    const double normalMedian = median(normal);
    const double limit = std::max(2 * normalMedian, normalMedian + 100);
    EXPECT_LE(median(during), 2 * normalMedian) << "normal " << normalMedian << " ms";
    EXPECT_LE(*std::max_element(during.begin(), during.end()), limit) << "normal " << normalMedian << " ms";
    std::printf("GET CHALLENGE on A: %.1f ms normally, %.1f ms (at most %.1f) while B is silent\n", normalMedian,
                median(during), *std::max_element(during.begin(), during.end()));
}

// Both readers busy at once, each with commands of its own and the presence
// polls between them: every answer is the one its command asked for.
TEST_F(ReadersAtOnce, EachReaderGetsItsOwnAnswers)
{
    const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
    Bytes reply;
    ASSERT_EQ(driver.command(kLunA, select, reply), IFD_SUCCESS);
    ASSERT_EQ(driver.command(kLunB, select, reply), IFD_SUCCESS);
    const Bytes content = emu::binaryContent();
    std::atomic<int> wrong{0};
    // EF 0101 by SFI, each reader at offsets of its own.
    auto run = [&](DWORD lun, uint8_t firstOffset) {
        for (int i = 0; i < 30; ++i) {
            const auto offset = static_cast<uint8_t>(firstOffset + 2 * i);
            Bytes answer;
            const RESPONSECODE code = driver.command(lun, {0x00, 0xB0, 0x81, offset, 0x20}, answer);
            Bytes expected(content.begin() + offset, content.begin() + offset + 0x20);
            expected.push_back(0x90);
            expected.push_back(0x00);
            if (code != IFD_SUCCESS || answer != expected || driver.presence(lun) != IFD_ICC_PRESENT) {
                ++wrong;
            }
        }
    };
    std::thread onA(run, kLunA, 0);
    std::thread onB(run, kLunB, 1);
    onA.join();
    onB.join();
    EXPECT_EQ(wrong.load(), 0);
}

class ReadersAtOnceBusyB : public ReadersAtOnce {
protected:
    void SetUp() override
    {
        // B's reader answers "busy" to the power-down for 3 s.
        bConfig.busyMs = 3000;
        ReadersAtOnce::SetUp();
    }
};

TEST_F(ReadersAtOnceBusyB, CommandsOnOneReaderKeepTheirTimeWhileTheOtherPowersDown)
{
    const std::vector<double> normal = timeA(20);
    std::atomic<bool> bDone{false};
    RESPONSECODE bCode = IFD_COMMUNICATION_ERROR;
    const auto bStart = Clock::now();
    double bTook = 0;
    std::thread onB([&] {
        bCode = driver.power(kLunB, IFD_POWER_DOWN, nullptr, nullptr);
        bTook = ms(Clock::now() - bStart);
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<double> during = timeA(20);
    EXPECT_FALSE(bDone.load()) << "reader B was to be still powering down";
    onB.join();
    EXPECT_EQ(bCode, IFD_SUCCESS);
    EXPECT_GE(bTook, 2500);

    const double normalMedian = median(normal);
    const double limit = std::max(2 * normalMedian, normalMedian + 100);
    EXPECT_LE(median(during), 2 * normalMedian) << "normal " << normalMedian << " ms";
    EXPECT_LE(*std::max_element(during.begin(), during.end()), limit) << "normal " << normalMedian << " ms";
    std::printf("GET CHALLENGE on A: %.1f ms normally, %.1f ms (at most %.1f) while B powers down (%.0f ms)\n",
                normalMedian, median(during), *std::max_element(during.begin(), during.end()), bTook);
    // And B works again.
    ASSERT_EQ(driver.powerUp(kLunB), IFD_SUCCESS);
    Bytes reply;
    EXPECT_EQ(driver.command(kLunB, kGetChallenge, reply), IFD_SUCCESS);
}

}  // namespace
