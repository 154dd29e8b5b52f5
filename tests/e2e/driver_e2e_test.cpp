// SPDX-License-Identifier: BSD-3-Clause
// The real librwdriver.so, loaded with dlopen and used through its eight
// exports only, over pseudo-terminals against the reader emulator running in
// this process. The expected bytes come from the virtual cards' file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/card_app.h"
#include "loaded_driver.h"
#include "port_readers.h"
#include "emulator/pty_emulator.h"
#include "wire.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A device's line settings, read through a descriptor of the test's own,
// opened before the library takes the device for itself; "" when unreadable.
std::string lineSettings(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return "";
    }
    std::string text = std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " +
                       std::to_string(t.c_cflag) + " " + std::to_string(t.c_lflag) + " " +
                       std::to_string(cfgetispeed(&t)) + " " + std::to_string(cfgetospeed(&t)) + " cc";
    for (const cc_t c : t.c_cc) {
        text += " " + std::to_string(c);
    }
    return text;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The FCI of DF 7F10 as the cards return it to a SELECT by name.
const Bytes kDfFci = hex("6F 13 82 01 38 83 02 7F 10 84 07 A0 00 00 00 01 02 03 8A 01 05");
const Bytes kSw9000{0x90, 0x00};
// SELECT EF 0101 by its path from the MF, without FCI.
const Bytes kSelectEf0101 = hex("00 A4 08 0C 04 7F 10 01 01");

Bytes binaryPart(size_t offset, size_t count)
{
    const Bytes all = emu::binaryContent();
    return Bytes(all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + count));
}

Bytes withSw(const Bytes &data, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00)
{
    Bytes out = data;
    out.push_back(sw1);
    out.push_back(sw2);
    return out;
}

struct Reply {
    uint32_t code = 0xFFFFFFFF;
    Bytes bytes;
    double ms = 0;
};

// The emulated readers of one test, one per port, and the library.
class DriverE2E : public ::testing::Test {
protected:
    void SetUp() override { forgetPortDevices(); }

    void TearDown() override
    {
        // Unload first: it closes the ports that are still open, and their
        // readers must still be there to answer.
        driver.unload();
        readers.clear();
    }

    emu::PtyEmulator &startReader(int port, emu::Config config = {})
    {
        emu::PtyOptions options;
        options.onTrace = [this, port](const emu::TraceEntry &entry) {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back({port, entry});
        };
        auto reader = startReaderOnPort(port, std::move(config), std::move(options));
        emu::PtyEmulator &ref = *reader;
        readers[port] = std::move(reader);
        return ref;
    }

    void load() { ASSERT_TRUE(driver.load()) << driver.error(); }

    // Open, then activate the card; the common start of the card tests.
    void openAndActivate(uint32_t port = 1)
    {
        ASSERT_EQ(driver.open(port), RW_OK);
        ASSERT_EQ(driver.activate(port, 1, 1, 0x10, 0), RW_OK);
    }

    Reply transmit(const Bytes &apdu, uint32_t port = 1)
    {
        // Room for the longest reply and a margin that must stay untouched.
        std::vector<uint8_t> buffer(8192 + 64, 0xEE);
        uint32_t length = 0;
        Reply r;
        const auto start = Clock::now();
        r.code = driver.transmit(port, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, buffer.data());
        r.ms = msSince(start);
        EXPECT_LE(length, 8192u);
        if (length <= 8192) {
            r.bytes.assign(buffer.begin(), buffer.begin() + length);
        }
        for (size_t i = 8192; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xEE) << "written past the reply buffer at " << i;
        }
        return r;
    }

    uint32_t sense(uint32_t &word, uint32_t port = 1)
    {
        uint32_t reserved = 0xDEAD;
        word = 0xDEAD;
        const uint32_t code = driver.sense(port, 1, &word, &reserved);
        EXPECT_EQ(reserved, 0u);
        return code;
    }

    std::vector<Block> blocks(int port = 1) { return blocksOf(readers.at(port)->trace()); }
    size_t traceSize(int port = 1) { return readers.at(port)->trace().size(); }
    // The blocks since a mark taken with traceSize().
    std::vector<Block> blocksSince(size_t mark, int port = 1)
    {
        auto trace = readers.at(port)->trace();
        trace.erase(trace.begin(), trace.begin() + static_cast<long>(std::min(mark, trace.size())));
        return blocksOf(trace);
    }

    struct Ordered {
        int port;
        emu::TraceEntry entry;
    };
    std::mutex orderMutex;
    std::vector<Ordered> order;  // every block of every reader, in the order they were handled

    std::map<int, std::unique_ptr<emu::PtyEmulator>> readers;
    LoadedDriver driver;  // after the readers: destroyed (unloaded) before them
};

// ---------------------------------------------------------------------------
// Complete sessions

struct SessionCase {
    const char *name;
    emu::CardType card;
    uint32_t senseWord;
    Bytes pps;  // the D0 E7 command of the activation; empty: none expected
};

void PrintTo(const SessionCase &c, std::ostream *os) { *os << c.name; }

class Session : public DriverE2E, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(Session, OpenSenseActivateApdusDeactivateEjectClose)
{
    const SessionCase &c = GetParam();
    emu::Config config;
    config.card = c.card;
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());

    ASSERT_EQ(driver.open(1), RW_OK);
    uint32_t word = 0;
    ASSERT_EQ(sense(word), RW_OK);
    EXPECT_EQ(word, c.senseWord);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);

    struct Step {
        const char *what;
        Bytes apdu;
        Bytes reply;
    };
    const std::vector<Step> steps = {
        {"SELECT DF by name, Le 00", hex("00 A4 04 00 07 A0 00 00 00 01 02 03 00"), withSw(kDfFci)},
        {"SELECT EF 0101, no FCI", hex("00 A4 02 0C 02 01 01"), kSw9000},
        {"READ BINARY 16 at 0", hex("00 B0 00 00 10"), withSw(text("0000:EF0101 row\n"))},
        {"READ BINARY 16 at 0x170, the last row", hex("00 B0 01 70 10"), withSw(binaryPart(0x170, 16))},
        {"SELECT EF 0102", hex("00 A4 02 0C 02 01 02"), kSw9000},
        {"READ RECORD 4, exact Le", hex("00 B2 04 04 0F"), withSw(text("record 4: delta"))},
        {"READ BINARY on a record file", hex("00 B0 00 00 10"), hex("69 81")},
        {"unknown instruction", hex("00 CA 00 00 00"), hex("6D 00")},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const Reply r = transmit(s.apdu);
        EXPECT_EQ(r.code, RW_OK);
        EXPECT_EQ(show(r.bytes), show(s.reply));
    }

    ASSERT_EQ(driver.deactivate(1, 1, 1), RW_OK);
    // A card that is not powered: the reader answers for it.
    const Reply unpowered = transmit(hex("00 B0 00 00 10"));
    EXPECT_EQ(unpowered.code, RW_ERR_CARD_STATE);
    EXPECT_EQ(driver.eject(1, 1), RW_OK);
    EXPECT_EQ(sense(word), RW_OK);
    EXPECT_EQ(word, 0u) << "the slot is empty after the eject";
    ASSERT_EQ(driver.close(1), RW_OK);

    // The reader commands on the wire, in order (D0 23 carries the T=0 APDUs).
    std::vector<Bytes> expected = {hex("D0 C0"), hex("D0 30"), hex("D0 41"), hex("D0 E4 00 00"), hex("D0 31"),
                                   hex("D0 E6 00 32")};
    if (!c.pps.empty()) {
        expected.push_back(c.pps);
    }
    for (const Bytes &cmd : {hex("D0 E1"), hex("D0 39"), hex("D0 31"), hex("D0 32")}) {
        expected.push_back(cmd);
    }
    std::vector<Bytes> sent;
    for (const Bytes &cmd : readerCommands(blocks())) {
        if (cmd[1] != 0x23) {
            sent.push_back(cmd);
        }
    }
    std::vector<std::string> sentText, expectedText;
    for (const Bytes &b : sent) sentText.push_back(show(b));
    for (const Bytes &b : expected) expectedText.push_back(show(b));
    EXPECT_EQ(sentText, expectedText) << show(blocks());

    // Each protocol's road: T=1 APDUs as I-blocks to the card's address (the
    // one after the power-down too), T=0 APDUs inside D0 23 and nothing to NAD 0.
    const size_t apdus = steps.size() + 1;
    if (c.card == emu::CardType::T1) {
        EXPECT_EQ(hostMessages(blocks(), NAD_CARD).size(), apdus);
        EXPECT_TRUE(t0Tpdus(blocks()).empty());
    } else {
        EXPECT_TRUE(hostMessages(blocks(), NAD_CARD).empty());
        EXPECT_GE(t0Tpdus(blocks()).size(), apdus);
    }

    // The first block of all is the RESYNCH request to the reader, the last
    // host block the closing command.
    const auto all = blocks();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.front().fromHost && all.front().nad == NAD_TO_READER && all.front().pcb == S_RESYNCH_REQUEST);
    const Block *lastHost = nullptr;
    for (const Block &b : all) {
        if (b.fromHost) lastHost = &b;
    }
    ASSERT_NE(lastHost, nullptr);
    EXPECT_EQ(show(lastHost->inf), "D0 32");
}

