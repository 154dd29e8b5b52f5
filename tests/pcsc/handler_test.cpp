// SPDX-License-Identifier: BSD-3-Clause
// The IFD handler over the simulated line, with the emulator's reader model
// behind every port: channels and their ports, what the handler tells the
// resource manager, power, protocol, APDUs, and the codes of each failure.
#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/card_app.h"
#include "emulator_peer.h"
#include "interface/interface.h"
#include "link/link.h"
#include "pcsc/pcsc.h"
#include "reader/reader.h"
#include "reset.h"
#include "status.h"

// The simulated line has no device paths; this records what the handler
// binds. Weak, so that a binding of the simulated line itself would win (and
// the binding test below would say so).
namespace {
std::array<std::string, 5> boundPaths;

struct LogLine {
    int priority;
    std::string text;
};
std::vector<LogLine> logLines;
}

// What pcscd offers its drivers, here to see what the handler logs.
extern "C" void log_msg(const int priority, const char *fmt, ...)
{
    std::array<char, 1024> line{};
    va_list arguments;
    va_start(arguments, fmt);
    (void)std::vsnprintf(line.data(), line.size(), fmt, arguments);
    va_end(arguments);
    logLines.push_back({priority, line.data()});
}
__attribute__((weak)) bool PLAT_BindDevice(int port, const char *path)
{
    if (port < 1 || port > 4) {
        return false;
    }
    boundPaths[static_cast<size_t>(port)] = path != nullptr ? path : "";
    return true;
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr DWORD kLun0 = 0x00000;
constexpr DWORD kLun1 = 0x10000;
constexpr DWORD kUnknownLun = 0x70000;

// One reader model per port.
class Readers : public sim::Peer {
public:
    explicit Readers(const emu::Config &config) : config_(config)
    {
        for (auto &reader : readers_) {
            reader = std::make_unique<sim::EmulatorPeer>(config);
        }
    }
    void onFrame(int port, const sim::Bytes &frame) override { readers_.at(static_cast<size_t>(port))->onFrame(port, frame); }
    sim::EmulatorPeer &at(int port) { return *readers_.at(static_cast<size_t>(port)); }
    // From now on the reader on the port answers nothing.
    void silence(int port) { at(port).config().silentAfter = at(port).model().blocksReceived(); }
    // Another reader, fresh from its start, behind the port.
    void renew(int port) { readers_.at(static_cast<size_t>(port)) = std::make_unique<sim::EmulatorPeer>(config_); }

private:
    emu::Config config_;
    std::array<std::unique_ptr<sim::EmulatorPeer>, 5> readers_;
};

class Handler : public ::testing::Test {
protected:
    void SetUp() override { start(emu::Config{}); }

    void start(const emu::Config &config)
    {
        sim::setPeer(nullptr);
        sim::resetLibraryState();
        PCSC_Reset();
        boundPaths.fill("");
        logLines.clear();
        (void)RW_EntryPoint(ENTRY_PROCESS_ATTACH);
        for (int port = 1; port <= 4; ++port) {
            sim::addDevice(port);
        }
        readers_ = std::make_unique<Readers>(config);
        sim::setPeer(readers_.get());
    }

    void TearDown() override
    {
        sim::setPeer(nullptr);
        sim::resetLibraryState();
        PCSC_Reset();
    }

    Readers &readers() { return *readers_; }

    // The handler's log lines at this level that contain every one of texts.
    static std::vector<std::string> logged(int priority, std::initializer_list<const char *> texts)
    {
        std::vector<std::string> found;
        for (const LogLine &line : logLines) {
            bool all = line.priority == priority;
            for (const char *text : texts) {
                all = all && line.text.find(text) != std::string::npos;
            }
            if (all) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    // Presence polls every 400 ms, as pcscd makes them, until the answer is
    // `wanted` or `limitMs` have passed; the virtual time it took.
    static int64_t pollUntil(DWORD lun, RESPONSECODE wanted, int64_t limitMs)
    {
        const int64_t start = sim::nowMs();
        while (IFDHICCPresence(lun) != wanted) {
            if (sim::nowMs() - start > limitMs) {
                return -1;
            }
            sim::advanceMs(400);
        }
        return sim::nowMs() - start;
    }

    // A reader on port 1 with its card powered up.
    void openPowered(const emu::Config &config)
    {
        start(config);
        ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
        Bytes atr;
        ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS) << readers().at(1).traceText();
    }

    static RESPONSECODE powerUp(DWORD lun, Bytes &atr, DWORD capacity = MAX_ATR_SIZE)
    {
        atr.assign(MAX_ATR_SIZE, 0xEE);
        DWORD length = capacity;
        const RESPONSECODE code = IFDHPowerICC(lun, IFD_POWER_UP, atr.data(), &length);
        atr.resize(length);
        return code;
    }

    struct Reply {
        RESPONSECODE code;
        Bytes bytes;
        DWORD length;  // as the handler left it
    };
    static Reply transmit(DWORD lun, DWORD protocol, const Bytes &command, DWORD capacity = 1024)
    {
        SCARD_IO_HEADER send{protocol, 8};
        SCARD_IO_HEADER received{99, 0};
        Bytes rx(capacity + 16, 0xEE);
        DWORD length = capacity;
        const RESPONSECODE code = IFDHTransmitToICC(lun, send, const_cast<uint8_t *>(command.data()),
                                                    static_cast<DWORD>(command.size()), rx.data(), &length, &received);
        // Nothing past the capacity the caller gave.
        for (size_t i = capacity; i < rx.size(); ++i) {
            EXPECT_EQ(rx[i], 0xEE) << "byte " << i << " written past the buffer";
        }
        // pcscd hands RecvPci back to the application as it left it.
        EXPECT_EQ(received.Protocol, 99u);
        rx.resize(std::min<DWORD>(length, capacity));
        return {code, rx, length};
    }

    static RESPONSECODE capability(DWORD lun, DWORD tag, Bytes &value, DWORD capacity = 64)
    {
        value.assign(std::max<DWORD>(capacity, 1), 0xEE);
        DWORD length = capacity;
        const RESPONSECODE code = IFDHGetCapabilities(lun, tag, &length, value.data());
        value.resize(length);
        return code;
    }

    // The card's answer to command, from a fresh card, after select when given.
    static Bytes t1Expected(const Bytes &command, const Bytes &select = {})
    {
        emu::CardApp app{emu::Config{}.challengeSeed};
        if (!select.empty()) {
            (void)app.t1Apdu(select);
        }
        return app.t1Apdu(command);
    }

private:
    std::unique_ptr<Readers> readers_;
};

const Bytes kSelectAid{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
Bytes withLe(Bytes command, uint8_t le)
{
    command.push_back(le);
    return command;
}

emu::Config cardConfig(emu::CardType type)
{
    emu::Config config;
    config.card = type;
    return config;
}

// ---- Channels ----------------------------------------------------------------

TEST_F(Handler, ReadersByNameTakeTheFirstFreePortBoundToTheirDevicePath)
{
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyUSB3")), IFD_SUCCESS);
    EXPECT_EQ(boundPaths[1], "/dev/ttyUSB3");
    EXPECT_TRUE(PORT_IsOpen(1));
    EXPECT_FALSE(sim::written(1).empty());  // the opening went to the reader on port 1

    ASSERT_EQ(IFDHCreateChannelByName(kLun1, const_cast<char *>("/dev/ttyUSB4")), IFD_SUCCESS);
    EXPECT_EQ(boundPaths[2], "/dev/ttyUSB4");
    EXPECT_TRUE(PORT_IsOpen(2));

    ASSERT_EQ(IFDHCloseChannel(kLun0), IFD_SUCCESS);
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(boundPaths[1], "");
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHICCPresence(kLun1), IFD_ICC_PRESENT);

    // A port that code outside the handler opened is not free.
    ASSERT_EQ(RW_Open(1), RW_OK);
    ASSERT_EQ(IFDHCreateChannelByName(0x20000, const_cast<char *>("/dev/ttyUSB5")), IFD_SUCCESS);
    EXPECT_EQ(boundPaths[3], "/dev/ttyUSB5");
}

// "rwdriver:PATH" names the device at PATH (pcscd does not look for a name
// with a colon before it starts); what follows the prefix must be an
// absolute path. A plain path is the device as before.
TEST_F(Handler, PrefixedNameIsTheDeviceAtTheAbsolutePathAfterIt)
{
    struct Row {
        const char *name;
        const char *bound;  // nullptr: no reader is made
    };
    const Row rows[] = {
        {"rwdriver:/dev/serial/by-id/usb-adapter", "/dev/serial/by-id/usb-adapter"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"rwdriver:/", "/"},
        {"rwdriver:", nullptr},
        {"rwdriver:dev/ttyUSB0", nullptr},
        {"rwdriver:~/reader", nullptr},
        {"rwdriver:rwdriver:/dev/ttyUSB0", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        logLines.clear();
        const RESPONSECODE code = IFDHCreateChannelByName(kLun0, const_cast<char *>(row.name));
        if (row.bound == nullptr) {
            EXPECT_EQ(code, IFD_COMMUNICATION_ERROR);
            EXPECT_EQ(boundPaths[1], "");
            EXPECT_EQ(logged(PCSC_LOG_ERROR, {row.name, "the absolute path of its device"}).size(), 1u);
            EXPECT_EQ(IFDHICCPresence(kLun0), IFD_NO_SUCH_DEVICE);
            continue;
        }
        ASSERT_EQ(code, IFD_SUCCESS);
        EXPECT_EQ(boundPaths[1], row.bound);
        EXPECT_TRUE(logged(PCSC_LOG_ERROR, {}).empty());
        EXPECT_EQ(IFDHCloseChannel(kLun0), IFD_SUCCESS);
    }
}

TEST_F(Handler, NumericChannelIsThePortOfThatNumberOnItsOwnDevice)
{
    boundPaths[3] = "left over";
    ASSERT_EQ(IFDHCreateChannel(kLun0, 3), IFD_SUCCESS);
    EXPECT_TRUE(PORT_IsOpen(3));
    EXPECT_EQ(boundPaths[3], "");
    EXPECT_EQ(IFDHCreateChannel(kLun1, 3), IFD_COMMUNICATION_ERROR);  // taken
    EXPECT_EQ(IFDHCreateChannel(kLun1, 0), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHCreateChannel(kLun1, 5), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHCloseChannel(kLun0), IFD_SUCCESS);
    EXPECT_FALSE(PORT_IsOpen(3));
}

TEST_F(Handler, ChannelsThatCannotBeMadeLeaveNoPortOpenAndNoBinding)
{
    EXPECT_EQ(IFDHCreateChannelByName(0x00001, const_cast<char *>("/dev/a")), IFD_COMMUNICATION_ERROR);  // slot 1
    EXPECT_EQ(IFDHCreateChannelByName(kLun0, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("")), IFD_COMMUNICATION_ERROR);
    // A path longer than any the platform can keep whole.
    const std::string tooLong(PCSC_PATH_SIZE, 'x');
    EXPECT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>(tooLong.c_str())), IFD_COMMUNICATION_ERROR);
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(boundPaths[1], "");
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_NO_SUCH_DEVICE);

    // Four readers fill the four ports; a Lun is a reader only once.
    for (DWORD reader = 0; reader < 4; ++reader) {
        ASSERT_EQ(IFDHCreateChannelByName(reader << 16, const_cast<char *>("/dev/r")), IFD_SUCCESS) << reader;
    }
    EXPECT_EQ(IFDHCreateChannelByName(4 << 16, const_cast<char *>("/dev/r")), IFD_COMMUNICATION_ERROR);
    ASSERT_EQ(IFDHCloseChannel(kLun1), IFD_SUCCESS);
    EXPECT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/r")), IFD_COMMUNICATION_ERROR);
}

