// SPDX-License-Identifier: BSD-3-Clause
// The port table and the serial line against the simulated line.
#include <gtest/gtest.h>

#include <cstring>

#include "link/link.h"
#include "peer.h"
#include "reset.h"
#include "rwdriver.h"

using namespace sim;
using namespace wire;

namespace {

// Drives the COM_ functions against a simulated serial line with its own clock, which the tests
// read to check waiting times to the millisecond. SetUp() clears the simulation and the port state
// and puts a device on port 1. A ScriptedPeer plays the far end from steps that give the frame
// expected, the answer, the delay before it and the pause between its bytes. The transfer writes
// the reply over the frame in the same buffer; the tests then look at the status, the length, the
// port table and the recorded platform calls. A port has to be opened before a transfer can
// succeed.
class Link : public ::testing::Test {
protected:
    // Tests that loop over cases also call this by hand, so that a case starts with the port
    // closed and without the records of the one before.
    void SetUp() override
    {
        reset();
        resetLinkState();
        addDevice(1);
    }

    // A transfer on port 1 with the reader route's time-outs.
    int32_t transfer(Bytes frame, int32_t *length, std::array<uint8_t, 272> &buffer)
    {
        // The frame must fit the 272 bytes. The length goes in as the bytes to send and comes back
        // as the bytes received.
        std::copy(frame.begin(), frame.end(), buffer.begin());
        *length = static_cast<int32_t>(frame.size());
        return COM_Transfer(1, length, buffer.data(), 9600, 2000, 100);
    }
};

TEST_F(Link, PortTableHoldsItsDefaultsAtLoad)
{
    for (int port = 0; port < PORT_TABLE_SIZE; ++port) {
        const PortContext &p = PortTable[static_cast<size_t>(port)];
        EXPECT_EQ(p.linkBroken, 0);
        EXPECT_EQ(p.protocol, 0);
        EXPECT_EQ(p.readerIfs, 254);
        EXPECT_EQ(p.cardIfsc, 32);
        EXPECT_EQ(p.wtxMultiplier, 1);
        EXPECT_EQ(p.cwtMs, 1000);
        EXPECT_EQ(p.bwtMs, 2000);
        // The four sequence numbers joined by OR are zero just when each of them is zero.
        EXPECT_EQ(p.readerSendSeq | p.readerRecvSeq | p.cardSendSeq | p.cardRecvSeq, 0);
        EXPECT_EQ(p.nodeAddress, 1);
        EXPECT_EQ(p.baudRate, 9600);
        uint32_t bits = 0;
        // Copying the bits out allows an exact comparison: 0x40533333 is the single-precision
        // number nearest to 3.3.
        std::memcpy(&bits, &p.clockMHz, sizeof bits);
        EXPECT_EQ(bits, 0x40533333u);
        EXPECT_EQ(p.fi, 1);
        EXPECT_EQ(p.di, 1);
        EXPECT_EQ(p.openPort, 0);
    }
}

TEST_F(Link, DeviceNameIsComAndTheDigit)
{
    // Four characters and the closing null fill the array exactly, so a port number of two digits
    // would not fit.
    char name[5];
    COM_DeviceName(1, name);
    EXPECT_STREQ(name, "COM1");
    COM_DeviceName(4, name);
    EXPECT_STREQ(name, "COM4");
}

TEST_F(Link, OpenRaisesDtrThenRtsAndWaits200Ms)
{
    ASSERT_EQ(COM_Open(1), 0);
    EXPECT_TRUE(PORT_IsOpen(1));
    // The records keep the order of the calls, so comparing the whole list catches a swapped,
    // missing or additional modem line change.
    std::vector<int32_t> escapes;
    for (const Record &r : records()) {
        if (r.call == Call::Escape) {
            escapes.push_back(r.value);
        }
    }
    EXPECT_EQ(escapes, (std::vector<int32_t>{PLAT_SETDTR, PLAT_SETRTS}));
    EXPECT_EQ(sleptMs(), 200);
    EXPECT_EQ(callCount(Call::ClearErrors), 1);
}

TEST_F(Link, OpenTwiceKeepsTheFirstHandle)
{
    ASSERT_EQ(COM_Open(1), 0);
    const PlatformHandle first = ComHandleTable[1];
    EXPECT_EQ(COM_Open(1), static_cast<int32_t>(RW_ERR_ALREADY_OPEN));
    EXPECT_EQ(ComHandleTable[1], first);
    // One platform open in total shows that the second attempt was refused before it reached the
    // device, so no second handle could leak.
    EXPECT_EQ(callCount(Call::Open), 1);
    EXPECT_EQ(openHandles(), 1);
}

TEST_F(Link, MissingDeviceCannotBeOpened)
{
    EXPECT_EQ(COM_Open(2), static_cast<int32_t>(RW_ERR_OPEN));
    EXPECT_FALSE(PORT_IsOpen(2));
    // A failed open returns before the 200 ms wait that follows a successful one.
    EXPECT_EQ(sleptMs(), 0);
}

TEST_F(Link, ModemLineFailuresAreIgnored)
{
    failNext(Call::ClearErrors);
    failNext(Call::Escape);
    EXPECT_EQ(COM_Open(1), 0);
    EXPECT_TRUE(PORT_IsOpen(1));
}

TEST_F(Link, CloseDropsDtrThenRtsAndAFailedCloseStillCloses)
{
    ASSERT_EQ(COM_Open(1), 0);
    // The platform's close fails once. The port must be marked closed all the same, or it could
    // not be opened again further down.
    failNext(Call::Close);
    EXPECT_EQ(COM_Close(1), static_cast<int32_t>(RW_ERR_CLOSE));
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(COM_Close(1), static_cast<int32_t>(RW_ERR_NOT_OPEN));
    std::vector<int32_t> escapes;
    for (const Record &r : records()) {
        if (r.call == Call::Escape) {
            escapes.push_back(r.value);
        }
    }
    // Two entries for the open and two for the first close: the second close, refused as not open,
    // touched no modem line.
    EXPECT_EQ(escapes, (std::vector<int32_t>{PLAT_SETDTR, PLAT_SETRTS, PLAT_CLRDTR, PLAT_CLRRTS}));
    EXPECT_EQ(COM_Open(1), 0);  // can be opened again
}

TEST_F(Link, ARecordHoldingAnotherPortNumberCountsAsClosed)
{
    // A port counts as open when its record holds the port's own number, so a 2 in the record of
    // port 1 does not do.
    PortTable[1].openPort = 2;
    EXPECT_FALSE(PORT_IsOpen(1));
    int32_t length = 4;
    // The frame is well formed, with 0x12 as the XOR of the three bytes before it, so the refusal
    // can come from the port alone. The length stays at 4 because nothing was sent or read.
    uint8_t frame[FRAME_MAX] = {0x12, 0x00, 0x00, 0x12};
    EXPECT_EQ(COM_Transfer(1, &length, frame, 9600, 2000, 100), -1);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(callCount(Call::Write), 0);
}

TEST_F(Link, TransferAppliesLineSettingsAndTimeoutsEveryTime)
{
    ASSERT_EQ(COM_Open(1), 0);
    ScriptedPeer peer({{block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), block(NAD_FROM_READER, I_NS0, {1, 2, 0, 0})}});
    std::array<uint8_t, 272> buffer{};
    int32_t length = 0;
    ASSERT_EQ(transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), &length, buffer), 0);
    EXPECT_TRUE(peer.done()) << peer.report();
    // Three bytes of prologue, four of data and one check byte.
    EXPECT_EQ(length, 8);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), block(NAD_FROM_READER, I_NS0, {1, 2, 0, 0}));

    const Record *set = nullptr;
    const Record *timeouts = nullptr;
    // Later records replace earlier ones, so the settings checked are the last ones made before
    // the reply was read.
    for (const Record &r : records()) {
        if (r.call == Call::SetState) set = &r;
        if (r.call == Call::SetTimeouts) timeouts = &r;
    }
    ASSERT_TRUE(set && timeouts);
    EXPECT_EQ(set->settings.baudRate, 9600u);
    EXPECT_EQ(set->settings.byteSize, 8);
    EXPECT_EQ(set->settings.parity, PLAT_EVENPARITY);
    EXPECT_EQ(set->settings.stopBits, PLAT_ONESTOPBIT);
    // The interval of 100 ms and the constant of 2000 ms are the last two arguments that
    // transfer() passes on, in reverse order.
    EXPECT_EQ(timeouts->timeouts.readIntervalTimeout, 100u);
    EXPECT_EQ(timeouts->timeouts.readTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts->timeouts.readTotalTimeoutConstant, 2000u);
    EXPECT_EQ(timeouts->timeouts.writeTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(timeouts->timeouts.writeTotalTimeoutConstant, 0u);
}