INSTANTIATE_TEST_SUITE_P(
    CardTypes, Session,
    ::testing::Values(SessionCase{"T1", emu::CardType::T1, 0xD200, hex("D0 E7 FF 11 13 FD")},
                      SessionCase{"T0", emu::CardType::T0, 0xC200, {}}),
    [](const ::testing::TestParamInfo<SessionCase> &p) { return std::string(p.param.name); });

// The activation of a T=1 card ends with RESYNCH and IFS 254 to the card's
// address, and its APDUs go there unchanged.
TEST_F(DriverE2E, T1ActivationResynchronisesWithTheCardAndApdusGoToItsAddress)
{
    startReader(1);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    const size_t mark = traceSize();
    const Reply r = transmit(hex("00 B0 00 00 10"));
    EXPECT_EQ(r.code, RW_OK);

    std::vector<Block> toCard;
    for (const Block &b : blocks()) {
        if (b.fromHost && b.nad == NAD_CARD) toCard.push_back(b);
    }
    ASSERT_GE(toCard.size(), 3u) << show(blocks());
    EXPECT_EQ(toCard[0].pcb, S_RESYNCH_REQUEST) << "S(RESYNCH request) to the card";
    EXPECT_EQ(toCard[1].pcb, S_IFS_REQUEST) << "S(IFS request) to the card";
    EXPECT_EQ(show(toCard[1].inf), "FE");
    const auto apduBlocks = blocksSince(mark);
    ASSERT_EQ(apduBlocks.size(), 2u) << show(apduBlocks);
    EXPECT_EQ(apduBlocks[0].nad, NAD_CARD);
    EXPECT_EQ(show(apduBlocks[0].inf), "00 B0 00 00 10");
    EXPECT_EQ(apduBlocks[1].nad, NAD_CARD) << "the card answers from its own address";
}

// ---------------------------------------------------------------------------
// T=0: what the host adds to an APDU