// A device that cannot be opened when the resource manager creates the
// channel (not there at that moment) is a reader all the same: no card,
// every call refused at once, one error line naming the path and the cause,
// and once the device is there, the reader works on a later presence poll.
TEST_F(Handler, ReaderWhoseDeviceCannotBeOpenedIsKeptAndComesIntoServiceWhenItCan)
{
    const char *path = "/nonexistent/rw-reader";
    sim::removeDevice(1);
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>(path)), IFD_SUCCESS);
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(boundPaths[1], path);  // kept for the attempts to come
    EXPECT_EQ(sim::openHandles(), 0);

    Bytes atr;
    EXPECT_EQ(powerUp(kLun0, atr), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(atr.empty());
    EXPECT_EQ(transmit(kLun0, 1, kSelectAid).code, IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_DOWN, nullptr, nullptr), IFD_SUCCESS);
    // Attempts to open it at most once a second, each only a try of the
    // device: the polls in between touch nothing.
    const int opensBefore = sim::callCount(sim::Call::Open);
    for (int poll = 0; poll < 10; ++poll) {
        EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT);
        sim::advanceMs(400);
    }
    const int attempts = sim::callCount(sim::Call::Open) - opensBefore;
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 4);
    EXPECT_TRUE(sim::written(1).empty());
    EXPECT_EQ(logged(PCSC_LOG_ERROR, {path, "no such device"}).size(), 1u);

    sim::addDevice(1);
    const int64_t took = pollUntil(kLun0, IFD_ICC_PRESENT, 5000);
    EXPECT_GE(took, 0);
    EXPECT_LE(took, 2000);
    EXPECT_TRUE(PORT_IsOpen(1));
    EXPECT_EQ(logged(PCSC_LOG_INFO, {path, "in service again"}).size(), 1u);
    ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS);
    EXPECT_EQ(transmit(kLun0, 1, kSelectAid).bytes, t1Expected(kSelectAid));

    // Closed with the device never opened: nothing to close, the binding goes.
    sim::removeDevice(2);
    ASSERT_EQ(IFDHCreateChannelByName(kLun1, const_cast<char *>(path)), IFD_SUCCESS);
    EXPECT_EQ(IFDHCloseChannel(kLun1), IFD_SUCCESS);
    EXPECT_EQ(boundPaths[2], "");
}

