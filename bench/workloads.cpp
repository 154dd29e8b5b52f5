// SPDX-License-Identifier: BSD-3-Clause
#include "workloads.h"

namespace bench {

namespace {

// Builds the benchmark's table of workloads: command APDUs with the reply length and status word
// expected, the emulated card they run against and their repetition counts. workloads crosses the
// APDU sizes with two IFSC values, taking each command from commandOfSize, then adds READ BINARY
// on both card types and the sessions. The quick flag cuts sizes and repetitions and drops the T=0
// session.
const Bytes kSelectDf{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00};
const Bytes kSelectBinary{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01};
const Bytes kReadBinary256{0x00, 0xB0, 0x00, 0x00, 0x00};

emu::Config t1Card(uint8_t ifsc)
{
    emu::Config config;
    config.card = emu::CardType::T1;
    config.t1Ifsc = ifsc;
    return config;
}

}  // namespace

Bytes commandOfSize(size_t n, size_t *replyBytes, uint16_t *sw)
{
    // The shortest command made here has 5 bytes, so a smaller n still returns 5.
    if (n <= 5) {
        *replyBytes = 10;  // GET CHALLENGE: 8 random bytes and 90 00
        *sw = 0x9000;
        return {0x00, 0x84, 0x00, 0x00, 0x08};
    }
    // UPDATE BINARY, which the card does not know (6D 00) but takes whole;
    // 261 bytes is the longest short APDU (Lc 255, data, Le). Longer ones
    // carry Lc 0 and are refused with 67 00 once they have arrived.
    Bytes apdu{0x00, 0xD6, 0x00, 0x00, 0x00};
    // Lc is what follows the 5-byte header: n = 64 gives Lc 59. At 260 it reaches 255, and 261
    // keeps 255 because its last byte is Le, not data.
    if (n <= 261) {
        apdu[4] = static_cast<uint8_t>(n <= 260 ? n - 5 : 255);
    }
    for (size_t i = 5; i < n; ++i) {
        // 37 is odd, so the low byte runs through all 256 values before it repeats; the first one,
        // for i = 5, is 196.
        apdu.push_back(static_cast<uint8_t>(i * 37 + 11));  // every byte value, XON/XOFF among them
    }
    if (n == 261) {
        apdu.back() = 0x00;  // Le
    }
    *replyBytes = 2;
    *sw = n <= 261 ? 0x6D00 : 0x6700;
    return apdu;
}

const std::vector<Bytes> &sessionApdus()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<Bytes> apdus = {
        kSelectDf,
        kSelectBinary,
        {0x00, 0xB0, 0x00, 0x00, 0x20},
        {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x02},
        {0x00, 0xB2, 0x02, 0x04, 0x00},
        {0x00, 0x84, 0x00, 0x00, 0x08},
    };
    return apdus;
}

std::vector<Workload> workloads(bool quick)
{
    std::vector<Workload> all;
    const std::vector<size_t> sizes = quick ? std::vector<size_t>{5, 261}
                                            : std::vector<size_t>{5, 16, 64, 128, 261, 512, 1024, 2048, 4096, 8192};
    for (const uint8_t ifsc : {uint8_t{32}, uint8_t{254}}) {
        for (const size_t n : sizes) {
            Workload w;
            w.group = "T=1 IFSC " + std::to_string(ifsc);
            w.label = std::to_string(n);
            w.apduBytes = n;
            w.config = t1Card(ifsc);
            w.apdu = commandOfSize(n, &w.replyBytes, &w.sw);
            // Larger APDUs get fewer paced repetitions: 15 up to 128 bytes, 7 at 261, 3 at 512 and
            // 1024, 2 from 2048 on.
            w.paced = quick ? 1 : n >= 2048 ? 2 : n >= 512 ? 3 : n >= 261 ? 7 : 15;
            w.unpaced = quick ? 10 : n >= 2048 ? 20 : 100;
            all.push_back(w);
        }
    }
    for (const bool t0 : {false, true}) {
        Workload w;
        w.group = t0 ? "T=0" : "T=1 IFSC 254";
        w.label = t0 ? "READ BINARY 256, GET RESPONSE" : "READ BINARY 256";
        w.apduBytes = kReadBinary256.size();
        w.config = t1Card(254);
        if (t0) {
            w.config.card = emu::CardType::T0;
            w.config.t0HoldOutgoing = true;
            w.getResponses = 1;
        }
        // Both selections go out before the measured command, so their cost stays out of its
        // figures.
        w.setup = {kSelectDf, kSelectBinary};
        w.apdu = kReadBinary256;
        // Le 0 in a short APDU asks for 256 bytes; SW1 and SW2 make it 258.
        w.replyBytes = 258;
        w.paced = quick ? 1 : 15;
        w.unpaced = quick ? 10 : 100;
        all.push_back(w);
    }
    for (const bool t0 : {false, true}) {
        if (quick && t0) {
            continue;
        }
        // The APDU and reply fields keep their defaults, as a session is not one command;
        // rwbench_sim passes over this kind.
        Workload w;
        w.group = "session";
        w.label = t0 ? "T=0 card" : "T=1 card";
        w.kind = Kind::Session;
        w.config = t1Card(254);
        if (t0) {
            w.config.card = emu::CardType::T0;
        }
        w.paced = quick ? 1 : 9;
        w.unpaced = quick ? 3 : 20;
        all.push_back(w);
    }
    return all;
}

}  // namespace bench