TEST_F(DriverE2E, T0GetResponseLengthCorrectionAndLongTransfers)
{
    emu::Config config;
    config.card = emu::CardType::T0;
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();

    const Bytes aid = hex("A0 00 00 00 01 02 03");
    const Bytes case3Long = concat(hex("00 D6 00 00 FF"), Bytes(255, 0x5A));
    struct Row {
        const char *what;
        Bytes apdu;
        std::vector<Bytes> tpdus;  // sent inside D0 23, in order
        Bytes reply;
    };
    const std::vector<Row> rows = {
        {"case 4 SELECT: Le taken off, 61 15 then GET RESPONSE",
         concat(concat(hex("00 A4 04 00 07"), aid), hex("00")),
         {concat(hex("00 A4 04 00 07"), aid), hex("00 C0 00 00 15")},
         withSw(kDfFci)},
        {"case 3 SELECT EF 0101", hex("00 A4 02 0C 02 01 01"), {hex("00 A4 02 0C 02 01 01")}, kSw9000},
        {"READ BINARY with Le past the end: 6C 10, sent again with P3 10", hex("00 B0 01 70 20"),
         {hex("00 B0 01 70 20"), hex("00 B0 01 70 10")},
         withSw(binaryPart(0x170, 16))},
        {"READ BINARY Le 00 at 0x100: 6C 80, sent again", hex("00 B0 01 00 00"),
         {hex("00 B0 01 00 00"), hex("00 B0 01 00 80")},
         withSw(binaryPart(0x100, 128))},
        {"READ BINARY 256: a reader reply longer than one block", hex("00 B0 00 00 00"), {hex("00 B0 00 00 00")},
         withSw(binaryPart(0, 256))},
        {"case 1 gets P3 00 and no follow-up", hex("00 A4 00 00"), {hex("00 A4 00 00 00")}, hex("61 0C")},
        {"case 3 with 255 data bytes: a chained reader command", case3Long, {case3Long}, hex("6D 00")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t mark = traceSize();
        const Reply r = transmit(row.apdu);
        EXPECT_EQ(r.code, RW_OK);
        EXPECT_EQ(show(r.bytes), show(row.reply));
        std::vector<std::string> sent, expected;
        for (const Bytes &t : t0Tpdus(blocksSince(mark))) sent.push_back(show(t));
        for (const Bytes &t : row.tpdus) expected.push_back(show(t));
        EXPECT_EQ(sent, expected);
    }
}

TEST_F(DriverE2E, T0BlocksOfALongTransferAreChainedBothWays)
{
    emu::Config config;
    config.card = emu::CardType::T0;
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();

    size_t mark = traceSize();
    Reply r = transmit(kSelectEf0101);
    ASSERT_EQ(r.code, RW_OK);
    mark = traceSize();
    r = transmit(hex("00 B0 00 00 00"));
    ASSERT_EQ(r.code, RW_OK);
    EXPECT_EQ(r.bytes.size(), 258u);
    // The reader's reply (4 + 256 + 2 bytes) comes in two blocks, and the host acknowledges the first.
    auto since = blocksSince(mark);
    std::vector<const Block *> replies;
    bool acked = false;
    for (const Block &b : since) {
        if (!b.fromHost && b.isI()) replies.push_back(&b);
        if (b.fromHost && b.isR() && (b.pcb & 0x0F) == 0) acked = true;
    }
    ASSERT_EQ(replies.size(), 2u) << show(since);
    EXPECT_TRUE(replies[0]->more());
    EXPECT_EQ(replies[0]->inf.size(), 254u);
    EXPECT_FALSE(replies[1]->more());
    EXPECT_EQ(replies[1]->inf.size(), 8u);
    EXPECT_TRUE(acked) << show(since);

    // The host's command of 2 + 260 bytes goes out in two blocks of at most 254.
    mark = traceSize();
    r = transmit(concat(hex("00 D6 00 00 FF"), Bytes(255, 0x33)));
    EXPECT_EQ(r.code, RW_OK);
    EXPECT_EQ(show(r.bytes), "6D 00");
    since = blocksSince(mark);
    std::vector<const Block *> sent;
    for (const Block &b : since) {
        if (b.fromHost && b.isI()) sent.push_back(&b);
    }
    ASSERT_EQ(sent.size(), 2u) << show(since);
    EXPECT_TRUE(sent[0]->more());
    EXPECT_EQ(sent[0]->inf.size(), 254u);
    EXPECT_EQ(sent[1]->inf.size(), 8u);
}

TEST_F(DriverE2E, T0CardThatAnnouncesDataWith9F)
{
    emu::Config config;
    config.card = emu::CardType::T0;
    config.t0Use9F = true;
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    const size_t mark = traceSize();
    const Reply r = transmit(hex("00 A4 04 00 07 A0 00 00 00 01 02 03 00"));
    EXPECT_EQ(r.code, RW_OK);
    EXPECT_EQ(show(r.bytes), show(withSw(kDfFci)));
    const auto tpdus = t0Tpdus(blocksSince(mark));
    ASSERT_EQ(tpdus.size(), 2u);
    EXPECT_EQ(show(tpdus[1]), "00 C0 00 00 15");
}

// ---------------------------------------------------------------------------
// T=1: chaining both ways

TEST_F(DriverE2E, T1CommandsLongerThanTheCardsIfscAreChained)
{
    emu::Config config;
    config.t1Ifsc = 0x08;  // the card takes 8 bytes per block
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();

    struct Row {
        const char *what;
        Bytes apdu;
        Bytes reply;
    };
    Bytes long300 = hex("00 D6 00 00 FF");
    for (int i = 0; long300.size() < 300; ++i) long300.push_back(static_cast<uint8_t>(i));
    const std::vector<Row> rows = {
        {"SELECT by name in two blocks", hex("00 A4 04 00 07 A0 00 00 00 01 02 03 00"), withSw(kDfFci)},
        {"300 bytes: more than a short APDU holds", long300, hex("67 00")},
        {"UPDATE BINARY with 255 bytes: not supported", concat(hex("00 D6 00 00 FF"), Bytes(255, 0xA5)),
         hex("6D 00")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t mark = traceSize();
        const Reply r = transmit(row.apdu);
        EXPECT_EQ(r.code, RW_OK);
        EXPECT_EQ(show(r.bytes), show(row.reply));
        const auto since = blocksSince(mark);
        size_t iBlocks = 0;
        for (const Block &b : since) {
            if (b.fromHost && b.isI()) {
                ++iBlocks;
                EXPECT_LE(b.inf.size(), 8u);
                EXPECT_EQ(b.nad, NAD_CARD);
            }
        }
        EXPECT_EQ(iBlocks, (row.apdu.size() + 7) / 8);
        const auto messages = hostMessages(since, NAD_CARD);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], row.apdu) << "the chain joins into the command";
    }
}

// The longest commands each road takes, and one byte more, which is refused
// before anything is sent.
TEST_F(DriverE2E, LongestCommandsOfEachProtocol)
{
    for (const emu::CardType card : {emu::CardType::T1, emu::CardType::T0}) {
        const bool t1 = card == emu::CardType::T1;
        SCOPED_TRACE(t1 ? "T=1" : "T=0");
        emu::Config config;
        config.card = card;
        startReader(1, config);
        ASSERT_NO_FATAL_FAILURE(load());
        openAndActivate();
        struct Row {
            Bytes apdu;
            uint32_t code;
            Bytes reply;  // when the code is RW_OK
        };
        // T=1: 8192 bytes in blocks of 254; not a short APDU, so the card says 67 00.
        // T=0: 261 bytes only as a case 4 command with Lc FF (SELECT by a name too long).
        const Bytes longest = t1 ? concat(hex("00 D6 00 00 FF"), Bytes(8192 - 5, 0x11))
                                 : concat(concat(hex("00 A4 04 00 FF"), Bytes(255, 0xA0)), hex("00"));
        Bytes tooLong = longest;
        tooLong.push_back(0x00);
        Bytes t0Not261 = longest;
        t0Not261[4] = 0xFE;
        std::vector<Row> rows = {
            {longest, RW_OK, t1 ? hex("67 00") : hex("6A 87")},
            {tooLong, RW_ERR_COMMUNICATION, {}},
            {hex("00 B0 00"), RW_ERR_COMMUNICATION, {}},
        };
        if (!t1) {
            rows.push_back({t0Not261, RW_ERR_COMMUNICATION, {}});
        }
        for (const Row &row : rows) {
            SCOPED_TRACE(row.apdu.size());
            const size_t mark = traceSize();
            const Reply r = transmit(row.apdu);
            EXPECT_EQ(r.code, row.code);
            if (row.code == RW_OK) {
                EXPECT_EQ(show(r.bytes), show(row.reply));
                const auto messages = t1 ? hostMessages(blocksSince(mark), NAD_CARD) : t0Tpdus(blocksSince(mark));
                ASSERT_FALSE(messages.empty());
                EXPECT_EQ(messages[0].size(), t1 ? 8192u : 260u) << "T=0 sends it without the Le";
            } else {
                EXPECT_EQ(traceSize(), mark) << "nothing is sent";
            }
        }
        driver.unload();
        readers.clear();
    }
}

TEST_F(DriverE2E, T1RepliesLongerThanOneBlockAreChained)
{
    startReader(1);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);

    // 256 + 2 bytes in blocks of the announced 254, then the rest of the file.
    const size_t mark = traceSize();
    const Reply first = transmit(hex("00 B0 00 00 00"));
    ASSERT_EQ(first.code, RW_OK);
    EXPECT_EQ(show(first.bytes), show(withSw(binaryPart(0, 256))));
    const auto since = blocksSince(mark);
    std::vector<const Block *> replies;
    for (const Block &b : since) {
        if (!b.fromHost && b.isI()) replies.push_back(&b);
    }
    ASSERT_EQ(replies.size(), 2u) << show(since);
    EXPECT_TRUE(replies[0]->more());
    EXPECT_EQ(replies[0]->inf.size(), 254u);
    EXPECT_EQ(replies[1]->inf.size(), 4u);

    const Reply rest = transmit(hex("00 B0 01 00 00"));
    ASSERT_EQ(rest.code, RW_OK);
    ASSERT_GE(rest.bytes.size(), 2u);
    EXPECT_EQ(show(Bytes(rest.bytes.end() - 2, rest.bytes.end())), "90 00");
    Bytes file(first.bytes.begin(), first.bytes.end() - 2);
    file.insert(file.end(), rest.bytes.begin(), rest.bytes.end() - 2);
    EXPECT_EQ(file, emu::binaryContent()) << "all 384 bytes of EF 0101, in two reads";
}