// A numbered channel whose port's standard device is the system console:
// the library refuses it unopened, and the log says which device and what to
// set, once; the reader stays, without a card, and comes when it can.
TEST_F(Handler, StandardDeviceThatIsTheConsoleIsLoggedWithWhatToSet)
{
    sim::setConsole(2, "/dev/ttyS1");
    ASSERT_EQ(IFDHCreateChannel(kLun0, 2), IFD_SUCCESS);
    EXPECT_FALSE(PORT_IsOpen(2));
    EXPECT_EQ(sim::openHandles(), 0);
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT);
        sim::advanceMs(400);
    }
    const std::vector<std::string> lines =
        logged(PCSC_LOG_ERROR, {"COM2: out of service: /dev/ttyS1 is the system console; name the reader's device "
                                "with RW_COM2"});
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(sim::written(2).empty());
    sim::setConsole(2, "");
    EXPECT_GE(pollUntil(kLun0, IFD_ICC_PRESENT, 5000), 0);
    EXPECT_EQ(IFDHCloseChannel(kLun0), IFD_SUCCESS);
}

// The log names the device's real cause, in the words the tools use: a path
// that is no tty is not taken for a reader that answers wrongly.
TEST_F(Handler, DeviceThatCannotBeOpenedIsLoggedWithItsCause)
{
    char plain[] = "/tmp/rw_not_a_tty_XXXXXX";
    const int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        const char *path;
        const char *cause;
    };
    const Case cases[] = {
        {"/nonexistent/rw-reader", "out of service: no such device"},
        {plain, "out of service: not a serial device (not a tty)"},
        {"/dev/null", "out of service: not a serial device (not a tty)"},
    };
    for (const Case &c : cases) {
        logLines.clear();
        sim::removeDevice(1);
        ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>(c.path)), IFD_SUCCESS) << c.path;
        EXPECT_EQ(logged(PCSC_LOG_ERROR, {c.path, c.cause}).size(), 1u) << c.path;
        EXPECT_TRUE(logged(PCSC_LOG_ERROR, {"cannot be put into service"}).empty()) << c.path;
        EXPECT_EQ(IFDHCloseChannel(kLun0), IFD_SUCCESS);
        sim::addDevice(1);
    }
    ::unlink(plain);
}

// A device that opens but whose reader does not answer is out of service as
// well; it is asked again no sooner than 5 s after the last attempt ended, so
// that the line is quiet in between.
TEST_F(Handler, SilentReaderAtTheStartIsAskedAgainSpacedOut)
{
    readers().silence(1);
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/mute")), IFD_SUCCESS);
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(logged(PCSC_LOG_ERROR, {"/dev/mute", "reader not answering"}).size(), 1u);

    // Half a minute of polls, no card; on the line, attempts in bursts at
    // least 5 s apart.
    EXPECT_EQ(pollUntil(kLun0, IFD_ICC_PRESENT, 30000), -1);
    std::vector<int64_t> writes;
    for (const sim::Record &r : sim::records()) {
        if (r.call == sim::Call::Write) {
            writes.push_back(r.atMs);
        }
    }
    int bursts = 1;
    for (size_t i = 1; i < writes.size(); ++i) {
        const int64_t gap = writes[i] - writes[i - 1];
        // Within an attempt the library's own retries are at most a few
        // seconds apart; between attempts the line rests 5 s and more.
        if (gap > 4000) {
            EXPECT_GE(gap, PCSC_RETRY_READER_MS) << i;
            ++bursts;
        }
    }
    EXPECT_GE(bursts, 3);
    EXPECT_EQ(logged(PCSC_LOG_ERROR, {"/dev/mute"}).size(), 1u);

    readers().at(1).config().silentAfter = -1;
    const int64_t took = pollUntil(kLun0, IFD_ICC_PRESENT, 20000);
    EXPECT_GE(took, 0);
    EXPECT_LE(took, PCSC_RETRY_READER_MS + 7000);
    Bytes atr;
    EXPECT_EQ(powerUp(kLun0, atr), IFD_SUCCESS);
}

