// rwtool as a user runs it: the built program, its exit status and what it
// prints. Where the test needs to see the line, the reader is an emulator in
// this process and rwtool is pointed at it with --device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_emulator.h"
#include "wire.h"

extern char **environ;

namespace e2e {
namespace {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The lines that start with one of the prefixes, in order.
std::vector<std::string> linesStarting(const std::string &text, const std::vector<std::string> &prefixes)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const std::string &p : prefixes) {
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

class Rwtool : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int port = 1; port <= 4; ++port) {
            unsetenv(("RW_COM" + std::to_string(port)).c_str());
        }
        std::string pattern = ::testing::TempDir() + "rwtool_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override
    {
        for (const char *name : {"in", "out", "err", "script"}) {
            ::unlink((dir + "/" + name).c_str());
        }
        ::rmdir(dir.c_str());
    }

    std::string file(const char *name) const { return dir + "/" + name; }

    std::string writeFile(const char *name, const std::string &content) const
    {
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }

    // Runs rwtool with the arguments; standard input from `input`.
    ToolRun run(const std::vector<std::string> &args, const std::string &input = "") const
    {
        return runProgram(RWTOOL_PATH, args, input);
    }

    // Runs a program with the arguments (argv[0] is the program itself).
    ToolRun runProgram(const std::string &program, const std::vector<std::string> &args,
                       const std::string &input = "") const
    {
        writeFile("in", input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, file("in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ToolRun r;
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << "cannot start " << program;
        if (spawned != 0) {
            return r;
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << program << " did not exit normally, status " << status;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(file("out"));
        r.err = readFile(file("err"));
        return r;
    }

    std::string dir;
};

const char *const kScript =
    "# select the application, then read the first row of EF 0101\n"
    "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n"
    "\n"
    "   # an indented comment, and a line of blanks next\n"
    "    \t\n"
    "00A4020C020101   # EF 0101, hex without spaces\n"
    "00 b0 00 00 10\n";

const std::vector<std::string> kScriptLines = {
    "> 00 A4 04 00 07 A0 00 00 00 01 02 03 00",
    "< 6F 13 82 01 38 83 02 7F 10 84 07 A0 00 00 00 01 02 03 8A 01 05 90 00  (SW 9000, 21 data bytes",
    "> 00 A4 02 0C 02 01 01",
    "< 90 00  (SW 9000, 0 data bytes",
    "> 00 B0 00 00 10",
    "< 30 30 30 30 3A 45 46 30 31 30 31 20 72 6F 77 0A 90 00  (SW 9000, 16 data bytes",
};

// The APDU lines of the output, each cut to the length of the expected line
// (the time it took differs from run to run).
std::vector<std::string> apduLines(const std::string &out, const std::vector<std::string> &like)
{
    std::vector<std::string> lines = linesStarting(out, {"> ", "< "});
    for (size_t i = 0; i < lines.size() && i < like.size(); ++i) {
        lines[i] = lines[i].substr(0, like[i].size());
    }
    return lines;
}

TEST_F(Rwtool, BothToolsTellTheProjectVersion)
{
    for (const std::string program : {RWTOOL_PATH, RW_EMULATOR_PATH}) {
        const ToolRun r = runProgram(program, {"--version"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(r.out, name + " " + RW_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Rwtool, EmulatedSessionTakesBothCardsThroughEveryStep)
{
    const ToolRun r = run({"--emulate", "session"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("== emulated reader with a T=1 card"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("== emulated reader with a T=0 card"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sense      0xD200: a T=1 card is in the slot"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sense      0xC200: a T=0 card is in the slot"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("activate   ATR 3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31 D8"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("protocol T=1, FI 1, DI 3 (PPS sent), IFSC 254"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("activate   ATR 3B 02 14 50"), std::string::npos) << r.out;
    // A T=0 card has no block size or block waiting time to show.
    EXPECT_NE(r.out.find("protocol T=0, FI 1, DI 1 (no PPS)\n"), std::string::npos) << r.out;
    // Six APDUs on each card, every one answered 90 00.
    EXPECT_EQ(count(r.out, "\n> "), 12u) << r.out;
    EXPECT_EQ(count(r.out, "(SW 9000,"), 12u) << r.out;
    EXPECT_EQ(count(r.out, "open       0x0000 RW_OK"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "deactivate 0x0000 RW_OK"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "close      0x0000 RW_OK"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "failed"), 0u) << r.out;
}

TEST_F(Rwtool, OneApduToTheEmulatedCards)
{
    struct Row {
        std::vector<std::string> args;
        std::string card;
        std::string reply;
    };
    const std::vector<Row> rows = {
        // Nothing selected yet: the card's own status, and still a successful call.
        {{"--emulate=t0", "apdu", "00 B0 00 00 10"}, "T=0", "< 69 86  (SW 6986, 0 data bytes"},
        {{"--emulate=t1", "apdu", "00A4040007A000000001020300"}, "T=1",
         "< 6F 13 82 01 38 83 02 7F 10 84 07 A0 00 00 00 01 02 03 8A 01 05 90 00  (SW 9000, 21 data bytes"},
        {{"--emulate=t0", "apdu", "00 a4 04 00 07 a0 00 00 00 01 02 03 00"}, "T=0",
         "< 6F 13 82 01 38 83 02 7F 10 84 07 A0 00 00 00 01 02 03 8A 01 05 90 00  (SW 9000, 21 data bytes"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.back());
        const ToolRun r = run(row.args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("with a " + row.card + " card"), std::string::npos) << r.out;
        EXPECT_EQ(count(r.out, "== emulated reader"), 1u) << "one card type only";
        const auto lines = linesStarting(r.out, {"< "});
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].substr(0, row.reply.size()), row.reply);
    }
}

TEST_F(Rwtool, ScriptFromAFileAndFromStandardInput)
{
    const std::string script = writeFile("script", kScript);
    for (const char *card : {"--emulate=t1", "--emulate=t0"}) {
        SCOPED_TRACE(card);
        const ToolRun fromFile = run({card, "script", script});
        EXPECT_EQ(fromFile.exitCode, 0) << fromFile.out << fromFile.err;
        EXPECT_EQ(apduLines(fromFile.out, kScriptLines), kScriptLines) << fromFile.out;

        const ToolRun fromStdin = run({card, "script", "-"}, kScript);
        EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.out << fromStdin.err;
        EXPECT_EQ(apduLines(fromStdin.out, kScriptLines), kScriptLines) << fromStdin.out;
    }
}

// The tool against a reader of the test's own, so that the line can be seen.
class RwtoolOnDevice : public Rwtool {
protected:
    void SetUp() override
    {
        Rwtool::SetUp();
        emu::Config config;
        config.card = emu::CardType::T0;
        reader = std::make_unique<emu::PtyEmulator>(config);
        reader->start();
    }
    void TearDown() override
    {
        reader->stop();
        Rwtool::TearDown();
    }
    std::vector<Bytes> commands() { return readerCommands(blocksOf(reader->trace())); }

    std::unique_ptr<emu::PtyEmulator> reader;
};

TEST_F(RwtoolOnDevice, RefusesBadInputBeforeAnythingIsSent)
{
    const std::string badScript = writeFile("script", "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n# fine so far\n00 B0 XY\n");
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> messages;  // in standard error
    };
    const std::string dev = reader->slavePath();
    const std::vector<Row> rows = {
        {"a letter that is not hex", {"--device", dev, "apdu", "00 B0 0G 00 10"},
         {"bad APDU '00 B0 0G 00 10'", "'G' is not a hex digit", "nothing was sent"}},
        {"an odd number of digits", {"--device", dev, "apdu", "00B000001"},
         {"bad APDU", "odd number of hex digits", "nothing was sent"}},
        {"a bad line in a script, after a good one", {"--device", dev, "script", badScript},
         {":3:", "not a hex digit", "nothing was sent"}},
        {"an unknown command", {"--device", dev, "frobnicate"}, {"unknown command 'frobnicate'", "usage: rwtool"}},
        {"apdu without its argument", {"--device", dev, "apdu"}, {"apdu needs an argument"}},
        {"a port out of range", {"--device", dev, "--port", "5", "sense"}, {"--port takes 1 to 4, not '5'"}},
        {"device and emulator at once", {"--device", dev, "--emulate", "sense"}, {"exclude each other"}},
        {"an unknown card type", {"--emulate=t2", "sense"}, {"--emulate takes t0 or t1, not 't2'"}},
        {"no command", {"--device", dev}, {"no command", "usage: rwtool"}},
        {"a port option without its value", {"--device", dev, "sense", "--port"}, {"--port needs a value"}},
        {"an empty device path", {"--device", "", "sense"}, {"--device needs a path"}},
        {"a script that cannot be read", {"--device", dev, "script", file("missing")}, {"cannot read script"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const ToolRun r = run(row.args);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        for (const std::string &m : row.messages) {
            EXPECT_NE(r.err.find(m), std::string::npos) << "missing '" << m << "' in: " << r.err;
        }
        EXPECT_EQ(r.out, "") << "nothing about the reader is printed";
    }
    EXPECT_TRUE(reader->trace().empty()) << "the reader saw " << reader->trace().size() << " blocks";
}

TEST_F(RwtoolOnDevice, CommandsReachTheGivenDevice)
{
    const std::string dev = reader->slavePath();
    ToolRun r = run({"--device", dev, "--port", "3", "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sense      0xC200: a T=0 card is in the slot"), std::string::npos) << r.out;
    auto sent = commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(show(sent.front()), "D0 C0");
    EXPECT_EQ(show(sent.back()), "D0 32") << "each invocation closes the port";

    const size_t before = reader->trace().size();
    r = run({"--device", dev, "apdu", "00 A4 04 00 07 A0 00 00 00 01 02 03 00"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto trace = reader->trace();
    trace.erase(trace.begin(), trace.begin() + static_cast<long>(before));
    std::vector<std::string> tpdus;
    for (const Bytes &t : t0Tpdus(blocksOf(trace))) tpdus.push_back(show(t));
    EXPECT_EQ(tpdus, (std::vector<std::string>{"00 A4 04 00 07 A0 00 00 00 01 02 03", "00 C0 00 00 15"}));
}

TEST_F(RwtoolOnDevice, DriverFailuresExitWithOneAndNameTheCode)
{
    ToolRun r = run({"--device", "/nonexistent/reader", "sense"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("0xA002 RW_ERR_OPEN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cannot be opened"), std::string::npos) << r.out;

    reader->withModel([](emu::ReaderModel &m) { m.removeCard(); });
    r = run({"--device", reader->slavePath(), "activate"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("activate   failed: 0xAE01 RW_ERR_CARD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("close      0x0000 RW_OK"), std::string::npos) << "the port is closed at the end" << r.out;
}

TEST_F(Rwtool, TraceShowsTheBlocksOfTheEmulatedReader)
{
    const ToolRun r = run({"--emulate", "--trace", "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const size_t at = r.out.find("-- block trace");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string trace = r.out.substr(at);
    EXPECT_NE(trace.find("host->reader S(RESYNCH req)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("host->reader I(0,0) D0 C0 identify"), std::string::npos) << trace;
    EXPECT_NE(trace.find("D0 31 sense"), std::string::npos) << trace;
    EXPECT_NE(trace.find("D0 32 closing"), std::string::npos) << trace;
    EXPECT_GE(count(trace, "reader->host"), 7u) << trace;
}

}  // namespace
}  // namespace e2e