// At the pace of a real line (9600 bit/s, 11 bits a byte) the long transfers
// arrive byte by byte over hundreds of milliseconds.
TEST_F(DriverE2E, LongTransfersAtThePaceOfARealLine)
{
    for (const emu::CardType card : {emu::CardType::T1, emu::CardType::T0}) {
        SCOPED_TRACE(card == emu::CardType::T1 ? "T=1" : "T=0");
        emu::Config config;
        config.card = card;
        config.pace = true;
        startReader(1, config);
        ASSERT_NO_FATAL_FAILURE(load());
        openAndActivate();
        ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);
        const Reply read = transmit(hex("00 B0 00 00 00"));
        EXPECT_EQ(read.code, RW_OK);
        EXPECT_EQ(show(read.bytes), show(withSw(binaryPart(0, 256))));
        EXPECT_GE(read.ms, 258 * 1.146) << "the reply alone takes this long on the line";
        const Reply write = transmit(concat(hex("00 D6 00 00 FF"), Bytes(255, 0x42)));
        EXPECT_EQ(write.code, RW_OK);
        EXPECT_EQ(show(write.bytes), "6D 00");
        EXPECT_GE(write.ms, 260 * 1.146);
        EXPECT_EQ(driver.close(1), RW_OK);
        driver.unload();
        readers.clear();
    }
}

// The card answers a 258-byte block (296 ms on the line) 250 ms inside its
// block waiting time of 1757 ms, counted from the end of the block: in time,
// so the library asks for nothing again.
TEST_F(DriverE2E, PacedReplyInsideTheWaitingTimeAfterALongBlockIsTaken)
{
    emu::Config config;
    config.pace = true;
    emu::PtyEmulator &reader = startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    const Bytes update = concat(hex("00 D6 00 00 F9"), Bytes(249, 0x42));
    ASSERT_EQ(update.size(), 254u) << "one block of 254 INF bytes";
    reader.withModel([](emu::ReaderModel &m) {
        m.config().delayReplyMs = 1757 - 250;
        m.config().delayReply = emu::Counted::once();
    });
    const size_t mark = traceSize();
    const Reply r = transmit(update);
    EXPECT_EQ(r.code, RW_OK);
    EXPECT_GE(r.ms, 296 + 1507);
    for (const Block &b : blocksSince(mark)) {
        EXPECT_FALSE(b.fromHost && b.isR()) << show(blocksSince(mark));
    }
    EXPECT_EQ(driver.close(1), RW_OK);
}

// ---------------------------------------------------------------------------
// Waiting time extension

TEST_F(DriverE2E, T1CardWaitingTimeExtensionIsHonoured)
{
    emu::Config config;
    config.t1Tb3 = 0x05;          // BWI 0: a block waiting time of 121 ms
    config.slowIns = {0xB0};      // READ BINARY asks for more time first
    config.wtxValue = 3;          // 363 ms
    config.wtxReplyDelayMs = 250; // longer than one BWT, shorter than three
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);

    const size_t mark = traceSize();
    const Reply r = transmit(hex("00 B0 00 20 10"));
    EXPECT_EQ(r.code, RW_OK);
    EXPECT_EQ(show(r.bytes), show(withSw(binaryPart(0x20, 16))));
    EXPECT_GE(r.ms, 250.0);
    // The host waits out the extension without asking again.
    const auto since = blocksSince(mark);
    ASSERT_EQ(since.size(), 4u) << show(since);
    EXPECT_TRUE(since[0].fromHost && since[0].isI());
    EXPECT_TRUE(!since[1].fromHost && since[1].pcb == S_WTX_REQUEST);
    EXPECT_TRUE(since[2].fromHost && since[2].pcb == S_WTX_RESPONSE);
    EXPECT_EQ(show(since[2].inf), "03") << "the multiplier the card asked for";
    EXPECT_TRUE(!since[3].fromHost && since[3].isI());

    // The next APDU without a request of the card is back at one BWT and fine.
    const Reply next = transmit(hex("00 A4 02 0C 02 01 02"));
    EXPECT_EQ(next.code, RW_OK);
    EXPECT_EQ(show(next.bytes), "90 00");
}

// ---------------------------------------------------------------------------
// Faults on the line that the protocol recovers from

struct FaultCase {
    const char *name;
    emu::CardType card;
    std::function<void(emu::Config &)> arm;
    bool apdu;            // the operation: READ BINARY (true) or RW_Sense (false)
    uint8_t nad;          // addressee of the host's reaction
    uint8_t reactionPcb;  // a block the host must send in reaction; 0: none checked
    uint8_t reactionMask;
    double minMs;         // the recovery waits this long at least (a time-out)
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class Fault : public DriverE2E, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, RecoveredAndTheCallSucceeds)
{
    const FaultCase &c = GetParam();
    emu::Config config;
    config.card = c.card;
    emu::PtyEmulator &reader = startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);

    reader.withModel([&c](emu::ReaderModel &m) { c.arm(m.config()); });
    const size_t mark = traceSize();
    const auto start = Clock::now();
    if (c.apdu) {
        const Reply r = transmit(hex("00 B0 00 40 10"));
        EXPECT_EQ(r.code, RW_OK);
        EXPECT_EQ(show(r.bytes), show(withSw(binaryPart(0x40, 16))));
    } else {
        uint32_t word = 0;
        EXPECT_EQ(sense(word), RW_OK);
        EXPECT_EQ(word, c.card == emu::CardType::T1 ? 0xD200u : 0xC200u);
    }
    const double ms = msSince(start);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.minMs + 1500.0);
    const auto since = blocksSince(mark);
    if (c.reactionMask != 0) {
        bool found = false;
        for (const Block &b : since) {
            found = found || (b.fromHost && b.nad == c.nad && (b.pcb & c.reactionMask) == c.reactionPcb);
        }
        EXPECT_TRUE(found) << show(since);
    }
    // And the line is in order afterwards.
    const Reply after = transmit(hex("00 B0 00 00 10"));
    EXPECT_EQ(after.code, RW_OK);
    EXPECT_EQ(show(after.bytes), show(withSw(binaryPart(0, 16))));
}