TEST_F(Handler, EveryCallForAnUnknownReaderIsNoSuchDeviceWithNothingReturned)
{
    Bytes atr(MAX_ATR_SIZE, 0xEE);
    DWORD atrLength = MAX_ATR_SIZE;
    EXPECT_EQ(IFDHPowerICC(kUnknownLun, IFD_POWER_UP, atr.data(), &atrLength), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(atrLength, 0u);
    EXPECT_EQ(transmit(kUnknownLun, 1, kSelectAid).code, IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(transmit(kUnknownLun, 1, kSelectAid).length, 0u);
    EXPECT_EQ(IFDHICCPresence(kUnknownLun), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHSetProtocolParameters(kUnknownLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHCloseChannel(kUnknownLun), IFD_NO_SUCH_DEVICE);
    Bytes value;
    EXPECT_EQ(capability(kUnknownLun, TAG_IFD_ATR, value), IFD_NO_SUCH_DEVICE);
    EXPECT_TRUE(value.empty());
    DWORD returned = 77;
    EXPECT_EQ(IFDHControl(kUnknownLun, 1, nullptr, 0, nullptr, 0, &returned), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(sim::written(1).empty());
}

// ---- What the handler tells the resource manager --------------------------

TEST_F(Handler, CapabilitiesTheResourceManagerAsks)
{
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
    struct Case {
        DWORD tag;
        RESPONSECODE code;
        Bytes value;
    };
    const std::vector<Case> cases = {
        {TAG_IFD_SIMULTANEOUS_ACCESS, IFD_SUCCESS, {4}},
        // Readers may be used at once; the one slot of each, one call at a time.
        {TAG_IFD_THREAD_SAFE, IFD_SUCCESS, {1}},
        {TAG_IFD_SLOTS_NUMBER, IFD_SUCCESS, {1}},
        {TAG_IFD_SLOT_THREAD_SAFE, IFD_SUCCESS, {0}},
        // No polling thread: the resource manager polls IFDHICCPresence.
        {TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, IFD_ERROR_TAG, {}},
        {TAG_IFD_POLLING_THREAD_KILLABLE, IFD_ERROR_TAG, {}},
        {TAG_IFD_STOP_POLLING_THREAD, IFD_ERROR_TAG, {}},
        {SCARD_ATTR_VENDOR_NAME, IFD_ERROR_TAG, {}},
        // No card powered yet: no ATR.
        {TAG_IFD_ATR, IFD_SUCCESS, {}},
        {SCARD_ATTR_ATR_STRING, IFD_SUCCESS, {}},
    };
    for (const Case &c : cases) {
        Bytes value;
        EXPECT_EQ(capability(kLun0, c.tag, value), c.code) << std::hex << c.tag;
        EXPECT_EQ(value, c.value) << std::hex << c.tag;
    }
    Bytes value;
    EXPECT_EQ(capability(kLun0, TAG_IFD_SLOTS_NUMBER, value, 0), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(IFDHSetCapabilities(kLun0, TAG_IFD_SLOTNUM, 1, value.data()), IFD_ERROR_TAG);

    // After power-up, the ATR of the card, bounded by the caller's buffer.
    Bytes atr;
    ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS);
    const Bytes expected = emu::t1Atr(emu::Config{});
    for (const DWORD tag : {static_cast<DWORD>(TAG_IFD_ATR), static_cast<DWORD>(SCARD_ATTR_ATR_STRING)}) {
        EXPECT_EQ(capability(kLun0, tag, value), IFD_SUCCESS);
        EXPECT_EQ(value, expected);
        EXPECT_EQ(capability(kLun0, tag, value, static_cast<DWORD>(expected.size())), IFD_SUCCESS);
        EXPECT_EQ(value, expected);
        EXPECT_EQ(capability(kLun0, tag, value, static_cast<DWORD>(expected.size() - 1)),
                  IFD_ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(value.empty());
    }
}

TEST_F(Handler, ControlListsNoFeaturesAndRefusesEveryOtherCode)
{
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
    sim::clearWritten();
    struct Case {
        DWORD code;
        RESPONSECODE result;
    };
    const std::vector<Case> cases = {
        // Asked by every OpenSC connection: no features, and no error for it.
        {CM_IOCTL_GET_FEATURE_REQUEST, IFD_SUCCESS},
        {SCARD_CTL_CODE(1), IFD_ERROR_NOT_SUPPORTED},
        {SCARD_CTL_CODE(3401), IFD_ERROR_NOT_SUPPORTED},
        {0, IFD_ERROR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        std::array<uint8_t, 8> in{1, 2, 3};
        std::array<uint8_t, 8> out{};
        out.fill(0xEE);
        DWORD returned = 5;
        EXPECT_EQ(IFDHControl(kLun0, c.code, in.data(), 3, out.data(), out.size(), &returned), c.result)
            << std::hex << c.code;
        EXPECT_EQ(returned, 0u) << std::hex << c.code;
        EXPECT_EQ(out[0], 0xEE) << std::hex << c.code;
    }
    DWORD returned = 5;
    EXPECT_EQ(IFDHControl(kLun0, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, nullptr, 0, &returned), IFD_SUCCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(sim::written(1).empty());
}

// ---- Presence and power --------------------------------------------------------

TEST_F(Handler, PresenceFollowsTheSlot)
{
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    Bytes atr;
    ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS);

    readers().at(1).model().removeCard();
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT);
    // The card that went is no longer powered: no ATR, no protocol.
    Bytes value;
    EXPECT_EQ(capability(kLun0, TAG_IFD_ATR, value), IFD_SUCCESS);
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(IFDHSetProtocolParameters(kLun0, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_COMMUNICATION_ERROR);

    readers().at(1).model().insertCard(emu::CardType::T0);
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS);
    EXPECT_EQ(atr, emu::t0Atr(emu::Config{}));
}

TEST_F(Handler, PowerUpAndResetReturnTheAtrOfEachCard)
{
    for (const emu::CardType type : {emu::CardType::T1, emu::CardType::T0}) {
        start(cardConfig(type));
        ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
        const Bytes expected = type == emu::CardType::T1 ? emu::t1Atr(emu::Config{}) : emu::t0Atr(emu::Config{});
        for (const DWORD action : {static_cast<DWORD>(IFD_POWER_UP), static_cast<DWORD>(IFD_RESET)}) {
            Bytes atr(MAX_ATR_SIZE, 0xEE);
            DWORD length = MAX_ATR_SIZE;
            EXPECT_EQ(IFDHPowerICC(kLun0, action, atr.data(), &length), IFD_SUCCESS) << action;
            atr.resize(length);
            EXPECT_EQ(atr, expected) << action;
            EXPECT_TRUE(readers().at(1).model().cardPowered());
        }
    }
}

// A power-up that cannot hand the ATR back leaves no card powered: nothing
// written past the buffer, no ATR to ask for, no APDU accepted.
TEST_F(Handler, AtrLongerThanTheCallersBufferIsRefusedAndTheCardLeftUnpowered)
{
    const Bytes expected = emu::t1Atr(emu::Config{});
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
    for (const DWORD capacity : {DWORD{0}, DWORD{1}, static_cast<DWORD>(expected.size() - 1)}) {
        Bytes atr(expected.size() + 4, 0xEE);
        DWORD length = capacity;
        EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_UP, atr.data(), &length), IFD_ERROR_INSUFFICIENT_BUFFER)
            << capacity;
        EXPECT_EQ(length, 0u) << capacity;
        for (size_t i = capacity; i < atr.size(); ++i) {
            EXPECT_EQ(atr[i], 0xEE) << capacity << " byte " << i;
        }
        EXPECT_FALSE(readers().at(1).model().cardPowered()) << capacity;
        Bytes value;
        EXPECT_EQ(capability(kLun0, TAG_IFD_ATR, value), IFD_SUCCESS) << capacity;
        EXPECT_TRUE(value.empty()) << capacity;
        // The card is there, only not powered: no "not present".
        EXPECT_EQ(transmit(kLun0, 1, kSelectAid).code, IFD_COMMUNICATION_ERROR) << capacity;
    }
    Bytes atr(expected.size(), 0xEE);
    DWORD length = static_cast<DWORD>(expected.size());
    EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_UP, atr.data(), &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr.begin(), atr.begin() + static_cast<long>(length)), expected);
    EXPECT_TRUE(readers().at(1).model().cardPowered());
}

TEST_F(Handler, PowerUpFailuresGiveNoAtr)
{
    struct Case {
        const char *name;
        emu::Config config;
        bool silent;
        RESPONSECODE code;
    };
    emu::Config noCard = cardConfig(emu::CardType::None);
    // The card refuses the PPS: the reader powers it down again. The export
    // counts this as success; the handler must not.
    emu::Config ppsRefused;
    ppsRefused.statusOverride[0xE7] = emu::StatusOverride{0x00, 0xE8, emu::Counted::always()};
    emu::Config readerFault;
    readerFault.statusOverride[0xE6] = emu::StatusOverride{0xF1, 0x05, emu::Counted::always()};
    const std::vector<Case> cases = {
        {"no card", noCard, false, IFD_ERROR_POWER_ACTION},
        {"PPS refused", ppsRefused, false, IFD_ERROR_POWER_ACTION},
        {"reader status above F000", readerFault, false, IFD_COMMUNICATION_ERROR},
        {"reader silent", emu::Config{}, true, IFD_RESPONSE_TIMEOUT},
    };
    for (const Case &c : cases) {
        start(c.config);
        ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS) << c.name;
        if (c.silent) {
            readers().silence(1);
        }
        Bytes atr;
        EXPECT_EQ(powerUp(kLun0, atr), c.code) << c.name;
        EXPECT_TRUE(atr.empty()) << c.name;
        Bytes value;
        EXPECT_EQ(capability(kLun0, TAG_IFD_ATR, value), IFD_SUCCESS) << c.name;
        EXPECT_TRUE(value.empty()) << c.name;
    }

    // The export's view of the refused PPS, for contrast.
    start(ppsRefused);
    ASSERT_EQ(RW_Open(1), RW_OK);
    EXPECT_EQ(RW_Activate(1, 1, 1, 0x10, 0), RW_OK);
    EXPECT_FALSE(readers().at(1).model().cardPowered());
}

