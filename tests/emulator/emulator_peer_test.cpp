// SPDX-License-Identifier: BSD-3-Clause
// The reader model as the simulated line's peer: frames written on the line
// reach the model at virtual time, and its answers arrive after its delays.
#include <gtest/gtest.h>

#include "emulator_peer.h"
#include "host.h"
#include "platform/platform.h"

namespace emutest {
namespace {

struct Line {
    Line()
    {
        sim::reset();
        sim::addDevice(1);
        handle = PLAT_SerialOpen("COM1");
        const PlatformLineSettings line{9600, 8, PLAT_EVENPARITY, PLAT_ONESTOPBIT};
        const PlatformTimeouts t{100, 0, 2000, 0, 0};
        PLAT_SerialConfigure(handle, &line, &t);
    }
    ~Line()
    {
        PLAT_SerialClose(handle);
        sim::setPeer(nullptr);
        sim::reset();
    }
    Bytes transfer(const Bytes &block, uint32_t want)
    {
        uint32_t n = 0;
        PLAT_SerialWrite(handle, block.data(), static_cast<uint32_t>(block.size()), &n);
        Bytes got(want);
        uint32_t received = 0;
        PLAT_SerialRead(handle, got.data(), want, &received);
        got.resize(received);
        return got;
    }
    PlatformHandle handle;
};

TEST(EmulatorPeer, AnswersOnTheSimulatedLineAfterTheModelsDelay)
{
    Line line;
    emu::Config config;
    config.busyMs = 300;
    config.busyReplyMs = 100;
    sim::EmulatorPeer peer(config);
    sim::setPeer(&peer);

    EXPECT_EQ(line.transfer(block(NAD_TO_READER, S_RESYNCH_REQUEST), 4), block(NAD_FROM_READER, S_RESYNCH_RESPONSE));
    line.transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0xE6, 0x00, 0x32}), 27);
    const int64_t start = sim::nowMs();
    EXPECT_EQ(line.transfer(block(NAD_TO_READER, I_NS1, {0xD0, 0xE1}), 8),
              block(NAD_FROM_READER, I_NS1, {0xA5, 0x5A, 0x00, 0xB0}));
    EXPECT_EQ(sim::nowMs() - start, 100);
    EXPECT_EQ(peer.trace().size(), 6u) << peer.traceText();

    // Paced: the reply bytes come about a millisecond apart.
    peer.config().pace = true;
    const int64_t paced = sim::nowMs();
    EXPECT_EQ(line.transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0x30}), 8),
              block(NAD_FROM_READER, I_NS0, {0xA5, 0x5A, 0x00, 0x00}));
    EXPECT_EQ(sim::nowMs() - paced, 6 + 7);
}

}  // namespace
}  // namespace emutest