INSTANTIATE_TEST_SUITE_P(
    Line, Fault,
    ::testing::Values(
        // A damaged reply is answered with R(EDC error) and sent again.
        FaultCase{"BadLrcOnCardReply", emu::CardType::T1,
                  [](emu::Config &c) { c.badLrc = emu::Counted::once(); }, true, NAD_CARD, 0x81, 0xEF, 0},
        FaultCase{"BadLrcOnReaderReply", emu::CardType::T1,
                  [](emu::Config &c) { c.badLrc = emu::Counted::once(); }, false, NAD_TO_READER, 0x81, 0xEF, 0},
        FaultCase{"BadLrcOnT0Transfer", emu::CardType::T0,
                  [](emu::Config &c) { c.badLrc = emu::Counted::once(); }, true, NAD_TO_READER, 0x81, 0xEF, 0},
        // A reply from another address counts as none: R(other error).
        FaultCase{"WrongNadOnReaderReply", emu::CardType::T1,
                  [](emu::Config &c) { c.wrongNad = emu::Counted::once(); }, false, NAD_TO_READER, 0x82, 0xEF, 0},
        // A lost reply: a full 2000 ms time-out on the reader route, then R-block.
        FaultCase{"LostReaderReply", emu::CardType::T1,
                  [](emu::Config &c) { c.dropReply = emu::Counted::once(); }, false, NAD_TO_READER, 0x82, 0xEF,
                  2000},
        // The reader's and the card's own requests for more time.
        FaultCase{"ReaderAsksForWtx", emu::CardType::T1,
                  [](emu::Config &c) { c.wtxReader = emu::Counted::once(); }, false, NAD_TO_READER, 0xE3, 0xFF, 0},
        FaultCase{"CardAsksForWtx", emu::CardType::T1,
                  [](emu::Config &c) { c.wtxCard = emu::Counted::once(); }, true, NAD_CARD, 0xE3, 0xFF, 0}),
    [](const ::testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// A peer that stops answering

// The card route waits one BWT per transfer: with BWI 0 six of them pass fast.
TEST_F(DriverE2E, SilentCardEndsTheApduAfterSixBlockWaitingTimes)
{
    emu::Config config;
    config.t1Tb3 = 0x05;  // BWT 121 ms
    emu::PtyEmulator &reader = startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    reader.withModel([](emu::ReaderModel &m) { m.config().silentAfter = m.blocksReceived(); });
    const size_t mark = traceSize();
    const Reply r = transmit(hex("00 B0 00 00 10"));
    reader.withModel([](emu::ReaderModel &m) { m.config().silentAfter = -1; });
    EXPECT_EQ(r.code, RW_ERR_COMMUNICATION);
    EXPECT_GE(r.ms, 6 * 121.0);
    EXPECT_LT(r.ms, 6 * 121.0 + 600.0);
    const auto since = blocksSince(mark);
    ASSERT_EQ(since.size(), 6u) << show(since);
    for (const Block &b : since) {
        EXPECT_TRUE(b.fromHost);
        EXPECT_EQ(b.nad, NAD_CARD);
    }
    EXPECT_TRUE(since[0].isI());
    EXPECT_TRUE(since[1].isR() && since[2].isR());
    for (size_t i = 3; i < 6; ++i) EXPECT_EQ(since[i].pcb, S_RESYNCH_REQUEST) << "S(RESYNCH request)";

    // The card answers again: so does the next APDU.
    const Reply again = transmit(hex("00 A4 04 00 07 A0 00 00 00 01 02 03 00"));
    EXPECT_EQ(again.code, RW_OK);
    EXPECT_EQ(show(again.bytes), show(withSw(kDfFci)));
}

// The slow one: six full time-outs of 2000 ms on the reader route.
TEST_F(DriverE2E, SlowSilentReaderEndsTheCallAfterSixTimeOuts)
{
    emu::PtyEmulator &reader = startReader(1);
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(driver.open(1), RW_OK);
    reader.withModel([](emu::ReaderModel &m) { m.config().silentAfter = m.blocksReceived(); });
    const size_t mark = traceSize();
    uint32_t word = 0;
    const auto start = Clock::now();
    EXPECT_EQ(sense(word), RW_ERR_COMMUNICATION);
    const double ms = msSince(start);
    EXPECT_EQ(word, 0u);
    EXPECT_GE(ms, 6 * 2000.0);
    EXPECT_LT(ms, 6 * 2000.0 + 1500.0);
    const auto since = blocksSince(mark);
    ASSERT_EQ(since.size(), 6u) << show(since);
    EXPECT_EQ(show(since[0].inf), "D0 31");
    EXPECT_TRUE(since[1].isR() && since[2].isR());
    for (size_t i = 3; i < 6; ++i) EXPECT_EQ(since[i].pcb, S_RESYNCH_REQUEST) << "S(RESYNCH request)";
    for (const Block &b : since) {
        EXPECT_TRUE(b.fromHost);
        EXPECT_EQ(b.nad, NAD_TO_READER);
    }

    // The reader comes back: the next calls work again.
    reader.withModel([](emu::ReaderModel &m) { m.config().silentAfter = -1; });
    EXPECT_EQ(sense(word), RW_OK);
    EXPECT_EQ(word, 0xD200u);
    EXPECT_EQ(driver.close(1), RW_OK);
}

// A reader that answers every block after the first with a request of its
// own: the opening ends once the library stops answering them, with little of
// the caller's time, and the port is closed. The opening meets the requests
// twice: on D0 C0, then on the closing command that a failed opening sends.
struct AskingCase {
    const char *name;
    uint8_t request;
    bool pace;
    double withinMs;
};

void PrintTo(const AskingCase &c, std::ostream *os) { *os << c.name; }

class EndlessRequests : public DriverE2E, public ::testing::WithParamInterface<AskingCase> {};

TEST_P(EndlessRequests, CannotHoldTheOpening)
{
    const AskingCase &c = GetParam();
    emu::Config config;
    config.askForever = emu::Counted{1, -1};
    config.askPcb = c.request;
    config.pace = c.pace;
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    timespec cpuStart{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
    const auto start = Clock::now();
    EXPECT_EQ(driver.open(1), RW_ERR_OPEN);
    const double ms = msSince(start);
    timespec cpuEnd{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
    const double cpuMs =
        static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) * 1000.0 + static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e6;
    std::printf("%s: %.0f ms, %.0f ms of CPU, %zu blocks\n", c.name, ms, cpuMs, blocks().size());
    EXPECT_LT(ms, c.withinMs);
    EXPECT_LT(cpuMs, 2000.0);
    EXPECT_EQ(driver.close(1), RW_ERR_NOT_OPEN);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, EndlessRequests,
    ::testing::Values(AskingCase{"Wtx", 0xC3, false, 10000.0}, AskingCase{"Ifs", 0xC1, false, 10000.0},
                      // At the pace of a real line: 2 x 1500 round trips of 11.5 ms.
                      AskingCase{"SlowPacedWtx", 0xC3, true, 60000.0}),
    [](const ::testing::TestParamInfo<AskingCase> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// A reader whose answers come late

// READ BINARY of 16 bytes at eleven offsets, back to back: no call returns
// another command's response as its own, and from the third on all succeed.
void expectOwnAnswersOnly(const std::function<Reply(const Bytes &)> &send)
{
    for (size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1) + " after the fault");
        const auto offset = static_cast<uint8_t>(0x10 * (i + 1));
        const Reply r = send(Bytes{0x00, 0xB0, 0x00, offset, 0x10});
        if (r.code == RW_OK || i >= 2) {
            EXPECT_EQ(r.code, RW_OK);
            EXPECT_EQ(show(r.bytes), show(withSw(binaryPart(offset, 16))));
        }
    }
}

// One reply of the card comes 6 s late on a paced line; the answers to the
// library's retries queue up behind it.
TEST_F(DriverE2E, SlowCardReplyDelayedSixSeconds)
{
    emu::Config config;
    config.pace = true;
    emu::PtyEmulator &reader = startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);
    reader.withModel([](emu::ReaderModel &m) {
        m.config().delayReplyMs = 6000;
        m.config().delayReply = emu::Counted::once();
    });
    EXPECT_NE(transmit(hex("00 B0 00 00 10")).code, RW_OK);
    expectOwnAnswersOnly([this](const Bytes &apdu) { return transmit(apdu); });
    EXPECT_EQ(driver.close(1), RW_OK);
}

// The same on a card whose BWT is 121 ms, fast enough for every run: the late
// reply comes while the library still retries, or after it gave up.
TEST_F(DriverE2E, CardReplyDelayedPastItsWaitingTime)
{
    for (const int64_t delayMs : {400, 1200}) {
        SCOPED_TRACE("reply " + std::to_string(delayMs) + " ms late");
        emu::Config config;
        config.pace = true;
        config.t1Tb3 = 0x05;  // BWT 121 ms
        emu::PtyEmulator &reader = startReader(1, config);
        ASSERT_NO_FATAL_FAILURE(load());
        openAndActivate();
        ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);
        reader.withModel([delayMs](emu::ReaderModel &m) {
            m.config().delayReplyMs = delayMs;
            m.config().delayReply = emu::Counted::once();
        });
        EXPECT_NE(transmit(hex("00 B0 00 00 10")).code, RW_OK);
        expectOwnAnswersOnly([this](const Bytes &apdu) { return transmit(apdu); });
        EXPECT_EQ(driver.close(1), RW_OK);
        driver.unload();
        readers.erase(1);
    }
}

// A card that takes 150 ms before every reply (more than the 100 ms between
// bytes, inside its block waiting time of 230 ms) and falls behind: one reply
// comes 1 s late, after the library has given up on it, and the answers to
// the library's retries follow it 150 ms apart. None of them is taken for a
// later command's reply.
TEST_F(DriverE2E, SlowCardFallingBehindWithSlowRepliesGivesNoOtherCommandsData)
{
    emu::Config config;
    config.t1Tb3 = 0x15;  // BWI 1: a block waiting time of 230 ms
    config.turnaroundMs = 150;
    emu::PtyEmulator &reader = startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);
    reader.withModel([](emu::ReaderModel &m) {
        m.config().delayReplyMs = 1000;
        m.config().delayReply = emu::Counted::once();
    });
    EXPECT_NE(transmit(hex("00 B0 00 00 10")).code, RW_OK);
    // While it works off its backlog, each watched call sends it more to
    // answer; calls then fail, but none succeeds with another's data.
    size_t lastFailed = 0;
    for (size_t i = 1; i <= 6; ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " after the fault");
        const auto offset = static_cast<uint8_t>(0x10 * (i % 15 + 1));
        const Reply r = transmit(Bytes{0x00, 0xB0, 0x00, offset, 0x10});
        if (r.code == RW_OK) {
            EXPECT_EQ(show(r.bytes), show(withSw(binaryPart(offset, 16))));
        } else {
            lastFailed = i;
        }
    }
    EXPECT_LE(lastFailed, 2u);
    EXPECT_EQ(driver.close(1), RW_OK);
}