TEST_F(Handler, PowerActionsWithoutBuffersOrUnknown)
{
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
    DWORD length = MAX_ATR_SIZE;
    EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_UP, nullptr, &length), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(length, 0u);
    std::array<uint8_t, MAX_ATR_SIZE> atr{};
    length = MAX_ATR_SIZE;
    EXPECT_EQ(IFDHPowerICC(kLun0, 499, atr.data(), &length), IFD_NOT_SUPPORTED);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(readers().at(1).model().cardPowered());
}

// pcscd powers an idle card down and leaves it in the slot: the reader goes
// on showing it, with its ATR, and a command for it is refused without
// "not present" (which pcscd would take for a card gone). Once the card is
// seen gone, there is no ATR and a command finds no card.
TEST_F(Handler, PowerDownTakesTheCardDownAndKeepsItsAtrWhileItIsInTheSlot)
{
    openPowered(emu::Config{});
    const Bytes expected = emu::t1Atr(emu::Config{});
    std::array<uint8_t, MAX_ATR_SIZE> atr{};
    atr.fill(0xEE);
    DWORD length = MAX_ATR_SIZE;
    EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_DOWN, atr.data(), &length), IFD_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(atr[0], 0);
    EXPECT_FALSE(readers().at(1).model().cardPowered());
    // Again, on the card that is down already (the reader says 0xAA), and
    // without buffers, as the resource manager calls it.
    EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_DOWN, nullptr, nullptr), IFD_SUCCESS);

    for (const DWORD tag : {DWORD{TAG_IFD_ATR}, DWORD{SCARD_ATTR_ATR_STRING}}) {
        Bytes value;
        EXPECT_EQ(capability(kLun0, tag, value), IFD_SUCCESS) << tag;
        EXPECT_EQ(value, expected) << tag;
    }
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    sim::clearWritten();
    const Reply refused = transmit(kLun0, 1, kSelectAid);
    EXPECT_EQ(refused.code, IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(refused.length, 0u);
    EXPECT_EQ(sim::written(1).size(), 1u) << "the reader asked about its slot, the card nothing";
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);

    // Pulled out: seen by the next command or the next poll, whichever comes first.
    readers().at(1).model().removeCard();
    EXPECT_EQ(transmit(kLun0, 1, kSelectAid).code, IFD_ICC_NOT_PRESENT);
    Bytes value;
    EXPECT_EQ(capability(kLun0, SCARD_ATTR_ATR_STRING, value), IFD_SUCCESS);
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT);

    readers().silence(1);
    EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_DOWN, nullptr, nullptr), IFD_RESPONSE_TIMEOUT);
}

TEST_F(Handler, ClosingPowersTheCardDown)
{
    openPowered(emu::Config{});
    ASSERT_TRUE(readers().at(1).model().cardPowered());
    EXPECT_EQ(IFDHCloseChannel(kLun0), IFD_SUCCESS);
    EXPECT_FALSE(readers().at(1).model().cardPowered());
    EXPECT_FALSE(PORT_IsOpen(1));
}

// ---- Protocol ------------------------------------------------------------------

