// SPDX-License-Identifier: BSD-3-Clause
// rwsniff between a program and the reader, end to end over pseudo-terminals:
// the emulator stands in for the real reader (its pseudo-terminal is the
// sniffer's device), and the program is rwtool or the library itself,
// pointed at the sniffer's link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loaded_driver.h"
#include "emulator/pty_emulator.h"
#include "line/pty_link.h"
#include "wire.h"

extern char **environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()> &condition, int ms = 3000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The bytes of a frame as its JSON object writes them: hex without spaces.
std::string plainHex(const Bytes &bytes)
{
    std::string spaced = decode::hex(bytes);
    spaced.erase(std::remove(spaced.begin(), spaced.end(), ' '), spaced.end());
    return spaced;
}

// And as the trace shows them: "12 C0 00 D2".
std::string spacedHex(const std::string &plain)
{
    std::string spaced;
    for (size_t i = 0; i < plain.size(); i += 2) {
        spaced += (i ? " " : "") + plain.substr(i, 2);
    }
    return spaced;
}

// Gone, or a zombie its new parent has not yet reaped.
bool ended(pid_t pid)
{
    if (::kill(pid, 0) != 0) {
        return true;
    }
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A program of the build, its standard output and error in files.
class Program {
public:
    Program(const std::string &path, const std::vector<std::string> &args, const std::string &out,
            const std::string &err)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << path;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return pid_; }

    void signal(int number) const
    {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    // The exit status, 128 + the signal for a killed program.
    int wait()
    {
        if (pid_ <= 0) {
            return status_;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// rwtool prints how long each APDU took; everything else is the result.
std::string withoutTimes(const std::string &out)
{
    return std::regex_replace(out, std::regex(", [0-9.]+ ms\\)"), ")");
}

class Sniff : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int port = 1; port <= 4; ++port) {
            unsetenv(("RW_COM" + std::to_string(port)).c_str());
        }
        std::string pattern = ::testing::TempDir() + "sniff_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        link = file("reader");
        capture = file("capture.jsonl");
    }

    void TearDown() override
    {
        driver.unload();
        sniffer.reset();
        readers.clear();
        std::filesystem::remove_all(dir);
    }

    std::string file(const std::string &name) const { return dir + "/" + name; }

    emu::PtyEmulator &startReader(emu::Config config = {})
    {
        readers.push_back(std::make_unique<emu::PtyEmulator>(std::move(config)));
        readers.back()->start();
        return *readers.back();
    }

    void startSniffer(const std::string &device)
    {
        sniffer = std::make_unique<Program>(RWSNIFF_PATH,
                                            std::vector<std::string>{"--device", device, "--link", link,
                                                                     "--capture", capture},
                                            file("sniff.out"), file("sniff.err"));
        ASSERT_TRUE(waitFor([&] { return exists(link); })) << readFile(file("sniff.err"));
    }

    // SIGTERM: a clean stop that takes the link away.
    void stopSniffer()
    {
        sniffer->signal(SIGTERM);
        EXPECT_EQ(sniffer->wait(), 0) << readFile(file("sniff.err"));
        EXPECT_FALSE(exists(link));
    }

    std::string sniffOut() const { return readFile(file("sniff.out")); }

    ToolRun rwtool(const std::vector<std::string> &args)
    {
        Program tool(RWTOOL_PATH, args, file("tool.out"), file("tool.err"));
        ToolRun r;
        r.exitCode = tool.wait();
        r.out = readFile(file("tool.out"));
        return r;
    }

    // The lines of the capture that hold a frame, as far as it has been written.
    std::vector<json> capturedFrames() const
    {
        std::vector<json> frames;
        std::istringstream in(readFile(capture));
        for (std::string line; std::getline(in, line);) {
            const json j = json::parse(line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << line;
            if (j.is_object() && j.contains("dir")) {
                frames.push_back(j);
            }
        }
        return frames;
    }

    // The sniffer writes a frame down just after passing it on: wait until
    // it has caught up with the reader's own trace.
    void captureCaughtUp(const emu::PtyEmulator &reader) const
    {
        EXPECT_TRUE(waitFor([&] { return capturedFrames().size() >= reader.trace().size(); }));
    }

    bool capturedHostBytes(std::string hexPart) const
    {
        hexPart.erase(std::remove(hexPart.begin(), hexPart.end(), ' '), hexPart.end());
        for (const json &f : capturedFrames()) {
            if (f["dir"] == "host" && f["bytes"].get<std::string>().find(hexPart) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void load() { ASSERT_TRUE(driver.load()) << driver.error(); }

    struct Reply {
        uint32_t code = 0xFFFFFFFF;
        double ms = 0;
    };

    Reply transmit(const Bytes &apdu)
    {
        std::vector<uint8_t> reply(8192);
        uint32_t length = 0;
        const auto start = Clock::now();
        Reply r;
        r.code = driver.transmit(1, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, reply.data());
        r.ms = msSince(start);
        return r;
    }

    // An rwtool script long enough to be cut in its middle.
    std::string longScript(int apdus) const
    {
        std::string text = "00 A4 04 0C 07 A0 00 00 00 01 02 03\n00 A4 02 0C 02 01 01\n";
        for (int i = 0; i < apdus; ++i) {
            text += "00 B0 00 00 40\n";
        }
        std::ofstream(file("script")) << text;
        return file("script");
    }

    std::string dir;
    std::string link;
    std::string capture;
    std::vector<std::unique_ptr<emu::PtyEmulator>> readers;
    std::unique_ptr<Program> sniffer;
    LoadedDriver driver;
};

// ---------------------------------------------------------------------------
// A session through the sniffer

struct CardCase {
    const char *name;
    emu::CardType card;
};

void PrintTo(const CardCase &c, std::ostream *os) { *os << c.name; }

class SessionThrough : public Sniff, public ::testing::WithParamInterface<CardCase> {};

TEST_P(SessionThrough, GivesTheResultsOfTheSessionWithoutItAndTheFramesOfTheReader)
{
    emu::Config config;
    config.card = GetParam().card;
    const ToolRun direct = rwtool({"--device", startReader(config).slavePath(), "session"});
    ASSERT_EQ(direct.exitCode, 0) << direct.out;

    emu::PtyEmulator &reader = startReader(config);
    startSniffer(reader.slavePath());
    const ToolRun through = rwtool({"--device", link, "session"});
    EXPECT_EQ(through.exitCode, 0) << through.out;
    EXPECT_EQ(withoutTimes(through.out), withoutTimes(direct.out));
    stopSniffer();
    struct stat st {};
    ASSERT_EQ(stat(capture.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a capture holds PINs and keys";

    // The frames the sniffer saw are those the reader saw, decoded alike.
    const std::vector<emu::TraceEntry> trace = reader.trace();
    const std::vector<json> frames = capturedFrames();
    ASSERT_EQ(frames.size(), trace.size());
    ASSERT_GT(trace.size(), 20u);
    const std::string out = sniffOut();
    size_t at = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        const bool fromHost = trace[i].direction == emu::Direction::HostToReader;
        EXPECT_EQ(frames[i]["dir"], fromHost ? "host" : "reader") << i;
        EXPECT_EQ(frames[i]["bytes"], plainHex(trace[i].bytes)) << i;
        EXPECT_EQ(frames[i]["text"], trace[i].text) << i;
        EXPECT_EQ(frames[i]["frame"], true) << i;
        EXPECT_EQ(frames[i]["n"], i + 1);
        // On standard output: the decoded frame, then its bytes under it.
        const size_t line = out.find("] " + trace[i].text + "\n", at);
        ASSERT_NE(line, std::string::npos) << "frame " << i + 1 << " " << trace[i].text << "\n" << out;
        const size_t bytesLine = out.find('\n', line) + 1;
        EXPECT_EQ(out.substr(bytesLine, out.find('\n', bytesLine) - bytesLine).find_first_not_of(' '),
                  out.substr(bytesLine, out.find('\n', bytesLine) - bytesLine).find(decode::hex(trace[i].bytes)));
        at = bytesLine;
    }

    // The capture played back as the reader gives the same session again.
    const std::string replayed = file("replayed");
    Program replay(RW_EMULATOR_PATH, {"--replay", capture, "--link", replayed}, file("replay.out"),
                   file("replay.err"));
    ASSERT_TRUE(waitFor([&] { return exists(replayed); })) << readFile(file("replay.err"));
    const ToolRun again = rwtool({"--device", replayed, "session"});
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(withoutTimes(again.out), withoutTimes(direct.out));
    const std::string err = readFile(file("replay.err"));
    EXPECT_NE(err.find("every frame of the capture played"), std::string::npos) << err;
    EXPECT_EQ(err.find("expected"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Cards, SessionThrough,
                         ::testing::Values(CardCase{"T1", emu::CardType::T1}, CardCase{"T0", emu::CardType::T0}),
                         [](const ::testing::TestParamInfo<CardCase> &p) { return std::string(p.param.name); });

// The median of five paced READ BINARY, each 64 data bytes on a 9600 bit/s
// line: directly, through the sniffer, and from its capture played back.
TEST_F(Sniff, TimedPacedApduTakesAsLongThroughTheSniffer)
{
    emu::Config config;
    config.pace = true;
    emu::PtyEmulator &reader = startReader(config);
    load();
    auto medianMs = [&](const std::string &device) {
        setenv("RW_COM1", device.c_str(), 1);
        EXPECT_EQ(driver.open(1), RW_OK);
        EXPECT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
        EXPECT_EQ(transmit(hex("00 A4 08 0C 04 7F 10 01 01")).code, RW_OK);  // EF 0101
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            const Reply r = transmit(hex("00 B0 00 00 40"));
            EXPECT_EQ(r.code, RW_OK);
            ms.push_back(r.ms);
        }
        EXPECT_EQ(driver.close(1), RW_OK);
        std::sort(ms.begin(), ms.end());
        return ms[2];
    };
    const double direct = medianMs(reader.slavePath());
    startSniffer(reader.slavePath());
    const double through = medianMs(link);
    EXPECT_GT(direct, 80.0) << "paced: 79 bytes on the line";
    EXPECT_NEAR(through, direct, 2.0);
    stopSniffer();

    // Played back, the reader's frames keep their silences and their pace.
    const std::string replayed = file("replayed");
    Program replay(RW_EMULATOR_PATH, {"--replay", capture, "--link", replayed}, file("replay.out"),
                   file("replay.err"));
    ASSERT_TRUE(waitFor([&] { return exists(replayed); })) << readFile(file("replay.err"));
    const double again = medianMs(replayed);
    EXPECT_NEAR(again, through, 2.0) << readFile(file("replay.err"));
}

// A card that stops answering: six block waiting times (BWI 0: 121 ms), then
// the call fails, as without the sniffer; what the host sent shows.
TEST_F(Sniff, SilentCardFailsAfterTheUsualTimeOuts)
{
    emu::Config config;
    config.t1Tb3 = 0x05;
    emu::PtyEmulator &reader = startReader(config);
    startSniffer(reader.slavePath());
    setenv("RW_COM1", link.c_str(), 1);
    load();
    ASSERT_EQ(driver.open(1), RW_OK);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
    reader.withModel([](emu::ReaderModel &m) { m.config().silentAfter = m.blocksReceived(); });
    captureCaughtUp(reader);
    const size_t mark = capturedFrames().size();
    const size_t traceMark = reader.trace().size();
    const Reply r = transmit(hex("00 B0 00 00 10"));
    reader.withModel([](emu::ReaderModel &m) { m.config().silentAfter = -1; });
    EXPECT_EQ(r.code, RW_ERR_COMMUNICATION);
    EXPECT_GE(r.ms, 6 * 121.0);
    EXPECT_LT(r.ms, 6 * 121.0 + 600.0);

    const std::vector<json> frames = capturedFrames();
    const std::vector<emu::TraceEntry> trace = reader.trace();
    ASSERT_EQ(frames.size() - mark, 6u);
    ASSERT_EQ(trace.size() - traceMark, 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(frames[mark + i]["dir"], "host");
        EXPECT_EQ(frames[mark + i]["bytes"], plainHex(trace[traceMark + i].bytes));
    }
    // The card answers again, and so the next APDU.
    EXPECT_EQ(transmit(hex("00 A4 04 00 07 A0 00 00 00 01 02 03 00")).code, RW_OK);
}

// The same calls but one APDU against the replay of a capture: the replay
// names the first frame that differs and answers no more, so the call fails
// as with a reader that stops answering.
TEST_F(Sniff, ReplayReportsTheFirstFrameThatDiffers)
{
    emu::Config config;
    config.t1Tb3 = 0x05;  // BWT 121 ms: the failure comes fast
    const emu::PtyEmulator &reader = startReader(config);
    startSniffer(reader.slavePath());
    setenv("RW_COM1", link.c_str(), 1);
    load();
    ASSERT_EQ(driver.open(1), RW_OK);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
    captureCaughtUp(reader);
    const size_t before = capturedFrames().size();
    ASSERT_EQ(transmit(hex("00 A4 04 00 07 A0 00 00 00 01 02 03 00")).code, RW_OK);
    ASSERT_EQ(driver.close(1), RW_OK);
    stopSniffer();
    const json select = capturedFrames().at(before);
    ASSERT_EQ(select["dir"], "host");

    const std::string replayed = file("replayed");
    Program replay(RW_EMULATOR_PATH, {"--replay", capture, "--link", replayed}, file("replay.out"),
                   file("replay.err"));
    ASSERT_TRUE(waitFor([&] { return exists(replayed); })) << readFile(file("replay.err"));
    setenv("RW_COM1", replayed.c_str(), 1);
    ASSERT_EQ(driver.open(1), RW_OK);
    ASSERT_EQ(driver.activate(1, 1, 1, 0x10, 0), RW_OK);
    const Reply r = transmit(hex("00 B0 00 00 10"));
    EXPECT_EQ(r.code, RW_ERR_COMMUNICATION);
    EXPECT_GE(r.ms, 6 * 121.0);
    const std::string err = readFile(file("replay.err"));
    const std::string expected = "frame " + std::to_string(select["n"].get<int>()) + ": expected host->card I(";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    // Appended, not joined with +: GCC 12 warns falsely (restrict) about the latter.
    std::string bytes = "(";
    bytes += spacedHex(select["bytes"].get<std::string>());
    bytes += "), got host->card I(";
    EXPECT_NE(err.find(bytes), std::string::npos) << err;
    EXPECT_NE(err.find(" 00 B0 00 00 10 "), std::string::npos) << err;
    EXPECT_EQ(err.find("every frame"), std::string::npos) << err;
    // Gone, the replay leaves nothing for the closing command to wait for.
    replay.signal(SIGTERM);
    EXPECT_EQ(replay.wait(), 0);
}

// Bytes cut short by silence show as such, and the next frame is a frame.
TEST_F(Sniff, BytesThatFormNoFrameShowAsSuch)
{
    startSniffer(startReader().slavePath());
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    const Bytes half = hex("12 00 05 D0");
    const Bytes resynch = hex("12 C0 00 D2");
    ASSERT_EQ(::write(fd, half.data(), half.size()), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(::write(fd, resynch.data(), resynch.size()), 4);
    ASSERT_TRUE(waitFor([&] { return capturedFrames().size() >= 4; })) << sniffOut();
    ::close(fd);
    stopSniffer();

    std::vector<json> host;
    for (const json &f : capturedFrames()) {
        if (f["dir"] == "host") {
            host.push_back(f);
        }
    }
    ASSERT_EQ(host.size(), 2u);
    EXPECT_EQ(host[0]["bytes"], "120005D0");
    EXPECT_EQ(host[0]["frame"], false);
    EXPECT_EQ(host[1]["bytes"], "12C000D2");
    EXPECT_EQ(host[1]["frame"], true);
    EXPECT_NE(sniffOut().find("host->reader bytes that form no frame\n"), std::string::npos) << sniffOut();
}

// --json: standard output in the capture's lines, line for line.
TEST_F(Sniff, JsonOutputIsTheCapture)
{
    emu::PtyEmulator &reader = startReader();
    sniffer = std::make_unique<Program>(RWSNIFF_PATH,
                                        std::vector<std::string>{"--device", reader.slavePath(), "--link", link,
                                                                 "--capture", capture, "--json"},
                                        file("sniff.out"), file("sniff.err"));
    ASSERT_TRUE(waitFor([&] { return exists(link); })) << readFile(file("sniff.err"));
    EXPECT_EQ(rwtool({"--device", link, "sense"}).exitCode, 0);
    stopSniffer();
    EXPECT_EQ(sniffOut(), readFile(capture));
    std::istringstream in(sniffOut());
    size_t frames = 0;
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        frames += j.contains("dir") ? 1 : 0;
    }
    EXPECT_EQ(frames, reader.trace().size());
    EXPECT_GT(frames, 10u);
}

// One schema: a frame of rwtool --json --trace and the same frame in the
// capture have the same keys and the same values (times and numbers aside).
TEST_F(Sniff, TracedFramesOfRwtoolAreTheCapturesFrames)
{
    emu::PtyEmulator &reader = startReader();
    startSniffer(reader.slavePath());
    const ToolRun r = rwtool({"--json", "--trace", "--device", link, "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    captureCaughtUp(reader);
    stopSniffer();
    std::vector<json> traced;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "frame") {
            traced.push_back(j);
        }
    }
    const std::vector<json> captured = capturedFrames();
    ASSERT_GE(traced.size(), 4u) << r.out;
    ASSERT_EQ(traced.size(), captured.size());
    auto keys = [](const json &j) {
        std::vector<std::string> k;
        for (const auto &item : j.items()) {
            k.push_back(item.key());
        }
        return k;
    };
    for (size_t i = 0; i < traced.size(); ++i) {
        EXPECT_EQ(keys(traced[i]), keys(captured[i])) << traced[i].dump() << "\n" << captured[i].dump();
        for (const char *key : {"version", "event", "dir", "bytes", "frame", "text", "details"}) {
            EXPECT_EQ(traced[i][key], captured[i][key]) << key << " of frame " << i;
        }
        EXPECT_EQ(traced[i]["version"], 2);
    }
    // No two keys of any object differ in case alone.
    for (const std::string &line : {r.out, readFile(capture)}) {
        std::istringstream lines(line);
        for (std::string text; std::getline(lines, text);) {
            const json j = json::parse(text, nullptr, false);
            std::vector<std::string> lower;
            for (const auto &item : j.items()) {
                std::string k = item.key();
                std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
                EXPECT_EQ(std::count(lower.begin(), lower.end(), k), 0) << k << " in " << text;
                lower.push_back(k);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The sniffer's own link, and faults in the middle of a session

TEST_F(Sniff, MakesItsLinkOnlyWhereNothingIsAndRemovesOnlyItsOwn)
{
    emu::PtyEmulator &reader = startReader();
    std::ofstream(link) << "someone's file";
    {
        Program refused(RWSNIFF_PATH, {"--device", reader.slavePath(), "--link", link}, file("o"), file("e"));
        EXPECT_EQ(refused.wait(), 1);
    }
    EXPECT_EQ(readFile(link), "someone's file");
    EXPECT_NE(readFile(file("e")).find("exists"), std::string::npos) << readFile(file("e"));
    ::unlink(link.c_str());
    {
        Program noDevice(RWSNIFF_PATH, {"--device", file("none"), "--link", link}, file("o"), file("e"));
        EXPECT_EQ(noDevice.wait(), 1);
    }
    EXPECT_FALSE(exists(link));

    // SIGINT stops it cleanly; the link goes with it.
    startSniffer(reader.slavePath());
    sniffer->signal(SIGINT);
    EXPECT_EQ(sniffer->wait(), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_NE(sniffOut().find("-- stopped"), std::string::npos);

    // A link someone put in its place stays.
    startSniffer(reader.slavePath());
    ::unlink(link.c_str());
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    sniffer->signal(SIGTERM);
    EXPECT_EQ(sniffer->wait(), 0);
    char target[64] = {};
    EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
}

// The program is killed in the middle of its session: the sniffer says so,
// and the next program that opens the link has the reader.
TEST_F(Sniff, ClientKilledMidSessionAndTheNextOneIsServed)
{
    emu::Config config;
    config.pace = true;
    emu::PtyEmulator &reader = startReader(config);
    startSniffer(reader.slavePath());
    {
        Program client(RWTOOL_PATH, {"--device", link, "script", longScript(20)}, file("c.out"), file("c.err"));
        ASSERT_TRUE(waitFor([&] { return capturedHostBytes("00 B0 00 00 40"); })) << sniffOut();
        client.signal(SIGKILL);
        EXPECT_EQ(client.wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(waitFor([&] { return sniffOut().find("closed " + link) != std::string::npos; })) << sniffOut();
    EXPECT_FALSE(capturedHostBytes("D0 32")) << "killed before its closing command";
    EXPECT_TRUE(exists(link));

    const ToolRun next = rwtool({"--device", link, "sense"});
    EXPECT_EQ(next.exitCode, 0) << next.out;
    EXPECT_NE(next.out.find("0xD200"), std::string::npos) << next.out;
}

// The reader's side hangs up (the emulator killed during a session): the
// sniffer reports it, keeps the link, and takes the device up again when it
// comes back.
TEST_F(Sniff, DeviceKilledMidSessionAndBack)
{
    const std::string device = file("device");
    Program first(RW_EMULATOR_PATH, {"--link", device, "--pace"}, file("emu1.out"), file("emu1.err"));
    ASSERT_TRUE(waitFor([&] { return exists(device); }));
    startSniffer(device);
    {
        Program client(RWTOOL_PATH, {"--device", link, "script", longScript(20)}, file("c.out"), file("c.err"));
        ASSERT_TRUE(waitFor([&] { return capturedHostBytes("00 B0 00 00 40"); })) << sniffOut();
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
        ASSERT_TRUE(waitFor([&] { return sniffOut().find("hung up") != std::string::npos; })) << sniffOut();
        // The program still has the link, and the link still leads somewhere.
        struct stat st {};
        EXPECT_EQ(stat(link.c_str(), &st), 0);
        client.signal(SIGKILL);
        client.wait();
    }
    ASSERT_TRUE(waitFor([&] { return sniffOut().find("closed " + link) != std::string::npos; })) << sniffOut();

    Program second(RW_EMULATOR_PATH, {"--link", device, "--card", "t0"}, file("emu2.out"), file("emu2.err"));
    ASSERT_TRUE(waitFor([&] { return sniffOut().find("is back") != std::string::npos; })) << sniffOut();
    const ToolRun next = rwtool({"--device", link, "sense"});
    EXPECT_EQ(next.exitCode, 0) << next.out;
    EXPECT_NE(next.out.find("0xC200"), std::string::npos) << next.out;
    stopSniffer();
}

// ---------------------------------------------------------------------------
// The two serving tools alike: options, signals, background start

struct UsageCase {
    const char *program;
    std::vector<std::string> args;
    const char *says;   // a part of the one line on standard error
};

TEST_F(Sniff, UsageErrorsAreOneLineThatNamesTheProblem)
{
    const std::vector<UsageCase> cases = {
        {RW_EMULATOR_PATH, {"--ifsc", "300"}, "--ifsc takes 0 to 254, not '300'"},
        {RW_EMULATOR_PATH, {"--ifsc=-1"}, "--ifsc takes 0 to 254, not '-1'"},
        {RW_EMULATOR_PATH, {"--link", ""}, "--link needs a value"},
        {RW_EMULATOR_PATH, {"-l"}, "--link needs a value"},
        {RW_EMULATOR_PATH, {"--card", "t2"}, "--card takes t0, t1 or none"},
        {RW_EMULATOR_PATH, {"-x"}, "unknown option -x"},
        {RW_EMULATOR_PATH, {"--pace=1"}, "--pace takes no value"},
        {RW_EMULATOR_PATH, {"--replay-end"}, "--replay-end needs --replay"},
        // Options that would be taken and do nothing.
        {RW_EMULATOR_PATH, {"--burst", "4"}, "--burst needs --pace"},
        {RW_EMULATOR_PATH, {"--packet-ms", "4"}, "--packet-ms needs --pace"},
        {RW_EMULATOR_PATH, {"--delay-reply", "3"}, "--delay-reply takes N:MS (reply block N comes MS ms late), e.g. 3:500, not '3'"},
        {RW_EMULATOR_PATH, {"--status", "ZZ=9000"}, "the command 'ZZ' in 'ZZ=9000' is no hex"},
        {RW_EMULATOR_PATH, {"--status", "E6=0x01"}, "the status '0x01' in 'E6=0x01' is no hex"},
        {RWTOOL_PATH, {"--version", "extra"}, "--version takes no argument, not 'extra'"},
        {RWTOOL_PATH, {"list", "/nonexistent"}, "list: '/nonexistent' cannot be read: No such file or directory"},
        {RWTOOL_PATH, {"list", "/dev/null"}, "list: '/dev/null' is no folder"},
        {RWSNIFF_PATH, {"--device", "", "--link", "x"}, "--device needs a value"},
        {RWSNIFF_PATH, {"-d", "/dev/null", "-l", ""}, "--link needs a value"},
        {RWSNIFF_PATH, {"-d", "/dev/null", "-l", "x", "--gap-ms", "0"}, "--gap-ms takes 1 to 60000, not '0'"},
        {RWSNIFF_PATH, {"-d", "/dev/null"}, "--device and --link are needed"},
        {RWSNIFF_PATH, {"-d", "/dev/null", "-l", "x", "--log", "y"}, "--log needs --background"},
        {RW_EMULATOR_PATH, {"--log", "y"}, "--log needs --background"},
        {RWSNIFF_PATH, {"--frobnicate"}, "unknown option --frobnicate"},
        {RWSNIFF_PATH, {"stray"}, "unexpected argument 'stray'"},
    };
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
        Program p(c.program, c.args, file("o"), file("e"));
        EXPECT_EQ(p.wait(), 2);
        const std::string err = readFile(file("e"));
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("(try "), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line, not the usage:\n" << err;
        EXPECT_EQ(readFile(file("o")), "");
    }
    // A link in a folder that is not there: the folder is named.
    for (const char *program : {RW_EMULATOR_PATH, RWSNIFF_PATH}) {
        std::vector<std::string> args{"--link", dir + "/missing/l"};
        if (std::string(program) == RWSNIFF_PATH) {
            args.insert(args.end(), {"--device", startReader().slavePath()});
        }
        Program p(program, args, file("o"), file("e"));
        EXPECT_EQ(p.wait(), 1) << program;
        const std::string err = readFile(file("e"));
        EXPECT_NE(err.find("cannot make the link " + dir + "/missing/l: the folder " + dir + "/missing does not exist\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("must not exist"), std::string::npos) << err;
    }
    for (const char *program : {RW_EMULATOR_PATH, RWSNIFF_PATH}) {
        for (const char *option : {"-h", "--help", "-V", "--version"}) {
            Program p(program, {option}, file("o"), file("e"));
            EXPECT_EQ(p.wait(), 0) << program << " " << option;
            EXPECT_FALSE(readFile(file("o")).empty()) << program << " " << option;
        }
    }
}

// "stopped" has one schema: the same keys from rwtool (a status word that
// --strict refuses) and from rwsniff (its end), besides a capture line's own.
TEST_F(Sniff, StoppedHasTheSameKeysInRwtoolAndRwsniff)
{
    auto keysOf = [](const json &o) {
        std::vector<std::string> keys;
        for (const auto &item : o.items()) {
            if (item.key() != "version" && item.key() != "t") {
                keys.push_back(item.key());
            }
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    const ToolRun strict = rwtool({"--emulate=t1", "--json", "--strict", "apdu", "00 B0 00 00 10"});
    json fromTool;
    std::istringstream lines(strict.out);
    for (std::string line; std::getline(lines, line);) {
        const json o = json::parse(line, nullptr, false);
        if (o.is_object() && o.value("event", "") == "stopped") {
            fromTool = o;
        }
    }
    ASSERT_TRUE(fromTool.is_object()) << strict.out;
    startSniffer(startReader().slavePath());
    stopSniffer();
    json fromSniffer;
    std::istringstream captured(readFile(capture));
    for (std::string line; std::getline(captured, line);) {
        const json o = json::parse(line, nullptr, false);
        if (o.is_object() && o.value("event", "") == "stopped") {
            fromSniffer = o;
        }
    }
    ASSERT_TRUE(fromSniffer.is_object()) << readFile(capture);
    EXPECT_EQ(keysOf(fromTool), keysOf(fromSniffer)) << fromTool.dump() << "\n" << fromSniffer.dump();
    EXPECT_EQ(keysOf(fromTool), (std::vector<std::string>{"event", "sw", "sw_meaning", "text"}));
}

// Each signal that ends them ends them promptly and cleanly, also while the
// reader behind the sniffer is silent; each removes its own link only.
TEST_F(Sniff, SignalsEndBothToolsWithinASecondAndTakeTheirLink)
{
    emu::Config silent;
    silent.silentAfter = 0;
    emu::PtyEmulator &mute = startReader(silent);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        const std::string emuLink = file("emulated");
        Program emulator(RW_EMULATOR_PATH, {"--link", emuLink}, file("eo"), file("ee"));
        ASSERT_TRUE(waitFor([&] { return exists(emuLink); })) << readFile(file("ee"));
        startSniffer(mute.slavePath());
        // A program waiting on the silent reader through the sniffer.
        Program waiting(RWTOOL_PATH, {"--device", link, "sense"}, file("wo"), file("we"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = Clock::now();
        emulator.signal(number);
        sniffer->signal(number);
        EXPECT_EQ(emulator.wait(), 0);
        EXPECT_EQ(sniffer->wait(), 0) << readFile(file("sniff.err"));
        EXPECT_LT(msSince(start), 1000);
        EXPECT_FALSE(exists(emuLink));
        EXPECT_FALSE(exists(link));
        waiting.signal(SIGKILL);
    }
}

// The start-up sequences of the manual pages, each run 20 times: started
// with --background, the link is there and served on the very next line.
// One test per sequence, so that they run side by side.
struct StartUpSequence {
    const char *name;
    const char *body;     // one run; $emulator, $sniffer, $tool, $dir and $kept are set
    const char *output;   // a file of the last run, and what it must hold
    const char *holds;
};

const StartUpSequence kStartUpSequences[] = {
    // rw-emulator(1): an emulated reader for port 1.
    {"Emulator",
     "  pid=$($emulator --background --card t1 --link $dir/reader)\n"
     "  RW_COM1=$dir/reader $tool session > $dir/session.out\n"
     "  kill $pid\n"
     "  while [ -e $dir/reader ]; do sleep 0.01; done\n",
     "session.out", "0xD200"},
    // rwsniff(1): the sniffer in front of an emulated reader.
    {"Sniffer",
     "  pid=$($emulator --background --card t1 --link $dir/reader)\n"
     "  spid=$($sniffer --background --device $dir/reader --link $dir/sniffed --capture $dir/reader.jsonl)\n"
     "  $tool --device $dir/sniffed session > $dir/sniffed.out\n"
     "  kill $spid; kill $pid\n"
     "  while [ -e $dir/sniffed ] || [ -e $dir/reader ]; do sleep 0.01; done\n",
     "sniffed.out", "0xD200"},
    // rw-emulator(1) --replay of a capture.
    {"Replay",
     "  rpid=$($emulator --background --replay $kept --link $dir/replayed)\n"
     "  $tool --device $dir/replayed --atr-list /dev/null session > $dir/replayed.out\n"
     "  kill $rpid\n"
     "  while [ -e $dir/replayed ]; do sleep 0.01; done\n",
     "replayed.out", "ATR "},
};

class SniffStartUp : public Sniff, public ::testing::WithParamInterface<StartUpSequence> {};

TEST_P(SniffStartUp, BackgroundStartUpSequenceNeverRaces)
{
    const StartUpSequence &sequence = GetParam();
    const std::string script = file("sequence.sh");
    std::ofstream(script) << "set -e\n"
                          << "emulator=" << RW_EMULATOR_PATH << " sniffer=" << RWSNIFF_PATH
                          << " tool=" << RWTOOL_PATH << " dir=" << dir << " kept=" << RW_CAPTURES_DIR
                          << "/t0-session.jsonl\n"
                          << "for i in $(seq 20); do\n"
                          << sequence.body << "  echo run $i\n"
                          << "done\n";
    Program run("/bin/sh", {script}, file("seq.out"), file("seq.err"));
    EXPECT_EQ(run.wait(), 0) << readFile(file("seq.out")) << readFile(file("seq.err"));
    EXPECT_NE(readFile(file("seq.out")).find("run 20\n"), std::string::npos) << readFile(file("seq.err"));
    const std::string last = readFile(file(sequence.output));
    EXPECT_NE(last.find(sequence.holds), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(Sniff, SniffStartUp, ::testing::ValuesIn(kStartUpSequences),
                         [](const ::testing::TestParamInfo<StartUpSequence> &row) { return row.param.name; });

// --background returns only once the program serves; a program that cannot
// start says why and the command fails with its status.
TEST_F(Sniff, BackgroundPrintsThePidOfAServingProgramOrFails)
{
    Program started(RW_EMULATOR_PATH, {"--background", "--link", link}, file("o"), file("e"));
    EXPECT_EQ(started.wait(), 0) << readFile(file("e"));
    EXPECT_TRUE(exists(link));
    const pid_t pid = static_cast<pid_t>(std::atol(readFile(file("o")).c_str()));
    ASSERT_GT(pid, 0) << readFile(file("o"));
    EXPECT_EQ(::kill(pid, 0), 0) << "still running on its own";
    const ToolRun r = rwtool({"--device", link, "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !exists(link); }));

    Program refused(RWSNIFF_PATH, {"--background", "--device", file("none"), "--link", link}, file("o"), file("e"));
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(readFile(file("o")), "") << "no PID for a program that does not serve";
    EXPECT_NE(readFile(file("e")).find("no such device"), std::string::npos) << readFile(file("e"));
}

// Once it serves, a background program holds none of the caller's
// descriptors: a caller that reads its standard output and error to their end
// returns at once. A PID that cannot be handed over stops the program.
TEST_F(Sniff, BackgroundLetsGoOfTheCallersDescriptors)
{
    emu::PtyEmulator &reader = startReader();
    struct Case {
        const char *name;
        std::string script;   // prints the background program's PID first
        int status;
        std::string says;     // in the output, or empty
    };
    const std::string emulator = std::string(RW_EMULATOR_PATH) + " --background";
    const std::string sniffing = std::string(RWSNIFF_PATH) + " --background --device " + reader.slavePath();
    const std::vector<Case> cases = {
        {"shell capture of both", "out=$(" + emulator + " --link " + file("a") + " 2>&1); echo \"$out\"", 0, ""},
        // Its message on standard error comes before the PID; fd 9 is one more of the caller's.
        {"sniffer, shell capture", "out=$(" + sniffing + " --link " + file("b") + " 2>&1 9>&1); echo \"$out\" | tail -n 1",
         0, ""},
        {"python capture_output",
         "python3 -c 'import subprocess,sys; r=subprocess.run(sys.argv[1:], capture_output=True); "
         "print(r.stdout.decode(), end=\"\")' " +
             emulator + " --link " + file("c"),
         0, ""},
        {"no link: the path follows", emulator + " 2>/dev/null", 0, "\n/dev/pts/"},
        {"closed standard output", emulator + " --link " + file("d") + " 2>&1 >&-", 1,
         "cannot print the PID"},
        {"full standard output", emulator + " --link " + file("e") + " 2>&1 >/dev/full", 1,
         "No space left on device): stopped it"},
        {"unwritable log", emulator + " --link " + file("f") + " --log " + dir + "/no/log 2>&1", 1,
         "log " + dir + "/no/log: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        // A caller left waiting is ended, so that the fault fails the test rather than hangs it.
        Program run("/usr/bin/timeout", {"5", "/bin/sh", "-c", c.script}, file("o"), file("err"));
        const int status = run.wait();
        EXPECT_LT(msSince(start), 2000) << "it returned once the program served";
        const std::string out = readFile(file("o"));
        const pid_t pid = static_cast<pid_t>(std::atol(out.c_str()));
        if (c.status == 0) {
            EXPECT_EQ(status, 0) << out << readFile(file("err"));
            ASSERT_GT(pid, 0) << out;
            EXPECT_EQ(::kill(pid, 0), 0) << "serving on";
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(waitFor([&] { return ended(pid); }));
        } else {
            EXPECT_EQ(status, c.status) << out;
        }
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    for (const char *name : {"d", "e", "f"}) {
        EXPECT_TRUE(waitFor([&] { return !exists(file(name)); })) << name << ": the program was stopped";
    }

    // What the program prints in the background goes to --log.
    const std::string log = file("sniff.log");
    Program logged(RWSNIFF_PATH, {"--background", "--device", reader.slavePath(), "--link", link, "--log", log},
                   file("o"), file("err"));
    EXPECT_EQ(logged.wait(), 0) << readFile(file("err"));
    const pid_t pid = static_cast<pid_t>(std::atol(readFile(file("o")).c_str()));
    EXPECT_EQ(rwtool({"--device", link, "sense"}).exitCode, 0);
    EXPECT_TRUE(waitFor([&] { return readFile(log).find("reply to sense") != std::string::npos; })) << readFile(log);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !exists(link); }));
}

// rwsniff says why it cannot open the device as rwtool does.
TEST_F(Sniff, OpenFailuresSayTheCauseAsRwtoolDoes)
{
    const std::string plain = file("plain");
    std::ofstream(plain) << "not a device\n";
    emu::PtyEmulator &reader = startReader();
    const int held = ::open(reader.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    struct Row {
        std::string path;
        std::string says;
    };
    const std::vector<Row> rows = {
        {file("none"), ": no such device\n"},
        {"/dev/null", ": not a serial device (not a tty): a character device that is no terminal\n"},
        {plain, ": not a serial device (not a tty): a regular file\n"},
        {reader.slavePath(), ": in use by PID " + std::to_string(getpid())},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        Program sniff(RWSNIFF_PATH, {"--device", row.path, "--link", link}, file("o"), file("e"));
        EXPECT_EQ(sniff.wait(), 1);
        const std::string err = readFile(file("e"));
        EXPECT_NE(err.find("rwsniff: " + row.path + row.says), std::string::npos) << err;
        EXPECT_NE(err.find("rwsniff: hint: "), std::string::npos) << err;
        const ToolRun tool = rwtool({"--device", row.path, "sense"});
        EXPECT_NE(tool.out.find(row.path + row.says), std::string::npos) << "rwtool says the same:\n" << tool.out;
        EXPECT_FALSE(exists(link));
    }
    ::close(held);
}

// A capture that cannot be written ends the sniffer at once, with the
// reason; so does a standard output that cannot be written.
TEST_F(Sniff, FailedWritesOfTheCaptureOrTheTraceEndIt)
{
    emu::PtyEmulator &reader = startReader();
    struct Case {
        std::vector<std::string> args;
        std::string out;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"--capture", "/dev/full"}, file("o"), "capture /dev/full: No space left on device"},
        {{}, "/dev/full", "standard output: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{"--device", reader.slavePath(), "--link", link};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program sniff(RWSNIFF_PATH, args, c.out, file("e"));
        // The header alone may fit a buffer: the first frame surely does not.
        if (waitFor([&] { return exists(link); }, 2000)) {
            (void)rwtool({"--device", link, "sense"});
        }
        const auto start = Clock::now();
        EXPECT_EQ(sniff.wait(), 1);
        EXPECT_LT(msSince(start), 3000);
        EXPECT_NE(readFile(file("e")).find(c.says), std::string::npos) << readFile(file("e"));
        EXPECT_FALSE(exists(link));
    }
}

// A reader that never stops talking to a program that does not read: the
// sniffer holds no more than a serial device's input buffer, its memory
// stays small, and after the program purges its input nothing old comes.
TEST_F(Sniff, FloodedProgramIsHeldToATtyBufferAndItsPurgeLeavesNothingOld)
{
    line::Pty device = line::openPty(true);
    startSniffer(device.slavePath);
    const int program = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(program, 0);
    ASSERT_TRUE(waitFor([&] { return sniffOut().find("a program opened") != std::string::npos; })) << sniffOut();
    // 8 MiB of reader bytes (0xFF: long frames, so the trace stays short),
    // 2000 times what the program may be left to read. What is measured is
    // where they go, not how fast they go: the time allowed is a bound on a
    // hang, which a slow build (AddressSanitizer at a load of 0.5 moved 6 MiB
    // in 10 s) stays far within.
    const std::vector<uint8_t> chunk(65536, 0xFF);
    size_t sent = 0;
    const auto until = Clock::now() + std::chrono::seconds(45);   // within the test's 60 s
    while (sent < 8u << 20 && Clock::now() < until) {
        const ssize_t n = ::write(device.master, chunk.data(), chunk.size());
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_GE(sent, 8u << 20);
    // All of it through the sniffer: the device has nothing left to read.
    EXPECT_TRUE(waitFor([&] {
        int left = 0;
        return ioctl(device.master, TIOCOUTQ, &left) == 0 && left == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int unread = 0;
    ASSERT_EQ(ioctl(program, FIONREAD, &unread), 0);
    EXPECT_GT(unread, 0);
    EXPECT_LE(unread, 4096) << "no more than a tty's input buffer";
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer freed memory waits in quarantine, and the
    // resident size says nothing about what the sniffer holds.
    const std::string status = readFile("/proc/" + std::to_string(sniffer->pid()) + "/status");
    const size_t rss = status.find("VmRSS:");
    ASSERT_NE(rss, std::string::npos);
    EXPECT_LT(std::atol(status.c_str() + rss + 6), 32 * 1024) << "kB held by the sniffer";
#endif
    EXPECT_NE(sniffOut().find("bytes beyond a serial device's 4096-byte input buffer are dropped"), std::string::npos);

    ASSERT_EQ(tcflush(program, TCIFLUSH), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint8_t byte = 0;
    EXPECT_EQ(::read(program, &byte, 1), -1) << "an old byte after the purge";
    EXPECT_EQ(errno, EAGAIN);
    ::close(program);
    stopSniffer();
    line::closePty(device);
}

// Replays refused before anything is served, and a replay that ends with
// its capture.
TEST_F(Sniff, ReplayRefusesWhatIsNoCaptureAndCanEndWithIt)
{
    std::ofstream(file("empty")).close();
    std::ofstream(file("header-only")) << "{\"rwsniff\":1,\"device\":\"/dev/ttyUSB0\"}\n";
    struct Case {
        std::string path;
        std::string says;
    };
    const std::vector<Case> cases = {
        {dir, dir + " is a folder, not a capture"},
        {file("empty"), file("empty") + " is empty, not a capture"},
        {file("header-only"), file("header-only") + " holds no frames"},
        {file("missing"), "cannot read " + file("missing")},
    };
    for (const Case &c : cases) {
        Program replay(RW_EMULATOR_PATH, {"--replay", c.path, "--link", link}, file("o"), file("e"));
        EXPECT_EQ(replay.wait(), 1) << c.path;
        EXPECT_NE(readFile(file("e")).find(c.says), std::string::npos) << readFile(file("e"));
        EXPECT_FALSE(exists(link)) << c.path;
    }

    const std::string base = std::string(RW_CAPTURES_DIR) + "/t0-session";
    Program replay(RW_EMULATOR_PATH, {"--replay", base + ".jsonl", "--replay-end", "--link", link}, file("o"),
                   file("e"));
    ASSERT_TRUE(waitFor([&] { return exists(link); })) << readFile(file("e"));
    const ToolRun r = rwtool({"--device", link, "--atr-list", "/dev/null", "session"});
    EXPECT_EQ(withoutTimes(r.out), readFile(base + ".out"));
    const auto start = Clock::now();
    EXPECT_EQ(replay.wait(), 0) << readFile(file("e"));
    EXPECT_LT(msSince(start), 2000) << "it ended by itself";
    EXPECT_FALSE(exists(link));
}

// The last answer of this capture comes 30 s after the host's frame: a stop
// signal ends the replay while it waits for it to go out.
TEST_F(Sniff, ReplayWaitingForItsLastAnswerEndsOnEachStopSignal)
{
    std::ofstream(file("late.jsonl")) << R"({"dir":"host","t":0,"end":0,"bytes":"12C000D2"}
{"dir":"reader","t":30000,"end":30000,"bytes":"21E000C1"}
)";
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        Program replay(RW_EMULATOR_PATH, {"--replay", file("late.jsonl"), "--replay-end", "--link", link}, file("o"),
                       file("e"));
        ASSERT_TRUE(waitFor([&] { return exists(link); })) << readFile(file("e"));
        const int host = ::open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(host, 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(host, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(host, TCSANOW, &raw), 0);
        const uint8_t resynch[] = {0x12, 0xC0, 0x00, 0xD2};
        ASSERT_EQ(::write(host, resynch, sizeof resynch), 4);
        ASSERT_TRUE(waitFor([&] { return readFile(file("e")).find("every frame") != std::string::npos; }))
            << readFile(file("e"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        replay.signal(number);
        EXPECT_EQ(replay.wait(), 0) << readFile(file("e"));
        EXPECT_LT(msSince(start), 1000);
        EXPECT_FALSE(exists(link));
        ::close(host);
    }
}

// ---------------------------------------------------------------------------
// Captures kept as tests (captures/): NAME.jsonl made by rwsniff, NAME.args
// the rwtool arguments of the session it holds, NAME.out what rwtool printed
// (without the times). Played back, the same calls give the same output, and
// a frame the library sends otherwise is reported by the replay.

std::vector<std::string> keptCaptures()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(RW_CAPTURES_DIR)) {
        if (entry.path().extension() == ".jsonl") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class KeptCapture : public Sniff, public ::testing::WithParamInterface<std::string> {};

TEST_P(KeptCapture, ReplaysAsRecorded)
{
    const std::string base = std::string(RW_CAPTURES_DIR) + "/" + GetParam();
    std::vector<std::string> args{"--device", file("replayed")};
    std::istringstream words(readFile(base + ".args"));
    for (std::string word; words >> word;) {
        // A file of the folder (a script) is named by its place there.
        args.push_back(exists(std::string(RW_CAPTURES_DIR) + "/" + word) ? std::string(RW_CAPTURES_DIR) + "/" + word
                                                                          : word);
    }
    ASSERT_GT(args.size(), 2u) << base << ".args names no rwtool command";
    Program replay(RW_EMULATOR_PATH, {"--replay", base + ".jsonl", "--link", file("replayed")}, file("replay.out"),
                   file("replay.err"));
    ASSERT_TRUE(waitFor([&] { return exists(file("replayed")); })) << readFile(file("replay.err"));
    const ToolRun r = rwtool(args);
    EXPECT_EQ(withoutTimes(r.out), readFile(base + ".out")) << "exit status " << r.exitCode;
    const std::string err = readFile(file("replay.err"));
    EXPECT_EQ(err.find("expected"), std::string::npos) << err;
    EXPECT_NE(err.find("every frame of the capture played"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Captures, KeptCapture, ::testing::ValuesIn(keptCaptures()),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             std::string name = p.param;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

}  // namespace
}  // namespace e2e