// A half-duplex reader holds the card's reply 1 s (the card's block waiting
// time is 121 ms) and hears nothing the host sends meanwhile; then it sends
// the reply with silence behind it. The library has given up on it by then,
// and the next calls' I-blocks carry the sequence bit the late reply does:
// none of them takes it for its own answer.
TEST_F(DriverE2E, HalfDuplexReaderLateReplyIsNoLaterCallsAnswer)
{
    emu::Config config;
    config.pace = true;
    config.t1Tb3 = 0x05;  // BWT 121 ms
    config.halfDuplex = true;
    emu::PtyEmulator &reader = startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);
    reader.withModel([](emu::ReaderModel &m) {
        m.config().delayReplyMs = 1000;
        m.config().delayReply = emu::Counted::once();
    });
    EXPECT_NE(transmit(hex("00 B0 00 00 10")).code, RW_OK);
    expectOwnAnswersOnly([this](const Bytes &apdu) { return transmit(apdu); });
    size_t unheard = 0;
    for (const emu::TraceEntry &e : reader.trace()) {
        unheard += e.text.find("not heard") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(unheard, 0u) << "the reader dropped the host's blocks while it held the reply";
    EXPECT_EQ(driver.close(1), RW_OK);
}

// What one missed answer costs the next call: an APDU of 8192 bytes (33
// blocks) takes one block waiting time longer (121 ms for this card), once;
// the call after it takes what it took before the miss.
TEST_F(DriverE2E, OneMissedAnswerCostsTheNextCallOneWaitingTime)
{
    emu::Config config;
    config.t1Tb3 = 0x05;  // BWI 0: a block waiting time of 121 ms
    emu::PtyEmulator &reader = startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    Bytes apdu(8192, 0x42);
    apdu[1] = 0xD6;
    apdu[2] = apdu[3] = 0x00;
    const Reply before = transmit(apdu);
    ASSERT_EQ(before.code, RW_OK);
    reader.withModel([](emu::ReaderModel &m) { m.config().dropReply = emu::Counted::once(); });
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK) << "the card is asked again for the dropped reply";
    const Reply watched = transmit(apdu);
    const Reply after = transmit(apdu);
    EXPECT_EQ(watched.code, RW_OK);
    EXPECT_EQ(watched.bytes, before.bytes);
    EXPECT_GE(watched.ms, 121);
    EXPECT_LE(watched.ms, before.ms + 121 + 150);
    EXPECT_EQ(after.code, RW_OK);
    EXPECT_LE(after.ms, before.ms + 100);
    EXPECT_EQ(driver.close(1), RW_OK);
}