TEST_F(Handler, OnlyTheActivatedProtocolIsAccepted)
{
    struct Case {
        emu::CardType card;
        DWORD mask;
        UCHAR flags;
        UCHAR pts1;
        RESPONSECODE code;
    };
    const std::vector<Case> cases = {
        {emu::CardType::T1, SCARD_PROTOCOL_T1, 0, 0, IFD_SUCCESS},
        {emu::CardType::T1, SCARD_PROTOCOL_T0, 0, 0, IFD_PROTOCOL_NOT_SUPPORTED},
        {emu::CardType::T1, SCARD_PROTOCOL_ANY, 0, 0, IFD_PROTOCOL_NOT_SUPPORTED},
        // TA1 13 was negotiated; nothing else can be had.
        {emu::CardType::T1, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x13, IFD_SUCCESS},
        {emu::CardType::T1, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x11, IFD_ERROR_PTS_FAILURE},
        {emu::CardType::T0, SCARD_PROTOCOL_T0, 0, 0, IFD_SUCCESS},
        {emu::CardType::T0, SCARD_PROTOCOL_T1, 0, 0, IFD_PROTOCOL_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        openPowered(cardConfig(c.card));
        EXPECT_EQ(IFDHSetProtocolParameters(kLun0, c.mask, c.flags, c.pts1, 0, 0), c.code)
            << "card T=" << (c.card == emu::CardType::T1) << " mask " << c.mask << " pts1 " << int(c.pts1);
    }
}

// ---- APDUs ---------------------------------------------------------------------

TEST_F(Handler, T1CardAnswersAsTheCardDoesWithChainedReplies)
{
    openPowered(emu::Config{});
    const std::vector<Bytes> commands = {
        withLe(kSelectAid, 0x00),
        {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01},
        // 256 bytes and the status: more than one block of 254.
        {0x00, 0xB0, 0x00, 0x00, 0x00},
        {0x00, 0xB2, 0x02, 0x14, 0x00},
    };
    emu::CardApp app{emu::Config{}.challengeSeed};
    for (const Bytes &command : commands) {
        const Bytes expected = app.t1Apdu(command);
        const Reply reply = transmit(kLun0, 1, command);
        EXPECT_EQ(reply.code, IFD_SUCCESS) << decode::hex(command);
        EXPECT_EQ(reply.bytes, expected) << decode::hex(command);
    }
    const Reply binary = transmit(kLun0, 1, {0x00, 0xB0, 0x81, 0x00, 0x00});  // by SFI 1
    ASSERT_EQ(binary.bytes.size(), 258u);
    const Bytes content = emu::binaryContent();
    EXPECT_EQ(Bytes(binary.bytes.begin(), binary.bytes.begin() + 256), Bytes(content.begin(), content.begin() + 256));
}

TEST_F(Handler, T0CardGivesTheSameAnswerInBothShapesClientsSend)
{
    openPowered(cardConfig(emu::CardType::T0));
    // With Le: the driver fetches the response itself.
    const Reply withLength = transmit(kLun0, 0, withLe(kSelectAid, 0x00));
    ASSERT_EQ(withLength.code, IFD_SUCCESS);
    // Without Le the card's 61 xx comes back, and the client asks for the rest.
    const Reply announced = transmit(kLun0, 0, kSelectAid);
    ASSERT_EQ(announced.code, IFD_SUCCESS);
    ASSERT_EQ(announced.bytes.size(), 2u);
    EXPECT_EQ(announced.bytes[0], 0x61);
    const Reply fetched = transmit(kLun0, 0, {0x00, 0xC0, 0x00, 0x00, announced.bytes[1]});
    ASSERT_EQ(fetched.code, IFD_SUCCESS);

    const Bytes expected = t1Expected(withLe(kSelectAid, 0x00));
    EXPECT_EQ(withLength.bytes, expected);
    EXPECT_EQ(fetched.bytes, expected);
    EXPECT_EQ(expected.size(), announced.bytes[1] + 2u);
}

TEST_F(Handler, TransmitFailuresReturnNothing)
{
    struct Case {
        const char *name;
        emu::Config config;
        void (*disturb)(Readers &);
        DWORD protocol;
        Bytes command;
        DWORD capacity;
        RESPONSECODE code;
    };
    emu::Config t0 = cardConfig(emu::CardType::T0);
    // 256 bytes and the status, whatever was selected.
    const Bytes readBinary{0x00, 0x84, 0x00, 0x00, 0x00};
    const Bytes tooLong(8193, 0x00);
    const std::vector<Case> cases = {
        {"reply larger than the buffer", emu::Config{}, nullptr, 1, readBinary, 257, IFD_ERROR_INSUFFICIENT_BUFFER},
        {"reply exactly the buffer", emu::Config{}, nullptr, 1, readBinary, 258, IFD_SUCCESS},
        {"other protocol", emu::Config{}, nullptr, 0, readBinary, 1024, IFD_PROTOCOL_NOT_SUPPORTED},
        {"command too long", emu::Config{}, nullptr, 1, tooLong, 1024, IFD_COMMUNICATION_ERROR},
        {"command too short", emu::Config{}, nullptr, 1, {0x00, 0xB0}, 1024, IFD_COMMUNICATION_ERROR},
        {"reader silent", emu::Config{}, [](Readers &r) { r.silence(1); }, 1, readBinary, 1024, IFD_RESPONSE_TIMEOUT},
        {"reader silent, T=0", t0, [](Readers &r) { r.silence(1); }, 0, readBinary, 1024, IFD_RESPONSE_TIMEOUT},
        {"damaged blocks only", emu::Config{},
         [](Readers &r) { r.at(1).config().badLrc = emu::Counted::always(); }, 1, readBinary, 1024,
         IFD_COMMUNICATION_ERROR},
        {"card pulled, T=0", t0, [](Readers &r) { r.at(1).model().removeCard(); }, 0, readBinary, 1024,
         IFD_COMMUNICATION_ERROR},
        {"card pulled, T=1", emu::Config{}, [](Readers &r) { r.at(1).model().removeCard(); }, 1, readBinary, 1024,
         IFD_COMMUNICATION_ERROR},
        {"port gone", emu::Config{}, [](Readers &) { (void)RW_Close(1); }, 1, readBinary, 1024,
         IFD_COMMUNICATION_ERROR},
        {"device unplugged", emu::Config{}, [](Readers &) { sim::hangUp(1); }, 1, readBinary, 1024,
         IFD_COMMUNICATION_ERROR},
        {"card powered down", emu::Config{},
         [](Readers &) { (void)IFDHPowerICC(kLun0, IFD_POWER_DOWN, nullptr, nullptr); }, 1, readBinary, 1024,
         IFD_COMMUNICATION_ERROR},
        {"card powered down, then pulled", emu::Config{},
         [](Readers &r) {
             (void)IFDHPowerICC(kLun0, IFD_POWER_DOWN, nullptr, nullptr);
             r.at(1).model().removeCard();
         },
         1, readBinary, 1024, IFD_ICC_NOT_PRESENT},
        {"card powered down, reader silent", emu::Config{},
         [](Readers &r) {
             (void)IFDHPowerICC(kLun0, IFD_POWER_DOWN, nullptr, nullptr);
             r.silence(1);
         },
         1, readBinary, 1024, IFD_RESPONSE_TIMEOUT},
    };
    for (const Case &c : cases) {
        openPowered(c.config);
        if (c.disturb != nullptr) {
            c.disturb(readers());
        }
        const Reply reply = transmit(kLun0, c.protocol, c.command, c.capacity);
        EXPECT_EQ(reply.code, c.code) << c.name;
        if (c.code != IFD_SUCCESS) {
            EXPECT_EQ(reply.length, 0u) << c.name;
        } else {
            EXPECT_EQ(reply.length, c.capacity) << c.name;
        }
    }
}

// A failed call leaves its result code in the log with the internal status
// behind it, so that the log says more than "communication error".
TEST_F(Handler, FailedCallsAreLoggedWithTheStatusBehindTheirCode)
{
    struct Case {
        const char *name;
        void (*disturb)(Readers &);
        std::string line;
    };
    const Bytes readBinary{0x00, 0x84, 0x00, 0x00, 0x00};
    const std::vector<Case> cases = {
        {"card pulled", [](Readers &r) { r.at(1).model().removeCard(); },
         std::string("port 1: 0xAE02 RW_ERR_CARD_STATE: ") + RW_ResultRow(RW_ERR_CARD_STATE)->text +
             "; the reader answered for the card: no card is there to answer (-4 STATUS_CARD_MUTE)"},
        {"damaged blocks only", [](Readers &r) { r.at(1).config().badLrc = emu::Counted::always(); },
         std::string("port 1: 0xA102 RW_ERR_COMMUNICATION: ") + RW_StatusRow(STATUS_RESYNCH_FAILED)->text +
             " (-26 STATUS_RESYNCH_FAILED)"},
    };
    for (const Case &c : cases) {
        openPowered(emu::Config{});
        logLines.clear();
        c.disturb(readers());
        EXPECT_NE(transmit(kLun0, 1, readBinary, 1024).code, IFD_SUCCESS) << c.name;
        EXPECT_EQ(logged(PCSC_LOG_DEBUG, {c.line.c_str()}).size(), 1u) << c.name;
    }
}

// A reader that answers every block with a request of its own cannot be put
// into service: the log names its status and what to do, not the cable.
TEST_F(Handler, ReaderThatKeepsAskingIsLoggedWithItsHint)
{
    emu::Config asking;
    asking.askForever = emu::Counted{1, -1};
    start(asking);
    // The reader stays, out of service, and is tried again later.
    (void)IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9"));
    EXPECT_NE(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    EXPECT_EQ(logged(PCSC_LOG_DEBUG, {"port 1: 0xA002 RW_ERR_OPEN", "(-32 STATUS_PEER_KEPT_ASKING)"}).size(), 1u);
    const std::string hint = std::string("port 1: hint: ") + RW_StatusHint(STATUS_PEER_KEPT_ASKING);
    EXPECT_EQ(logged(PCSC_LOG_DEBUG, {hint.c_str()}).size(), 1u);
}

// The log line of a failed call says why its exchange turned the last answer
// away, and says nothing of it where no answer was turned away.
TEST_F(Handler, FailedCallsAreLoggedWithTheLastAnswerTurnedAway)
{
    struct Case {
        const char *name;
        void (*disturb)(Readers &);
        std::optional<std::string> turnedAway;  // none: the line tells of none
    };
    const Bytes readBinary{0x00, 0x84, 0x00, 0x00, 0x00};
    const std::vector<Case> cases = {
        {"damaged blocks only", [](Readers &r) { r.at(1).config().badLrc = emu::Counted::always(); },
         std::string("port 1: 0xA102 RW_ERR_COMMUNICATION: ") + RW_StatusRow(STATUS_RESYNCH_FAILED)->text +
             " (-26 STATUS_RESYNCH_FAILED); last answer turned away: the LRC does not match the block "
             "(RW_REJECT_WRONG_LRC)"},
        {"answers from another address", [](Readers &r) { r.at(1).config().wrongNad = emu::Counted::always(); },
         "last answer turned away: not from the addressee of the block sent (RW_REJECT_WRONG_NAD)"},
        // The reader answers the block meant for the card itself.
        {"card pulled", [](Readers &r) { r.at(1).model().removeCard(); },
         "(-4 STATUS_CARD_MUTE); last answer turned away: not from the addressee of the block sent "
         "(RW_REJECT_WRONG_NAD)"},
        {"reader silent", [](Readers &r) { r.silence(1); }, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        openPowered(emu::Config{});
        logLines.clear();
        c.disturb(readers());
        EXPECT_NE(transmit(kLun0, 1, readBinary, 1024).code, IFD_SUCCESS);
        const std::vector<std::string> failures = logged(PCSC_LOG_DEBUG, {"port 1: 0x"});
        ASSERT_EQ(failures.size(), 1u);
        if (c.turnedAway) {
            EXPECT_NE(failures[0].find(*c.turnedAway), std::string::npos) << failures[0];
        } else {
            EXPECT_EQ(failures[0].find("turned away"), std::string::npos) << failures[0];
        }
    }

    // An answer the exchange turned away and then recovered from is no reason
    // for a call that failed on the reader's own status.
    emu::Config faulty;
    faulty.statusOverride[0x31] = emu::StatusOverride{0xF1, 0x05, emu::Counted::always()};
    start(faulty);
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
    readers().at(1).config().badLrc = emu::Counted::once();
    logLines.clear();
    EXPECT_NE(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    RwExchangeInfo info{};
    ASSERT_TRUE(RW_QueryExchange(1, &info));
    EXPECT_EQ(info.rejection, RW_REJECT_WRONG_LRC) << "the damaged answer was not where this case needs it";
    const std::vector<std::string> failures = logged(PCSC_LOG_DEBUG, {"port 1: 0x"});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].find("turned away"), std::string::npos) << failures[0];
}

// The reader falls silent under a command: the command is a time-out once
// the library's retries are spent; from then on the reader shows no card and
// refuses at once, the line rests, and the reader is asked again 5 s later.
TEST_F(Handler, AReaderThatStopsAnsweringIsOutOfServiceAndComesBack)
{
    openPowered(emu::Config{});
    readers().silence(1);
    EXPECT_EQ(transmit(kLun0, 1, kSelectAid).code, IFD_RESPONSE_TIMEOUT);
    EXPECT_FALSE(logged(PCSC_LOG_DEBUG, {"/dev/ttyS9", "no answer from the reader in time"}).empty());
    // Time-outs are no error lines.
    EXPECT_TRUE(logged(PCSC_LOG_ERROR, {}).empty());

    sim::clearWritten();
    const int64_t down = sim::nowMs();
    EXPECT_EQ(transmit(kLun0, 1, kSelectAid).code, IFD_ICC_NOT_PRESENT);
    Bytes atr;
    EXPECT_EQ(powerUp(kLun0, atr), IFD_RESPONSE_TIMEOUT);
    EXPECT_EQ(IFDHPowerICC(kLun0, IFD_POWER_DOWN, nullptr, nullptr), IFD_RESPONSE_TIMEOUT);
    int64_t polled = 0;
    for (; polled + 400 < PCSC_RETRY_READER_MS; polled += 400) {
        EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT);
        sim::advanceMs(400);
    }
    EXPECT_EQ(sim::nowMs(), down + polled);  // none of the calls waited
    EXPECT_TRUE(sim::written(1).empty());

    readers().at(1).config().silentAfter = -1;
    const int64_t took = pollUntil(kLun0, IFD_ICC_PRESENT, 10000);
    EXPECT_GE(took, 0);
    // The first answer after the missed ones, to the S(RESYNCH request) that
    // goes first, counts once the line has stayed quiet behind it for the
    // reader's total read time-out.
    EXPECT_LE(took, 1000 + 2000);
    ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS);
    const Reply reply = transmit(kLun0, 1, kSelectAid);
    EXPECT_EQ(reply.code, IFD_SUCCESS);
    EXPECT_EQ(reply.bytes, t1Expected(kSelectAid));
}
TEST_F(Handler, PresenceFailures)
{
    emu::Config faulty;
    faulty.statusOverride[0x31] = emu::StatusOverride{0xF1, 0x05, emu::Counted::always()};
    start(faulty);
    ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>("/dev/ttyS9")), IFD_SUCCESS);
    // The reader answers, with a failure of its own: still in service.
    EXPECT_NE(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    EXPECT_NE(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    EXPECT_TRUE(PORT_IsOpen(1));
    // A port closed under the handler is a link gone: no card, then opened anew.
    (void)RW_Close(1);
    EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT);
    EXPECT_NE(IFDHICCPresence(kLun0), IFD_ICC_PRESENT);
    EXPECT_TRUE(PORT_IsOpen(1));
}

