// SPDX-License-Identifier: BSD-3-Clause
// Shared set-up of the engine's tests: a fresh simulated line with port 1
// open, every static of the link and the engine at its load-time value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "peer.h"
#include "reset.h"
#include "t1/t1.h"
#include "wire_vocabulary.h"

namespace t1test {

using namespace wire;

class T1Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        sim::resetLinkState();
        sim::resetEngineState();
        sim::addDevice(1);
        ASSERT_EQ(COM_Open(1), 0);
        start = sim::nowMs();
    }

    PortContext &port() { return PortTable[1]; }

    // Sends the message on the route through T1_Exchange; the reply is left in
    // `buffer` and its length in `length`.
    int32_t exchange(const Bytes &message, int32_t route = ROUTE_READER, size_t capacity = 8200)
    {
        buffer.assign(capacity, 0);
        std::copy(message.begin(), message.end(), buffer.begin());
        length = static_cast<int32_t>(message.size());
        return T1_Exchange(1, &length, buffer, route);
    }

    Bytes reply() const { return Bytes(buffer.begin(), buffer.begin() + length); }
    int64_t elapsed() const { return sim::nowMs() - start; }

    // The total read time-out applied before each transfer, in order.
    std::vector<uint32_t> totalTimeouts() const
    {
        std::vector<uint32_t> out;
        for (const auto &r : sim::records()) {
            if (r.call == sim::Call::SetTimeouts) {
                out.push_back(r.timeouts.readTotalTimeoutConstant);
            }
        }
        return out;
    }
    std::vector<uint32_t> intervalTimeouts() const
    {
        std::vector<uint32_t> out;
        for (const auto &r : sim::records()) {
            if (r.call == sim::Call::SetTimeouts) {
                out.push_back(r.timeouts.readIntervalTimeout);
            }
        }
        return out;
    }

    std::vector<uint8_t> buffer;
    int32_t length = 0;
    int64_t start = 0;
};

// The engine's record of port 1.
inline T1Port &engine() { return T1PortTable[1]; }

// Port 1's exchange context wired to two block buffers of its own, for
// calling the block operations directly.
struct Bench {
    T1Block block{};
    T1Block saved{};
    Bench()
    {
        engine().exchange = {};
        engine().exchange.blockBuffer = &block;
        engine().exchange.savedBlock = &saved;
        engine().protocol.currentPort = 1;
    }
    // The block as built: blockLength bytes.
    Bytes built() const { return Bytes(block.begin(), block.begin() + engine().exchange.blockLength); }
    // Puts a received frame into the block buffer as a transfer would.
    void receive(const Bytes &frame, int32_t lineStatus = 0)
    {
        std::copy(frame.begin(), frame.end(), block.begin());
        engine().exchange.blockLength = static_cast<int32_t>(frame.size());
        engine().exchange.stepStatus = lineStatus;
    }
};

#define EXPECT_PEER_DONE(peer) EXPECT_TRUE((peer).done()) << (peer).report()

}  // namespace t1test