// Each row: what the peer sends back and what the transfer reports.
struct ReadCase {
    const char *name;
    Bytes answer;
    // Pause between two bytes of the answer. At 150 ms it exceeds the interval time-out of 100 ms,
    // so the read ends after the first byte.
    int64_t gapMs;
    int32_t status;
    // Bytes received, reported for an incomplete answer as well.
    int32_t length;
};

TEST_F(Link, ReadFrameOutcomes)
{
    const Bytes len10 = block(NAD_FROM_READER, I_NS0, repeat(0xAB, 10));
    // The status tells how far the answer got. Fewer than the three prologue bytes give -2; a full
    // prologue with too little behind it gives -7. With LEN 10 the block needs 14 bytes, and the 8
    // that come are the prologue and five more.
    const ReadCase cases[] = {
        {"complete empty block", block(NAD_FROM_READER, R_NR0), 0, 0, 4},
        {"no answer", {}, 0, -2, 0},
        {"NAD and PCB only", {0x21, 0x00}, 0, -2, 2},
        {"LEN 10, five more bytes", truncated(len10, 8), 0, -7, 8},
        {"LEN 255 fills 259 bytes", block(NAD_FROM_READER, I_NS0, repeat(0x55, 255)), 0, 0, 259},
        {"gap above the interval time-out", block(NAD_FROM_READER, I_NS0, {1, 2, 3}), 150, -2, 1},
    };
    ASSERT_EQ(COM_Open(1), 0);
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The empty first entry asks for no particular frame, since these cases are about the
        // answer.
        ScriptedPeer peer({{{}, c.answer, 0, c.gapMs}});
        std::array<uint8_t, 272> buffer{};
        int32_t length = 99;
        EXPECT_EQ(transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), &length, buffer), c.status);
        EXPECT_EQ(length, c.length);
        if (c.status == 0) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.answer);
        }
    }
}