// The device goes (an adapter unplugged, the emulator's terminal closed): at
// the next call the reader shows no card, the device is let go, and the calls
// after it fail without touching anything. A device at the same path later
// is opened on a presence poll within 2 s, and the card is there again.
TEST_F(Handler, ADeviceThatGoesIsLetGoAndOpenedAnewWhenItComesBack)
{
    const char *path = "/nonexistent/rw-usb-serial";
    struct Case {
        const char *name;
        bool byTransmit;  // the command finds it gone, else the presence poll
    };
    for (const Case &c : {Case{"found by a command", true}, Case{"found by presence", false}}) {
        start(emu::Config{});
        ASSERT_EQ(IFDHCreateChannelByName(kLun0, const_cast<char *>(path)), IFD_SUCCESS) << c.name;
        Bytes atr;
        ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS) << c.name;
        sim::hangUp(1);
        const int64_t gone = sim::nowMs();
        if (c.byTransmit) {
            EXPECT_EQ(transmit(kLun0, 1, kSelectAid).code, IFD_COMMUNICATION_ERROR) << c.name;
        } else {
            EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT) << c.name;
        }
        EXPECT_LT(sim::nowMs() - gone, 1000) << c.name;
        EXPECT_EQ(sim::openHandles(), 0) << c.name;
        EXPECT_FALSE(PORT_IsOpen(1)) << c.name;
        EXPECT_EQ(logged(PCSC_LOG_ERROR, {path, "line failed"}).size(), 1u) << c.name;

        const size_t records = sim::records().size();
        EXPECT_EQ(transmit(kLun0, 1, kSelectAid).code, IFD_ICC_NOT_PRESENT) << c.name;
        EXPECT_EQ(powerUp(kLun0, atr), IFD_COMMUNICATION_ERROR) << c.name;
        Bytes value;
        EXPECT_EQ(capability(kLun0, TAG_IFD_ATR, value), IFD_SUCCESS) << c.name;
        EXPECT_TRUE(value.empty()) << c.name;
        EXPECT_EQ(sim::records().size(), records) << c.name;
        for (int poll = 0; poll < 5; ++poll) {
            EXPECT_EQ(IFDHICCPresence(kLun0), IFD_ICC_NOT_PRESENT) << c.name;
            sim::advanceMs(400);
        }
        // One error line for the failure, one for the device missing since.
        EXPECT_EQ(logged(PCSC_LOG_ERROR, {path}).size(), 2u) << c.name;

        sim::addDevice(1);
        readers().renew(1);
        const int64_t took = pollUntil(kLun0, IFD_ICC_PRESENT, 5000);
        EXPECT_GE(took, 0) << c.name;
        EXPECT_LE(took, 2000) << c.name;
        ASSERT_EQ(powerUp(kLun0, atr), IFD_SUCCESS) << c.name;
        EXPECT_EQ(transmit(kLun0, 1, kSelectAid).bytes, t1Expected(kSelectAid)) << c.name;
        EXPECT_EQ(IFDHCloseChannel(kLun0), IFD_SUCCESS) << c.name;
        EXPECT_EQ(sim::openHandles(), 0) << c.name;
    }
}

}  // namespace