// The reader's process is stopped for 10 s in the middle of a paced READ
// BINARY of 256 bytes, then continued: it answers what it was sent meanwhile.
TEST_F(DriverE2E, SlowReaderProcessStoppedInTheMiddleOfAReply)
{
    char dir[] = "/tmp/rw-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/reader";
    const pid_t emulator = fork();
    ASSERT_GE(emulator, 0);
    if (emulator == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(RW_EMULATOR_PATH, "rw-emulator", "--card", "t1", "--pace", "--link", link.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    struct Cleanup {
        pid_t pid;
        std::string dir;
        ~Cleanup()
        {
            kill(pid, SIGCONT);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            rmdir(dir.c_str());
        }
    } cleanup{emulator, dir};
    for (int i = 0; i < 200 && access(link.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(access(link.c_str(), F_OK), 0) << "the emulator did not start";
    setenv("RW_COM1", link.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);

    std::thread stopper([emulator] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(emulator, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        kill(emulator, SIGCONT);
    });
    const Reply stalled = transmit(hex("00 B0 00 00 00"));
    stopper.join();
    EXPECT_TRUE(stalled.code != RW_OK || stalled.bytes == withSw(binaryPart(0, 256)));
    expectOwnAnswersOnly([this](const Bytes &apdu) { return transmit(apdu); });
    EXPECT_EQ(driver.close(1), RW_OK);
}

// ---------------------------------------------------------------------------
// Opening and activation as the reader's answers decide them

struct ReplyCase {
    const char *name;
    std::function<void(emu::Config &)> arm;
    uint32_t result;
    std::vector<std::string> commands;  // the reader commands of the call, in order
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class Opening : public DriverE2E, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Opening, ResultAndCommandsSent)
{
    const ReplyCase &c = GetParam();
    emu::Config config;
    c.arm(config);
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(driver.open(1), c.result);
    std::vector<std::string> sent;
    for (const Bytes &cmd : readerCommands(blocks())) sent.push_back(show(cmd));
    EXPECT_EQ(sent, c.commands);
    // Open or not, the port is in a state that the close agrees with.
    const bool open = c.result != RW_ERR_OPEN;
    EXPECT_EQ(driver.close(1), open ? RW_OK : RW_ERR_NOT_OPEN);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Opening,
    ::testing::Values(
        ReplyCase{"AnotherModelGetsNoStartUpCommands", [](emu::Config &c) { c.ident = "K-2730 other"; }, RW_OK,
                  {"D0 C0"}},
        ReplyCase{"ShortIdentification", [](emu::Config &c) { c.ident = "K-27"; }, RW_OK, {"D0 C0"}},
        ReplyCase{"RefusedStartUpBIsReturnedAndThePortStaysOpen",
                  [](emu::Config &c) { c.statusOverride[0x41] = emu::StatusOverride{0x00, 0xB1}; }, 0x00B1,
                  {"D0 C0", "D0 30", "D0 41"}},
        ReplyCase{"StatusAboveF000ClosesThePortAgain",
                  [](emu::Config &c) { c.statusOverride[0x30] = emu::StatusOverride{0xF1, 0x05}; }, RW_ERR_OPEN,
                  {"D0 C0", "D0 30", "D0 32"}},
        ReplyCase{"StartUpParametersRefused",
                  [](emu::Config &c) { c.statusOverride[0xE4] = emu::StatusOverride{0x00, 0xA8}; }, RW_ERR_OPEN,
                  {"D0 C0", "D0 30", "D0 41", "D0 E4 00 00", "D0 32"}}),
    [](const ::testing::TestParamInfo<ReplyCase> &p) { return std::string(p.param.name); });

class Activation : public DriverE2E, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Activation, ResultAndCommandsSent)
{
    const ReplyCase &c = GetParam();
    emu::PtyEmulator &reader = startReader(1);
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(driver.open(1), RW_OK);
    reader.withModel([&c](emu::ReaderModel &m) { c.arm(m.config()); });
    const size_t mark = traceSize();
    EXPECT_EQ(driver.activate(1, 1, 1, 0x10, 0), c.result);
    std::vector<std::string> sent;
    for (const Bytes &cmd : readerCommands(blocksSince(mark))) sent.push_back(show(cmd));
    EXPECT_EQ(sent, c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Activation,
    ::testing::Values(
        ReplyCase{"PowerUpRefused",
                  [](emu::Config &c) { c.statusOverride[0xE6] = emu::StatusOverride{0x00, 0xE2, emu::Counted::once()}; },
                  RW_ERR_ACTIVATION, {"D0 E6 00 32", "D0 E1"}},
        ReplyCase{"NoCardReported",
                  [](emu::Config &c) { c.statusOverride[0xE6] = emu::StatusOverride{0x00, 0xAD, emu::Counted::once()}; },
                  RW_ERR_CARD, {"D0 E6 00 32"}},
        // A failed PPS powers the card down; the result stays 0 for 0xE8.
        ReplyCase{"PpsFailed",
                  [](emu::Config &c) { c.statusOverride[0xE7] = emu::StatusOverride{0x00, 0xE8, emu::Counted::once()}; },
                  RW_OK, {"D0 E6 00 32", "D0 E7 FF 11 13 FD", "D0 E1"}}),
    [](const ::testing::TestParamInfo<ReplyCase> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Power-down

TEST_F(DriverE2E, DeactivationWaitsForABusyReader)
{
    emu::Config config;
    config.busyMs = 450;       // D0 E1 is answered busy for this long
    config.busyReplyMs = 100;  // each busy reply takes 100 ms
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    const size_t mark = traceSize();
    const auto start = Clock::now();
    EXPECT_EQ(driver.deactivate(1, 1, 1), RW_OK) << "0xAA after busy replies means done";
    EXPECT_GE(msSince(start), 450.0);
    size_t powerOffs = 0;
    for (const Bytes &cmd : readerCommands(blocksSince(mark))) {
        EXPECT_EQ(show(cmd), "D0 E1");
        ++powerOffs;
    }
    EXPECT_GE(powerOffs, 5u);
    EXPECT_LE(powerOffs, 7u);
    EXPECT_EQ(transmit(hex("00 B0 00 00 10")).code, RW_ERR_CARD_STATE) << "the card is off";
}

TEST_F(DriverE2E, DeactivationAnsweredAaAtOnce)
{
    emu::PtyEmulator &reader = startReader(1);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    reader.withModel([](emu::ReaderModel &m) { m.config().statusOverride[0xE1] = emu::StatusOverride{0x00, 0xAA}; });
    EXPECT_EQ(driver.deactivate(1, 1, 1), RW_ERR_CARD_STATE);
}

// ---------------------------------------------------------------------------
// Two readers at once

// The library keeps one exchange state for all ports; the protocol, sequence
// bits and parameters of each port must still stay its own.
TEST_F(DriverE2E, TwoPortsWithDifferentCardsInTurn)
{
    emu::Config t0;
    t0.card = emu::CardType::T0;
    startReader(1);
    startReader(2, t0);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate(1);
    openAndActivate(2);
    for (uint32_t port : {1u, 2u}) {
        ASSERT_EQ(transmit(kSelectEf0101, port).code, RW_OK);
    }
    for (int round = 0; round < 4; ++round) {
        for (uint32_t port : {1u, 2u}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", port " + std::to_string(port));
            const auto offset = static_cast<uint8_t>(0x10 * (round * 2 + static_cast<int>(port)));
            const Reply r = transmit(Bytes{0x00, 0xB0, 0x00, offset, 0x10}, port);
            EXPECT_EQ(r.code, RW_OK);
            EXPECT_EQ(show(r.bytes), show(withSw(binaryPart(offset, 16))));
        }
    }
    uint32_t word = 0;
    EXPECT_EQ(sense(word, 2), RW_OK);
    EXPECT_EQ(word, 0xC200u);
    EXPECT_EQ(sense(word, 1), RW_OK);
    EXPECT_EQ(word, 0xD200u);
    // Each reader saw only its own road: D0 23 on port 2, card blocks on port 1.
    EXPECT_TRUE(t0Tpdus(blocks(1)).empty());
    EXPECT_TRUE(hostMessages(blocks(2), NAD_CARD).empty());
    EXPECT_EQ(hostMessages(blocks(1), NAD_CARD).size(), 5u);
    EXPECT_EQ(t0Tpdus(blocks(2)).size(), 5u);
}

// A reader that never answers: three RESYNCH requests of 2000 ms each, then
// the port is given up without a closing command.
TEST_F(DriverE2E, SlowSilentReaderCannotBeOpened)
{
    emu::Config config;
    config.silentAfter = 0;
    startReader(1, config);
    const int observer = ::open(readers.at(1)->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const std::string found = lineSettings(observer);
    ASSERT_NE(found, "");
    ASSERT_NO_FATAL_FAILURE(load());
    const auto start = Clock::now();
    EXPECT_EQ(driver.open(1), RW_ERR_OPEN);
    const double ms = msSince(start);
    EXPECT_EQ(lineSettings(observer), found) << "the failed open gave the device back as it found it";
    ::close(observer);
    EXPECT_GE(ms, 3 * 2000.0);
    EXPECT_LT(ms, 3 * 2000.0 + 1500.0);
    const auto all = blocks();
    ASSERT_EQ(all.size(), 3u) << show(all);
    for (const Block &b : all) {
        EXPECT_TRUE(b.fromHost && b.nad == NAD_TO_READER && b.pcb == S_RESYNCH_REQUEST) << b.text;
    }
    EXPECT_EQ(driver.close(1), RW_ERR_NOT_OPEN);
}

// ---------------------------------------------------------------------------
// Load and unload

TEST_F(DriverE2E, UnloadClosesEveryOpenPortInPortOrder)
{
    startReader(1);
    emu::Config t0;
    t0.card = emu::CardType::T0;
    startReader(2, t0);
    startReader(3);
    // The unload gives each device back with the settings it had before.
    std::vector<int> observers;
    std::vector<std::string> found;
    for (int port : {1, 2}) {
        observers.push_back(::open(readers.at(port)->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        ASSERT_GE(observers.back(), 0);
        found.push_back(lineSettings(observers.back()));
        ASSERT_NE(found.back(), "");
    }
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(driver.open(3), RW_OK);
    ASSERT_EQ(driver.open(1), RW_OK);
    ASSERT_EQ(driver.open(2), RW_OK);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
    ASSERT_EQ(driver.close(2), RW_OK);
    ASSERT_EQ(driver.open(2), RW_OK);
    ASSERT_EQ(driver.close(3), RW_OK);
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.clear();
    }

    ASSERT_TRUE(driver.unload()) << "the library is still mapped";

    // Exactly one closing command each on ports 1 and 2, port 1 first; port 3
    // was closed already and hears nothing.
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        for (const Ordered &o : order) {
            if (o.entry.direction == emu::Direction::HostToReader) {
                const auto b = blocksOf({o.entry});
                seen.push_back(std::to_string(o.port) + ": " + (b.empty() ? "?" : show(b[0].inf)));
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1: D0 32", "2: D0 32"}));
    for (size_t i = 0; i < observers.size(); ++i) {
        EXPECT_EQ(lineSettings(observers[i]), found[i]) << "port " << i + 1;
        ::close(observers[i]);
    }
    for (int port : {1, 2}) {
        SCOPED_TRACE(port);
        const auto all = blocks(port);
        ASSERT_GE(all.size(), 2u);
        EXPECT_TRUE(all[all.size() - 2].fromHost);
        EXPECT_EQ(show(all[all.size() - 2].inf), "D0 32");
        EXPECT_FALSE(all.back().fromHost) << "and the reader answered it";
    }

    // The devices were released: a fresh load opens them again.
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(driver.open(1), RW_OK);
    EXPECT_EQ(driver.open(2), RW_OK);
    EXPECT_EQ(driver.close(1), RW_OK);
    EXPECT_EQ(driver.close(2), RW_OK);
}

// A child of fork() shares the parent's open device and its lock. Whether it
// calls the library on the inherited port, closes it or simply exits (which
// unloads the library), it must not touch the parent's session; fork() then
// exec does not even inherit the device.
TEST_F(DriverE2E, ForkedChildLeavesTheParentsSessionAlone)
{
    startReader(1);
    const int observer = ::open(readers.at(1)->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_NO_FATAL_FAILURE(load());
    openAndActivate();
    ASSERT_EQ(transmit(kSelectEf0101).code, RW_OK);
    const size_t mark = traceSize();
    const std::string inUse = lineSettings(observer);
    ASSERT_NE(inUse, "");

    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "the child closes the port" : "the child only exits");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            int wrong = 0;
            uint32_t word = 0xDEAD;
            uint32_t reserved = 0xDEAD;
            if (driver.sense(1, 1, &word, &reserved) != RW_ERR_NO_LINK || word != 0) wrong |= 1;
            if (closes && driver.close(1) != RW_ERR_NOT_OPEN) wrong |= 2;
            if (driver.open(1) != RW_ERR_OPEN) wrong |= 4;  // the device is the parent's
            std::exit(wrong);  // the library's unload runs here
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: sense, 2: close, 4: open in the child";
        EXPECT_EQ(lineSettings(observer), inUse) << "the child gave back settings that are the parent's to give";
    }
    ::close(observer);
    // fork() then exec: the program started has no descriptor of the device.
    const std::string slave = readers.at(1)->slavePath();
    FILE *listing = popen("ls -l /proc/$$/fd/", "r");
    ASSERT_NE(listing, nullptr);
    std::string seen;
    char line[512];
    while (fgets(line, sizeof line, listing) != nullptr) seen += line;
    EXPECT_EQ(pclose(listing), 0);
    EXPECT_EQ(seen.find("-> " + slave + "\n"), std::string::npos) << seen;

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(traceSize(), mark) << show(blocksSince(mark));
    // The lock is still the parent's: no other open of the device gets it.
    const int other = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    // And the parent's session goes on.
    uint32_t word = 0;
    EXPECT_EQ(sense(word), RW_OK);
    EXPECT_EQ(word, 0xD200u);
    const Reply r = transmit(hex("00 B0 00 00 10"));
    EXPECT_EQ(r.code, RW_OK);
    EXPECT_EQ(show(r.bytes), show(withSw(binaryPart(0, 16))));
    EXPECT_EQ(driver.close(1), RW_OK);
}

// ---------------------------------------------------------------------------
// Failures the application sees

TEST_F(DriverE2E, PortsThatCannotBeUsed)
{
    setenv("RW_COM1", "/nonexistent/reader", 1);
    startReader(2);
    ASSERT_NO_FATAL_FAILURE(load());
    uint32_t word = 0;
    EXPECT_EQ(driver.open(1), RW_ERR_OPEN);
    EXPECT_EQ(sense(word, 1), RW_ERR_NO_LINK);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(driver.close(1), RW_ERR_NOT_OPEN);
    EXPECT_EQ(transmit(hex("00 B0 00 00 10"), 1).code, RW_ERR_NO_LINK);
    EXPECT_EQ(driver.open(5), RW_ERR_PORT);
    EXPECT_EQ(driver.insert(1, 1), RW_OK);

    ASSERT_EQ(driver.open(2), RW_OK);
    const size_t mark = traceSize(2);
    EXPECT_EQ(driver.open(2), RW_ERR_ALREADY_OPEN);
    EXPECT_EQ(driver.activate(2, 1, 2, 0x10, 0), RW_ERR_CARD);
    EXPECT_EQ(driver.activate(2, 1, 1, 0x11, 0), RW_ERR_OPTION);
    EXPECT_EQ(driver.eject(2, 2), RW_ERR_SLOT);
    EXPECT_EQ(traceSize(2), mark) << "argument errors send nothing";
    EXPECT_EQ(driver.close(2), RW_OK);
    EXPECT_EQ(driver.close(2), RW_ERR_NOT_OPEN);
}

TEST_F(DriverE2E, EmptySlot)
{
    emu::Config config;
    config.card = emu::CardType::None;
    startReader(1, config);
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(driver.open(1), RW_OK);
    uint32_t word = 0xFFFF;
    EXPECT_EQ(sense(word), RW_OK);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_ERR_CARD);
    EXPECT_EQ(driver.eject(1, 1), RW_OK) << "an eject without a card is not a failure";
    EXPECT_EQ(driver.close(1), RW_OK);
}

}  // namespace
}  // namespace e2e