TEST_F(Link, SilentLineTakesTheTotalTimeout)
{
    ASSERT_EQ(COM_Open(1), 0);
    const int64_t start = nowMs();
    std::array<uint8_t, 272> buffer{};
    int32_t length = 0;
    EXPECT_EQ(transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), &length, buffer), -2);
    // No peer is set, so no first byte comes. The 100 ms limit between bytes does not end the read
    // early, and the full 2000 ms pass.
    EXPECT_EQ(nowMs() - start, 2000);
}

// A reply's total time-out counts from the end of the frame on the line, be
// it that the write waited for it to leave or that the device took the frame
// at once: a card with BWT 1757 ms answering a 258-byte block (296 ms at
// 9600 8E1) 1507 ms after its end is in time, and one answering at once is
// taken at once.
TEST_F(Link, ReplyTimeOutCountsFromTheEndOfTheFrameOnTheLine)
{
    constexpr int32_t BWT_MS = 1757;
    constexpr int64_t FRAME_ON_LINE_MS = 296;
    const Bytes sent = block(NAD_CARD, I_NS0, Bytes(254, 0x42));
    const Bytes answer = block(NAD_CARD, I_NS0, {0x90, 0x00});
    struct Case {
        LineModel model;
        int64_t replyMs;  // after the frame has reached the card
        int32_t status;
        int64_t elapsedMs;
    };
    // A reply 1507 ms after the frame's end arrives at 296 + 1507 = 1803 ms, or at 1507 ms where
    // the line takes no time. At exactly 1757 ms it is still in time; one millisecond later the
    // transfer gives up at 296 + 1757 = 2053 ms.
    const Case cases[] = {
        {LineModel::Instant, BWT_MS - 250, 0, BWT_MS - 250},
        {LineModel::Draining, BWT_MS - 250, 0, FRAME_ON_LINE_MS + BWT_MS - 250},
        {LineModel::Buffered, BWT_MS - 250, 0, FRAME_ON_LINE_MS + BWT_MS - 250},
        {LineModel::Buffered, 0, 0, FRAME_ON_LINE_MS},
        {LineModel::Draining, BWT_MS, 0, FRAME_ON_LINE_MS + BWT_MS},
        {LineModel::Buffered, BWT_MS + 1, -2, FRAME_ON_LINE_MS + BWT_MS},
        {LineModel::Draining, BWT_MS + 1, -2, FRAME_ON_LINE_MS + BWT_MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.model)) + ", reply after " + std::to_string(c.replyMs));
        SetUp();
        ASSERT_EQ(COM_Open(1), 0);
        setLineModel(1, c.model);
        ScriptedPeer peer({{sent, answer, c.replyMs}});
        std::array<uint8_t, 272> buffer{};
        std::copy(sent.begin(), sent.end(), buffer.begin());
        int32_t length = static_cast<int32_t>(sent.size());
        const int64_t start = nowMs();
        EXPECT_EQ(COM_Transfer(1, &length, buffer.data(), 9600, BWT_MS, 100), c.status);
        EXPECT_EQ(nowMs() - start, c.elapsedMs);
        if (c.status == 0) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), answer);
        }
        // Checks the constant itself: 258 bytes of 11 bits are 2838 bits, which take 295.6 ms,
        // rounded up to 296.
        EXPECT_EQ(lineTimeMs(1, sent.size()), FRAME_ON_LINE_MS) << "11 bits a byte at 9600 bit/s";
    }
}

// A total read time-out of 0 is no limit, on the simulated line as on the
// real one (both read through the same rules): the read waits for a reply
// that comes 30 s later, and on a line that stays silent it would wait for
// ever.
TEST_F(Link, ATotalOfZeroMakesTheReadWait)
{
    const Bytes sent = block(NAD_TO_READER, I_NS0, {0xD0, 0x31});
    const Bytes answer = block(NAD_FROM_READER, I_NS0, {0x90, 0x00});
    struct Case {
        int32_t totalMs;
        bool answered;
        int32_t status;
        int64_t elapsedMs;
        // The simulation does not hang on a read without an end: it fails it with -10, lets no
        // time pass and notes it for waitedForEver().
        bool forEver;
    };
    // The middle case has an answer too, but it comes after 30 s, long after the limit of 2 s.
    for (const Case &c : {Case{0, true, 0, 30000, false}, Case{2000, true, -2, 2000, false},
                          Case{0, false, -10, 0, true}}) {
        SCOPED_TRACE(std::to_string(c.totalMs) + (c.answered ? " answered" : " silent"));
        SetUp();
        ASSERT_EQ(COM_Open(1), 0);
        ScriptedPeer peer({{sent, c.answered ? answer : Bytes{}, 30000}});
        std::array<uint8_t, 272> buffer{};
        std::copy(sent.begin(), sent.end(), buffer.begin());
        int32_t length = static_cast<int32_t>(sent.size());
        const int64_t start = nowMs();
        EXPECT_EQ(COM_Transfer(1, &length, buffer.data(), 9600, c.totalMs, 100), c.status);
        EXPECT_EQ(nowMs() - start, c.elapsedMs);
        EXPECT_EQ(waitedForEver(), c.forEver);
    }
}

TEST_F(Link, StaleBytesArePurgedBeforeTheWrite)
{
    ASSERT_EQ(COM_Open(1), 0);
    // These four bytes form a valid block. Without the purge the transfer would take them for its
    // reply and still report success, which is why the content is compared below.
    queue(1, {0x21, 0x00, 0x00, 0x21});  // left over from an earlier reply
    // Lets the queued bytes arrive, so that they are already waiting when the transfer starts.
    advanceMs(10);
    ScriptedPeer peer({{{}, block(NAD_FROM_READER, I_NS1, {9, 9, 0, 0})}});
    std::array<uint8_t, 272> buffer{};
    int32_t length = 0;
    ASSERT_EQ(transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), &length, buffer), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), block(NAD_FROM_READER, I_NS1, {9, 9, 0, 0}));
}

// Each row: the platform call that fails once, the status, the length after
// the transfer, and whether the port is still open.
struct FailCase {
    Call call;
    // How many calls of this kind succeed before the failing one; 1 makes the second read fail.
    int skip;
    int32_t status;
    int32_t length;
    bool open;
};

TEST_F(Link, PlatformFailuresDuringATransfer)
{
    // A failure while the line is being set up closes the port and gives -1. A failed write or
    // read gives -10 and leaves the port open, with length 0 even if the prologue had already
    // come.
    const FailCase cases[] = {
        {Call::GetState, 0, -1, 0, false},
        {Call::SetState, 0, -1, 0, false},
        {Call::SetTimeouts, 0, -1, 0, false},
        {Call::Write, 0, -10, 0, true},
        {Call::Read, 0, -10, 0, true},  // prologue read
        {Call::Read, 1, -10, 0, true},  // INF and LRC read
        {Call::Purge, 0, 0, 8, true},   // ignored
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(std::string(callName(c.call)) + " skip " + std::to_string(c.skip));
        reset();
        resetLinkState();
        addDevice(1);
        ASSERT_EQ(COM_Open(1), 0);
        ScriptedPeer peer({{{}, block(NAD_FROM_READER, I_NS0, {1, 2, 0, 0})}});
        // Armed after the open, so that the failure falls in the transfer and is not used up by a
        // call that COM_Open makes.
        failNext(c.call, c.skip);
        std::array<uint8_t, 272> buffer{};
        int32_t length = 0;
        EXPECT_EQ(transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), &length, buffer), c.status);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(PORT_IsOpen(1), c.open);
        if (!c.open) {
            // The handle was closed with the port; the next transfer finds it closed.
            EXPECT_EQ(openHandles(), 0);
            EXPECT_EQ(transfer(block(NAD_TO_READER, I_NS0, {0xD0, 0x31}), &length, buffer), -1);
            // The failed transfer has already closed the port, so closing it again is refused.
            EXPECT_EQ(COM_Close(1), static_cast<int32_t>(RW_ERR_NOT_OPEN));
        }
    }
}

TEST_F(Link, AWriteOfNothingIsAFailure)
{
    ASSERT_EQ(COM_Open(1), 0);
    // The port is open, so the refusal comes from the length of 0, with the same code as a failed
    // write.
    EXPECT_EQ(COM_WriteFrame(1, 0, nullptr), -10);
}

}  // namespace
