// SPDX-License-Identifier: BSD-3-Clause
// rwtool as a user runs it: the built program, its exit status and what it
// prints. Where the test needs to see the line, the reader is an emulator in
// this process and rwtool is pointed at it with --device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "decode/card_decode.h"
#include "decode/historical.h"
#include "emulator/pty_emulator.h"
#include "interface/query.h"
#include "tty_settings.h"
#include "wire.h"

// Runs the built rwtool and rw-emulator as child processes and checks their exit status and text.
// A fixture gives each test a temporary folder whose files "in", "out" and "err" carry the child's
// streams: start() spawns, finish() waits and reads them back, run() does both. Where the line
// itself matters, an emulated reader in this process records the blocks, and its trace is compared
// with what the tool printed. All runs of a test share those files, so two programs alive at once
// need separate outputs.
extern char **environ;

namespace e2e {
namespace {

// exitCode stays -1 when the program could not be started or did not exit by itself, so a
// comparison with an expected status fails instead of passing by chance. err is also empty when
// standard error went to a descriptor of the test's own.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Gives the whole file byte for byte. A file that cannot be opened gives an empty string and no
// failure, which lets waitForText() look at a file before a program has created it.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". The needle must not be empty, since an empty one is found at every position.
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
            // rfind with position 0 can match at the very start alone, so this is a prefix test
            // that does not search the rest of the line.
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                // A line that fits several prefixes is taken once, so the sizes the tests compare
                // are numbers of lines.
                break;
            }
        }
    }
    return out;
}

// The fixture for whatever needs no reader in this process. It steers the tool through files in
// dir and through the environment, which the children inherit from this process; a variable a test
// sets therefore stays for later runs until it is unset or SetUp() sets it anew.
class Rwtool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A port variable from the caller's shell, or left by an earlier test, would send the tool
        // to another device than the test means.
        for (int port = 1; port <= 4; ++port) {
            unsetenv(("RW_COM" + std::to_string(port)).c_str());
        }
        // mkdtemp writes the real name over the six X's in place, so pattern can be taken as the
        // folder's path after the call has succeeded.
        std::string pattern = ::testing::TempDir() + "rwtool_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The user's list of card names is the test's own (none, unless a test writes one).
        setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    }

    void TearDown() override
    {
        // Each name is tried as a file and as a folder; the call that does not fit fails, and its
        // result is ignored. The order matters at the end: the list inside .cache goes before
        // .cache, because rmdir takes empty folders only. A test that writes a file under a new
        // name has to add it here, or the folder is left behind.
        for (const char *name : {"in", "out", "err", "script", "plain", "list", "link", "nul", "smartcard_list.txt",
                                 "held", "free", "reader", "entry", "emulated", "emulator.out", ".cache/smartcard_list.txt", ".cache"}) {
            ::unlink((dir + "/" + name).c_str());
            ::rmdir((dir + "/" + name).c_str());
        }
        ::rmdir(dir.c_str());
    }

    std::string file(const char *name) const { return dir + "/" + name; }

    std::string writeFile(const char *name, const std::string &content) const
    {
        // The stream is a temporary that closes at the end of this statement, so the content is in
        // the file before the path is handed to a child.
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }

    // Runs rwtool with the arguments; standard input from `input`.
    ToolRun run(const std::vector<std::string> &args, const std::string &input = "") const
    {
        return runProgram(RWTOOL_PATH, args, input);
    }

    // Runs a program with the arguments (argv[0] is the program itself).
    // errFd: standard error goes there (a terminal, say) instead of a file.
    ToolRun runProgram(const std::string &program, const std::vector<std::string> &args,
                       const std::string &input = "", int errFd = -1) const
    {
        // Written even for empty input: start() opens "in" without O_CREAT, and a missing file
        // would make the spawn fail.
        writeFile("in", input);
        // With a descriptor given for standard error, the file "err" is not written by this run
        // and may hold the text of an earlier one, so finish() is told to leave it alone.
        return finish(start(program, args, -1, errFd), errFd >= 0);
    }

    // Starts a program and returns at once: standard input from inFd (else
    // the file "in"), standard error to errFd (else the file "err").
    pid_t start(const std::string &program, const std::vector<std::string> &args, int inFd = -1,
                int errFd = -1, const std::string &outPath = "") const
    {
        // The file actions are carried out in the child before the program begins, so the
        // redirections leave this process's own descriptors 0 to 2 as they are.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (inFd >= 0) {
            // The child gets a duplicate, so the caller keeps inFd and may close it as soon as
            // start() has returned.
            posix_spawn_file_actions_adddup2(&actions, inFd, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, file("in").c_str(), O_RDONLY, 0);
        }
        // file() returns a temporary string; addopen copies the path, so the pointer need not
        // outlive the statement. O_TRUNC removes the previous run's output, so a shorter one is
        // not followed by old text.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? file("out").c_str() : outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, errFd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        // posix_spawn takes writable char pointers with a null at the end. These point into the
        // strings of all, which must therefore not be changed or grown between here and the spawn.
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself, so 0 is success and errno is not consulted.
        // The child gets the environment as it is at this moment, including what the test set just
        // before.
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << "cannot start " << program;
        // -1 is what finish() takes as nothing to wait for: it returns an untouched ToolRun then,
        // and the checks of the test fail on its exit code.
        return spawned == 0 ? pid : -1;
    }

    // Waits for a program that start() started, and reads what it wrote.
    ToolRun finish(pid_t pid, bool errElsewhere = false) const
    {
        ToolRun r;
        if (pid < 0) {
            return r;
        }
        int status = 0;
        // This wait has no time limit. A caller that started a program which runs on must first
        // have signalled it or typed its end.
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // Death by a signal is not a normal exit. A test that sends SIGINT and expects 130 thereby
        // also asks that the tool catches the signal and exits by itself.
        EXPECT_TRUE(WIFEXITED(status)) << "did not exit normally, status " << status;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read after the child has been reaped, when everything it wrote is in the file. The name
        // is fixed: for a program started with an outPath of its own, this is not its output.
        r.out = readFile(file("out"));
        r.err = errElsewhere ? "" : readFile(file("err"));
        return r;
    }

    std::string dir;
};

// One line of every kind a script may hold: a comment, an empty line, an indented comment, a line
// of blanks, hex without spaces and with a comment behind it, and lower-case hex. Three of them
// carry an APDU, which makes the three pairs of command and reply in kScriptLines.
const char *const kScript =
    "# select the application, then read the first row of EF 0101\n"
    "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n"
    "\n"
    "   # an indented comment, and a line of blanks next\n"
    "    \t\n"
    "00A4020C020101   # EF 0101, hex without spaces\n"
    "00 b0 00 00 10\n";

// Commands and replies in turn, in the form the tool prints whatever way the script wrote them.
// The replies stop short of the time, which apduLines() cuts off. The count leaves out the two
// status bytes: the last reply has 18 bytes, 16 of data as asked for with Le 10 hex, and 90 00.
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
        // A line shorter than the expected one stays as it is, and lines beyond the expected
        // number stay uncut, so too little or too much output still makes the comparison fail.
        lines[i] = lines[i].substr(0, like[i].size());
    }
    return lines;
}

TEST_F(Rwtool, BothToolsTellTheProjectVersion)
{
    for (const std::string program : {RWTOOL_PATH, RW_EMULATOR_PATH}) {
        const ToolRun r = runProgram(program, {"--version"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The part after the last slash is the name the program is expected to print, so one check
        // serves both tools.
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(r.out, name + " " + RW_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
    const ToolRun shortly = run({"-V"});
    EXPECT_EQ(shortly.exitCode, 0);
    EXPECT_EQ(shortly.out, std::string("rwtool ") + RW_VERSION + "\n");
    for (const char *help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        // The device does not exist and a command follows: a tool that went on to run sense would
        // end with 1 and say that the port cannot be opened, so 0 shows that it did not try.
        const ToolRun r = run({"--device", "/nonexistent", help, "sense"});
        EXPECT_EQ(r.exitCode, 0) << "help wins over the command";
        EXPECT_EQ(r.out.rfind("usage: rwtool [options] COMMAND [ARG]\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Rwtool, EmulatedSessionTakesBothCardsThroughEveryStep)
{
    // Without a value, --emulate takes both card types one after the other. The totals below are
    // therefore for two sessions, and a session that stops early shows up in them.
    const ToolRun r = run({"--emulate", "session"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Which reader is informational: standard error; the results alone on standard output.
    EXPECT_NE(r.err.find("== emulated reader with a T=1 card"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("== emulated reader with a T=0 card"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("=="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sense      0xD200: a T=1 card is in the slot"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sense      0xC200: a T=0 card is in the slot"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("activate   ATR 3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31 D8"),
              std::string::npos)
        << r.out;
    // The figures come from TA1, the 13 in the ATR: the high digit is FI 1 and the low one DI 3,
    // which stand for Fi 372 and Di 4. The T=0 card's ATR has no TA1, so the defaults FI 1 and DI
    // 1 are shown for it, and no PPS.
    EXPECT_NE(r.out.find("protocol T=1, Fi 372, Di 4, f max 5 MHz (FI 1, DI 3, PPS sent), IFSC 254"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("activate   ATR 3B 02 14 50"), std::string::npos) << r.out;
    // A T=0 card has no block size or block waiting time to show.
    EXPECT_NE(r.out.find("protocol T=0, Fi 372, Di 1, f max 5 MHz (FI 1, DI 1, no PPS)\n"), std::string::npos) << r.out;
    // Six APDUs on each card, every one answered 90 00.
    EXPECT_EQ(count(r.out, "\n> "), 12u) << r.out;
    EXPECT_EQ(count(r.out, "(SW 9000,"), 12u) << r.out;
    // One open, one deactivate and one close for each card. Together with the missing word
    // "failed", this shows that both sessions got to their end.
    EXPECT_EQ(count(r.out, "open       0x0000 RW_OK"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "deactivate 0x0000 RW_OK"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "close      0x0000 RW_OK"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "failed"), 0u) << r.out;
}

TEST_F(Rwtool, OneApduToTheEmulatedCards)
{
    // card is the type that the note on standard error has to name; reply is the start of the one
    // line expected on standard output, up to where the time begins.
    struct Row {
        std::vector<std::string> args;
        std::string card;
        std::string reply;
    };
    // The SELECT is written once without spaces in upper case and once with spaces in lower case,
    // and must come to the same reply. The first row reads without a selection: a status word that
    // is not 90 00 is the card's answer, not a failure of the tool, so it ends with 0 as well.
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
        EXPECT_NE(r.err.find("with a " + row.card + " card"), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "== emulated reader"), 1u) << "one card type only";
        const auto lines = linesStarting(r.out, {"< "});
        // One reply line for the T=0 card too, although CommandsReachTheGivenDevice sees two TPDUs
        // on the line for this same SELECT. The steps in between are not shown as replies. The
        // assertion also protects lines[0] below.
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].substr(0, row.reply.size()), row.reply);
    }
}

TEST_F(Rwtool, ScriptFromAFileAndFromStandardInput)
{
    // The same text goes in by both ways and must give the same lines, on a card of either
    // protocol.
    const std::string script = writeFile("script", kScript);
    for (const char *card : {"--emulate=t1", "--emulate=t0"}) {
        SCOPED_TRACE(card);
        const ToolRun fromFile = run({card, "script", script});
        EXPECT_EQ(fromFile.exitCode, 0) << fromFile.out << fromFile.err;
        EXPECT_EQ(apduLines(fromFile.out, kScriptLines), kScriptLines) << fromFile.out;

        // "-" means standard input, which is the file "in" here and not a terminal. A script typed
        // at a terminal is handled line by line, as TypedScriptIsAnsweredLineByLine shows.
        const ToolRun fromStdin = run({card, "script", "-"}, kScript);
        EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.out << fromStdin.err;
        EXPECT_EQ(apduLines(fromStdin.out, kScriptLines), kScriptLines) << fromStdin.out;
    }
    // A line that ends in a backslash goes on in the next.
    const ToolRun continued = run({"--emulate=t1", "script", "-"}, "00 A4 04 00 07 \\ # SELECT\n A0 00 00 00\\\n01 02 03 00\n");
    EXPECT_EQ(continued.exitCode, 0) << continued.err;
    // The three lines make one APDU of 13 bytes. The comment behind the first backslash does not
    // end it, and the joints need no care: one line begins with a blank, another ends in its
    // backslash without one.
    EXPECT_NE(continued.out.find("\n> 00 A4 04 00 07 A0 00 00 00 01 02 03 00"), std::string::npos) << continued.out;
}

// The tool against a reader of the test's own, so that the line can be seen.
class RwtoolOnDevice : public Rwtool {
protected:
    void SetUp() override
    {
        // The base part comes first: it clears the port variables and makes the folder that the
        // tests write to.
        Rwtool::SetUp();
        emu::Config config;
        // A T=0 card, so that single TPDUs can be taken out of the trace with t0Tpdus() and
        // compared.
        config.card = emu::CardType::T0;
        reader = std::make_unique<emu::PtyEmulator>(config);
        reader->start();
    }
    void TearDown() override
    {
        reader->stop();
        Rwtool::TearDown();
    }
    // Works on the whole trace since the reader started, not on the last run. A test that wants
    // one run notes the trace's size before it and drops that many entries from the front.
    std::vector<Bytes> commands() { return readerCommands(blocksOf(reader->trace())); }

    std::unique_ptr<emu::PtyEmulator> reader;
};

// A script or an argument has to be checked whole before the port is used. Several rows put a good
// APDU first and the bad one later, so a tool that sends while it reads would leave blocks in the
// reader's trace.
TEST_F(RwtoolOnDevice, RefusesBadInputBeforeAnythingIsSent)
{
    // The comment line counts too, so the bad one is the third, and the message must name ":3:".
    const std::string badScript = writeFile("script", "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n# fine so far\n00 B0 XY\n");
    // The length is given because a string made from the bare literal would end at the NUL. 27 is
    // the 15 characters of the first line and 12 of the second, all but its newline. The NUL is
    // the sixth character of its line, hence "position 6" in the message.
    const std::string nulScript = writeFile("nul", std::string("00 84 00 00 08\n00 A4\0 04 00\n", 27));
    const std::string shortScript = writeFile("plain", "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n00 B0 00\n");
    // Every text in messages must occur in standard error, in no fixed order, so a row can name
    // the parts that matter and leave out the path of a temporary file.
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> messages;  // in standard error
        std::string input = "";             // standard input (a pipe's worth, not a terminal)
    };
    const std::string dev = reader->slavePath();
    // 16384 digits are 8192 bytes, the longest APDU the tool accepts. The row that uses this adds
    // two digits and so is one byte over the limit.
    const std::string longest(2 * 8192, '0');
    const std::vector<Row> rows = {
        {"a letter that is not hex", {"--device", dev, "apdu", "00 B0 0G 00 10"},
         {"bad APDU '00 B0 0G 00 10'", "'G' is not a hex digit", "nothing was sent"}},
        {"an odd number of digits", {"--device", dev, "apdu", "00B000001"},
         {"bad APDU", "odd number of hex digits", "nothing was sent"}},
        {"a bad line in a script, after a good one", {"--device", dev, "script", badScript},
         {":3:", "not a hex digit", "nothing was sent"}},
        {"an unknown command", {"--device", dev, "frobnicate"}, {"unknown command 'frobnicate'"}},
        {"apdu without its argument", {"--device", dev, "apdu"}, {"apdu needs an argument"}},
        {"a port out of range", {"--device", dev, "--port", "5", "sense"}, {"--port takes 1 to 4, not '5'"}},
        {"device and emulator at once", {"--device", dev, "--emulate", "sense"}, {"exclude each other"}},
        {"an unknown card type", {"--emulate=t2", "sense"}, {"--emulate takes t0 or t1, not 't2'"}},
        {"no command", {"--device", dev}, {"no command"}},
        {"a port option without its value", {"--device", dev, "sense", "--port"}, {"--port needs a value"}},
        {"a short port option without its value", {"--device", dev, "sense", "-p"}, {"--port needs a value"}},
        {"an empty device path", {"--device", "", "sense"}, {"--device needs a value"}},
        {"an empty device path, short", {"-d", "", "sense"}, {"--device needs a value"}},
        {"an empty port", {"--device", dev, "--port=", "sense"}, {"--port needs a value"}},
        {"an empty ATR list", {"--device", dev, "--atr-list", "", "sense"}, {"--atr-list needs a value"}},
        {"an empty card type", {"--emulate=", "sense"}, {"--emulate needs a value"}},
        {"an empty status word list", {"--device", dev, "--strict=", "sense"}, {"--strict needs a value"}},
        {"port 0, short", {"--device", dev, "-p", "0", "sense"}, {"--port takes 1 to 4, not '0'"}},
        {"an unknown short option", {"--device", dev, "-z", "sense"}, {"unknown option '-z'"}},
        {"an unknown long option", {"--device", dev, "--frob", "sense"}, {"unknown option '--frob'"}},
        {"a value for a flag", {"--device", dev, "--trace=yes", "sense"}, {"--trace takes no value"}},
        {"too many arguments", {"--device", dev, "apdu", "00B00000", "00B00000"}, {"too many arguments"}},
        {"an APDU of 3 bytes", {"--device", dev, "apdu", "00 B0 00"},
         {"bad APDU '00 B0 00': 3 bytes, and an APDU has 4 to 8192; nothing was sent"}},
        {"an APDU of 8193 bytes", {"--device", dev, "apdu", longest + "00"},
         {"8193 bytes, and an APDU has 4 to 8192; nothing was sent"}},
        {"an empty APDU", {"--device", dev, "apdu", " "}, {"bad APDU ' ': no bytes; nothing was sent"}},
        {"a short APDU in a script, after a good one", {"--device", dev, "script", shortScript},
         {":2: 3 bytes, and an APDU has 4 to 8192; nothing was sent"}},
        {"a bad line from a pipe, after a good one", {"--device", dev, "script", "-"},
         {"-:2: 'X' is not a hex digit", "nothing was sent"}, "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n00 B0 XY\n"},
        {"a bad line that goes on over three, named by its first", {"--device", dev, "script", "-"},
         {"-:2: 'X' is not a hex digit", "nothing was sent"}, "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n00 B0 \\\n00 \\ # c\nXY\n"},
        {"a script that ends after a backslash", {"--device", dev, "script", "-"},
         {"-:3: the script ends after a backslash (line 2 goes on), with no line to finish it; nothing was sent"},
         "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n00 B0 \\\n00 \\\n"},
        {"a missing ATR list", {"--device", dev, "--atr-list", file("missing"), "sense"},
         {"--atr-list: cannot read '" + file("missing") + "': No such file or directory"}},
        {"a folder for an ATR list", {"--device", dev, "--atr-list", dir, "sense"},
         {"--atr-list: cannot read '" + dir + "': a folder, not a list"}},
        {"a script that cannot be read", {"--device", dev, "script", file("missing")},
         {"cannot read script '" + file("missing") + "': No such file or directory"}},
        {"a folder for a script", {"--device", dev, "script", dir}, {"cannot read script '" + dir + "': a folder, not a script"}},
        {"a read error", {"--device", dev, "script", "/proc/self/mem"},
         {"cannot read script '/proc/self/mem': read error: Input/output error"}},
        {"a NUL byte in a script", {"--device", dev, "script", nulScript},
         {":2: '\\x00' is not a hex digit (position 6); nothing was sent"}},
        {"a control byte in an APDU", {"--device", dev, "apdu", "00 A4\x1b[2J"},
         {"bad APDU '00 A4\\x1B[2J': '\\x1B' is not a hex digit (position 6)"}},
        {"a bad status word list", {"--device", dev, "--strict=90 0", "sense"}, {"--strict: a status word is four hex digits"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const ToolRun r = run(row.args, row.input);
        // 2 is the status for wrong use, where nothing was tried; a failure of the driver or the
        // device gives 1. Programs that call the tool can tell the two apart by it.
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        for (const std::string &m : row.messages) {
            EXPECT_NE(r.err.find(m), std::string::npos) << "missing '" << m << "' in: " << r.err;
        }
        // One line, and where the rest is: not the whole usage.
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(" (try rwtool --help)\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing about the reader is printed";
    }
    // Checked once after all the rows: the trace keeps growing, so a single block sent by any of
    // them is seen here.
    EXPECT_TRUE(reader->trace().empty()) << "the reader saw " << reader->trace().size() << " blocks";
}

TEST_F(RwtoolOnDevice, CommandsReachTheGivenDevice)
{
    const std::string dev = reader->slavePath();
    // RW_COM3 was unset by SetUp(), so the command gets to this reader because of --device and not
    // because of the port's own name. Both options together are allowed.
    ToolRun r = run({"--device", dev, "--port", "3", "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sense      0xC200: a T=0 card is in the slot"), std::string::npos) << r.out;
    auto sent = commands();
    ASSERT_FALSE(sent.empty());
    // D0 C0 is the identify command that opening sends first, and D0 32 is the closing one. Seeing
    // them at the two ends shows that one run of the tool is a whole session.
    EXPECT_EQ(show(sent.front()), "D0 C0");
    EXPECT_EQ(show(sent.back()), "D0 32") << "each invocation closes the port";

    // The trace still holds the sense run; its length is kept to cut that part off after the next
    // run.
    const size_t before = reader->trace().size();
    r = run({"--device", dev, "apdu", "00 A4 04 00 07 A0 00 00 00 01 02 03 00"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto trace = reader->trace();
    trace.erase(trace.begin(), trace.begin() + static_cast<long>(before));
    std::vector<std::string> tpdus;
    for (const Bytes &t : t0Tpdus(blocksOf(trace))) tpdus.push_back(show(t));
    // Over T=0 the SELECT goes out without its last byte, the Le of 00. The card then answers 61
    // 15, meaning that 15 hex, 21 bytes, are waiting, and GET RESPONSE fetches them with that same
    // 15 as its length.
    EXPECT_EQ(tpdus, (std::vector<std::string>{"00 A4 04 00 07 A0 00 00 00 01 02 03", "00 C0 00 00 15"}));
}

TEST_F(RwtoolOnDevice, DriverFailuresExitWithOneAndNameTheCode)
{
    // A path that leads nowhere is a failure of the driver, so the status is 1 and the code is
    // printed with the results. It is not treated as wrong use, although the path came from the
    // command line.
    ToolRun r = run({"--device", "/nonexistent/reader", "sense"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("0xA002 RW_ERR_OPEN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cannot be opened"), std::string::npos) << r.out;

    // The card is taken out while the reader runs on, so opening still works and activation is the
    // first step to fail. That makes it possible to check that the port is closed after a failure.
    reader->withModel([](emu::ReaderModel &m) { m.removeCard(); });
    r = run({"--device", reader->slavePath(), "activate"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("activate   failed: 0xAE01 RW_ERR_CARD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("close      0x0000 RW_OK"), std::string::npos) << "the port is closed at the end" << r.out;
}

// A failed exchange names the internal status behind its result code, as
// the library holds it: the reader's T=0 transfer statuses on an APDU.
TEST_F(RwtoolOnDevice, AFailedExchangeShowsTheStatusBehindItsCode)
{
    const std::vector<std::pair<uint8_t, std::string>> cases = {
        {0xD9, "failed: 0xA102 RW_ERR_COMMUNICATION: the reader's T=0 transfer status 0xD9 (-8 STATUS_T0_D9)"},
        {0xD5, "failed: 0xA102 RW_ERR_COMMUNICATION: an EDC or parity error the exchange did not recover from, "
               "or too few bytes of a reply (-2 STATUS_EDC_OR_SILENCE)"},
    };
    for (const auto &[secondByte, line] : cases) {
        // A plain copy, because a lambda cannot capture a structured binding before C++20.
        const uint8_t sw2 = secondByte;
        reader->withModel([sw2](emu::ReaderModel &m) {
            // 23 hex is the second byte of D0 23, the reader command for a T=0 transfer. Opening
            // and activation use other commands and go through, so the failure falls on the APDU.
            // The second case overwrites the entry of the first.
            m.config().statusOverride[0x23] = emu::StatusOverride{0x00, sw2, emu::Counted::always()};
        });
        const ToolRun r = run({"--device", reader->slavePath(), "apdu", "00 B0 00 00 10"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
}

// A reader whose every reply has a wrong LRC: the failure says which answer
// the engine turned away and why, after the status behind the code.
TEST_F(RwtoolOnDevice, AFailedExchangeSaysWhyItsLastAnswerWasTurnedAway)
{
    // A good run first: it shows that reader and line work, so that the failure below can be put
    // down to the LRC.
    const ToolRun opened = run({"--device", reader->slavePath(), "sense"});
    ASSERT_EQ(opened.exitCode, 0) << opened.out << opened.err;
    // Set after the first run has ended, so all the answers of the second run are affected, from
    // its opening on.
    reader->withModel([](emu::ReaderModel &m) { m.config().badLrc = emu::Counted::always(); });
    const ToolRun r = run({"--device", reader->slavePath(), "sense"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("; last answer turned away: the LRC does not match the block (RW_REJECT_WRONG_LRC)"),
              std::string::npos)
        << r.out;
}

TEST_F(Rwtool, TraceShowsTheBlocksOfTheEmulatedReader)
{
    const ToolRun r = run({"--emulate", "--trace", "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Everything before this heading is cut off, because the results also contain words such as
    // "sense" and could satisfy the checks in place of the trace.
    const size_t at = r.out.find("-- block trace");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string trace = r.out.substr(at);
    // The blocks are looked for by what they mean, in the order a session sends them:
    // resynchronise, identify, sense, close. The checks are separate, so the order itself is not
    // tested here.
    EXPECT_NE(trace.find("host->reader S(RESYNCH req)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("host->reader I(0,0) D0 C0 identify"), std::string::npos) << trace;
    EXPECT_NE(trace.find("D0 31 sense"), std::string::npos) << trace;
    EXPECT_NE(trace.find("D0 32 closing"), std::string::npos) << trace;
    EXPECT_GE(count(trace, "reader->host"), 7u) << trace;
}

// A pseudo-terminal nobody answers on: the master is held open and never read.
struct SilentLine {
    SilentLine()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        // A slave cannot be opened until grantpt and unlockpt have been called on the master, so
        // both come before the path is handed out.
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        // ptsname returns a buffer that its next call overwrites. The copy matters because a test
        // may have two of these lines at the same time.
        path = ptsname(master);
    }
    // With its master closed the terminal is hung up, so the object must live as long as the tool
    // is meant to find a line there.
    ~SilentLine() { ::close(master); }
    int master = -1;
    std::string path;
};

// A terminal for standard error: raw, so that what rwtool writes arrives as
// written; shown() is everything written so far.
struct RawTerminal : SilentLine {
    RawTerminal()
    {
        // The slave stays open in this process for the whole life of the object. On Linux, reading
        // a master fails once no slave is open, and the child's output is read after the child has
        // ended.
        slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }
    ~RawTerminal() { ::close(slave); }
    std::string shown() const
    {
        std::string text;
        char buf[4096];
        // Reads until nothing has come for 200 ms, so a call takes at least that long. The bytes
        // are taken off the master, so a second call would return just what came after the first;
        // call it once, when the program has ended.
        for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 200) > 0;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    int slave = -1;
};

std::string processName()
{
    // The kernel's short name of this process, cut to 15 characters. The tool is expected to print
    // the same form for a process that holds a device, so the tests compare with this and not with
    // the path of the test program.
    std::string name = readFile("/proc/self/comm");
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// Every line of standard output as a JSON object; a line that is none fails.
std::vector<nlohmann::json> jsonLines(const std::string &out)
{
    std::vector<nlohmann::json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The last argument turns exceptions off: a line that is not JSON gives a discarded value,
        // which the next check reports with the text of the line.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(j.is_object() && j.contains("event")) << line;
        // Kept even after a failed check, so the number of objects is still the number of lines.
        objects.push_back(j);
    }
    return objects;
}

// Picks the objects of one kind and keeps their order. An object without "event" falls back to the
// empty default and does not match.
std::vector<nlohmann::json> eventsOf(const std::vector<nlohmann::json> &objects, const std::string &event)
{
    std::vector<nlohmann::json> found;
    for (const auto &o : objects) {
        if (o.value("event", "") == event) {
            found.push_back(o);
        }
    }
    return found;
}

TEST_F(RwtoolOnDevice, OpenFailuresSayWhatIsWrongWithTheDevice)
{
    // Four of the paths each have a fault of their own: nothing there, a link to nothing, a
    // character device that is no terminal, and a regular file. The fifth is a good device that is
    // busy. All must give the same library code, with a reason that tells them apart.
    const std::string plain = writeFile("plain", "not a serial device\n");
    const std::string dangling = file("link");
    ASSERT_EQ(symlink("/dev/pts/999999", dangling.c_str()), 0);
    // The port held the way the library holds it, by this process.
    const int held = ::open(reader->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file it was taken on, so the tool's own open of the device
    // conflicts with it even under the same user, and under root. LOCK_NB makes a lock held
    // elsewhere fail the test here and not hang it.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    struct Row {
        std::string path;
        std::vector<std::string> says;   // after the path
    };
    const std::vector<Row> rows = {
        {file("no-such-reader"), {": no such device\n           hint: "}},
        {dangling, {": no such device: the link points to /dev/pts/999999, which does not exist\n           hint: "}},
        {"/dev/null", {": not a serial device (not a tty): a character device that is no terminal\n"}},
        {plain, {": not a serial device (not a tty): a regular file\n"}},
        {reader->slavePath(),
         {": in use by PID " + std::to_string(getpid()) + " (" + processName() +
          ")\n           hint: stop that program (or let it close the device), or use another port"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        const ToolRun r = run({"--device", row.path, "sense"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("open       0xA002 RW_ERR_OPEN"), std::string::npos) << "the library's code stays" << r.out;
        for (const std::string &s : row.says) {
            // The path and the reason are looked for as one text, so the reason must follow its
            // path directly. The line break and the indentation before "hint: " are part of the
            // expected form.
            EXPECT_NE(r.out.find(row.path + s), std::string::npos) << "missing '" << s << "' in:\n" << r.out;
        }
    }
    ::close(held);
    EXPECT_TRUE(reader->trace().empty()) << "nothing reached the reader";

    // An empty RW_COMn names no device (rather than the port's standard one).
    setenv("RW_COM2", "", 1);
    ToolRun empty = run({"--port", "2", "sense"});
    // Unset at once, before the checks, so that the following runs and tests find the port without
    // a name again.
    unsetenv("RW_COM2");
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_NE(empty.out.find("           RW_COM2: set but empty: it names no device\n"), std::string::npos) << empty.out;

    // The same for programs, with the kind of failure.
    const ToolRun r = run({"--json", "--device", file("no-such-reader"), "sense"});
    EXPECT_EQ(r.exitCode, 1);
    const auto objects = jsonLines(r.out);
    // One object alone: an opening that failed is not followed by a close event, nor by one for
    // sense.
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(objects[0]["event"], "open");
    // The result is a number in JSON, 40962 in decimal, and not the text "0xA002" that the plain
    // output shows.
    EXPECT_EQ(objects[0]["result"], 0xA002);
    EXPECT_EQ(objects[0]["name"], "RW_ERR_OPEN");
    EXPECT_EQ(objects[0]["diagnosis"]["kind"], "missing");
    EXPECT_EQ(objects[0]["diagnosis"]["path"], file("no-such-reader"));
}

// The first user of a real reader is often outside the device's group.
TEST_F(Rwtool, PermissionDeniedNamesTheGroupToJoin)
{
    // Giving the device to another group and running the tool as another user both need root, and
    // the names must exist on the machine. Elsewhere the test is skipped, not failed.
    if (geteuid() != 0 || getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr ||
        getgrnam("dialout") == nullptr) {
        GTEST_SKIP() << "needs root, the user nobody and the groups nogroup and dialout";
    }
    SilentLine line;
    // Owner root and group dialout with mode 0660 is how serial devices are commonly set up; here
    // a pseudo-terminal is made to look like one.
    ASSERT_EQ(chown(line.path.c_str(), 0, getgrnam("dialout")->gr_gid), 0);
    ASSERT_EQ(chmod(line.path.c_str(), 0660), 0);
    // mkdtemp makes the folder with mode 0700. It is opened for passing through, so that the
    // refusal expected at the end comes from the script's own mode 0600 and not from the folder.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string script = writeFile("script", "00 A4 04 00\n");
    ASSERT_EQ(chmod(script.c_str(), 0600), 0);
    // Clearing the supplementary groups matters: with root's groups kept, the tool could still
    // have access through one of them.
    const std::vector<std::string> asNobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", RWTOOL_PATH};
    auto runAsNobody = [&](std::vector<std::string> args) {
        std::vector<std::string> all = asNobody;
        all.insert(all.end(), args.begin(), args.end());
        // The redirections to the folder's files are made before setpriv starts, still as root, so
        // the output arrives although the tool itself could not create files there.
        return runProgram("/usr/bin/setpriv", all);
    };
    ToolRun r = runAsNobody({"--device", line.path, "sense"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("0xA002 RW_ERR_OPEN"), std::string::npos) << r.out;
    // crw-rw---- is the mode 0660 set above, and the owner and group follow it, so the message is
    // built from the device's real state.
    EXPECT_NE(r.out.find(line.path + ": permission denied: crw-rw---- root dialout, and this user (nobody) may not "
                                     "read and write it\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("hint: members of the group dialout may use it: sudo usermod -aG dialout nobody"),
              std::string::npos)
        << r.out;

    // A mode that shuts out the group too says so instead.
    ASSERT_EQ(chmod(line.path.c_str(), 0600), 0);
    r = runAsNobody({"--device", line.path, "sense"});
    EXPECT_NE(r.out.find("its mode gives the group dialout no read and write access either"), std::string::npos)
        << r.out;

    // Held for exclusive use by a process of another user: in use, by someone
    // this user cannot see.
    ASSERT_EQ(chmod(line.path.c_str(), 0666), 0);
    // Mode 0666 now lets the other user in, so that what fails next is the exclusive use and no
    // longer the permission.
    const int held = ::open(line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    // TIOCEXCL makes later opens fail with EBUSY, but a process with the rights of root is let
    // through. The tool has to run as nobody for this to be seen; nobody also cannot look into
    // this process's descriptors, so the message names no PID.
    ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
    r = runAsNobody({"--device", line.path, "sense"});
    ::close(held);
    EXPECT_NE(r.out.find(line.path + ": in use by another process\n           hint: the device is held for exclusive "
                                     "use, by a process this user cannot see"),
              std::string::npos)
        << r.out;

    // A script this user cannot read is a usage error, not an empty script.
    r = runAsNobody({"--emulate", "script", script});
    // 2 and an empty standard output: the script is read before the reader is used, as with the
    // other bad scripts. Run as an empty script, it would have ended with 0.
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot read script '" + script + "': Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// A bound of the library in the whole seconds rwtool shows.
std::string boundS(int64_t ms) { return std::to_string((ms + 999) / 1000); }

// A reader that does not answer keeps opening busy for seconds: on a terminal
// the user sees that the tool is waiting, and at the end why it failed.
TEST_F(Rwtool, SlowSilentReaderShowsProgressOnATerminalAndIsDiagnosed)
{
    // The same silent line is used twice, with standard error in a file and then on a terminal.
    // Just the second run may show progress, while the diagnosis on standard output has to be
    // there in both.
    SilentLine line;
    ToolRun r = run({"--device", line.path, "sense"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(line.path + ": opened, but the reader did not answer\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hint: check that the reader is powered"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << "no progress line when standard error is no terminal";

    RawTerminal terminal;
    const int err = terminal.slave;
    ASSERT_GE(err, 0);
    r = runProgram(RWTOOL_PATH, {"--device", line.path, "sense"}, "", err);
    EXPECT_EQ(r.exitCode, 1);
    const std::string shown = terminal.shown();
    // The carriage return puts each update over the last one. Seconds with a fraction follow, so
    // "1." and "5." stand for any moment within those seconds, and finding both shows that the
    // line was renewed.
    const std::string doing = "\rrwtool: opening " + line.path + ", waiting for the reader ... ";
    EXPECT_NE(shown.find(doing + "1."), std::string::npos) << shown;
    EXPECT_NE(shown.find(doing + "5."), std::string::npos) << "kept up to date: " << shown;
    // The bound is asked from the library and not written here, so the test follows a change of
    // it. boundS() rounds up: 1001 ms is shown as 2 s, so the tool does not promise less time than
    // the library may take.
    EXPECT_NE(shown.find(" s (up to " + boundS(RW_CallBound(RW_CALL_OPEN).silentMs) + " s)\033[K"), std::string::npos)
        << "with the bound: " << shown;
    // The last four characters are the carriage return, the escape, the bracket and the K: back to
    // the start of the line and erase it, with nothing printed after.
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the line is gone at the end";
    EXPECT_NE(r.out.find("opened, but the reader did not answer"), std::string::npos) << r.out;
}

// A reader that answers every block with a request for more time is no
// cable fault: rwtool names the status of its own and a hint that fits.
TEST_F(Rwtool, ReaderThatKeepsAskingIsNamedWithItsHint)
{
    emu::Config config;
    config.askForever = emu::Counted{1, -1};
    // A reader local to the test, since RwtoolOnDevice starts its own with a fixed configuration
    // before the body runs.
    emu::PtyEmulator reader(config);
    reader.start();
    const ToolRun r = run({"--device", reader.slavePath(), "sense"});
    reader.stop();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("(-32 STATUS_PEER_KEPT_ASKING)"), std::string::npos) << r.out;
    // The expected hint comes from the library's own function, so its wording can change without
    // touching the test. What is checked is that the tool shows the hint for this status.
    EXPECT_NE(r.out.find(std::string("hint: ") + RW_StatusHint(-32)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cable"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("did not answer"), std::string::npos) << r.out;
}

TEST_F(Rwtool, SlowExchangeWithASilentCardShowsItsBound)
{
    // The T=1 card (BWT 1757 ms) stops answering at the APDU: the silent
    // exchange's block waiting times, and the line says the library's bound.
    emu::Config config;
    // The silence has to begin after the activation and before the answer to the APDU. If opening
    // or activation came to take another number of blocks, this count would have to follow, or
    // another step would fail.
    config.silentAfter = 9;
    emu::PtyEmulator reader(config);
    reader.start();
    RawTerminal terminal;
    const int err = terminal.slave;
    ASSERT_GE(err, 0);
    const ToolRun r = runProgram(RWTOOL_PATH, {"--device", reader.slavePath(), "apdu", "00B00000"}, "", err);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("transmit   failed"), std::string::npos) << r.out;
    const std::string shown = terminal.shown();
    reader.stop();
    EXPECT_NE(shown.find("\rrwtool: exchanging an APDU with the card ... 10."), std::string::npos) << shown;
    // 1757 and 254 are the block waiting time in ms and the IFSC that this card's activation
    // reports, as JsonForEveryCommand shows. The bound of an exchange depends on the card, unlike
    // that of opening.
    const std::string apduBound = boundS(RW_CallBound(RW_CALL_TRANSMIT_T1, 1757, 254, 4).silentMs);
    EXPECT_NE(shown.find(" s (up to " + apduBound + " s)\033[K"), std::string::npos) << shown;
    // After the failed APDU the tool still closes the port, and the silent reader makes that wait
    // too. So a second progress line appears, with the smaller bound of a plain reader command.
    EXPECT_NE(shown.find("\rrwtool: closing the port ... "), std::string::npos) << shown;
    const std::string closeBound = boundS(RW_CallBound(RW_CALL_READER_COMMAND).silentMs);
    EXPECT_NE(shown.find(" s (up to " + closeBound + " s)\033[K"), std::string::npos) << shown;
}

// The frames of a trace as rwtool shows them: direction and bytes.
std::vector<std::string> tracedFrames(const std::string &out)
{
    std::vector<std::string> frames;
    std::istringstream in(out);
    // Carries the direction from the heading of a block to the frame line below it, since the
    // frame line itself does not tell it.
    std::string direction;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[", 0) == 0 && line.find(" ms] ") != std::string::npos) {
            direction = line.find(" ms] host->") != std::string::npos ? "host" : "peer";
        } else if (line.rfind("              frame ", 0) == 0) {
            // Fourteen blanks and "frame " make 20 characters, so the rest is the bytes alone. If
            // the tool's indentation changes, this number and the prefix above must change
            // together.
            frames.push_back(direction + " " + line.substr(20));
        }
    }
    return frames;
}

// Puts the reader's own record into the form of tracedFrames(), "host" or "peer" and spaced hex,
// so the two lists can be compared as they are.
std::vector<std::string> emulatorFrames(const std::vector<emu::TraceEntry> &trace)
{
    std::vector<std::string> frames;
    for (const emu::TraceEntry &e : trace) {
        frames.push_back((e.direction == emu::Direction::HostToReader ? "host " : "peer ") + decode::hex(e.bytes));
    }
    return frames;
}

// The trace is compared with what the other end of the line recorded, frame by frame and in order.
// A frame the tool left out, invented or showed twice makes the lists differ.
TEST_F(RwtoolOnDevice, TraceOfADeviceShowsTheFramesTheReaderSaw)
{
    const std::string dev = reader->slavePath();
    ToolRun r = run({"--device", dev, "--trace", "apdu", "00 A4 04 00 07 A0 00 00 00 01 02 03 00"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("tracing the line of " + dev), std::string::npos) << r.err;
    const std::vector<std::string> seen = emulatorFrames(reader->trace());
    // Two empty lists would be equal too; the lower bound makes sure that there is a real session
    // to compare.
    ASSERT_GE(seen.size(), 16u);
    EXPECT_EQ(tracedFrames(r.out), seen) << r.out;
    // Decoded: the reader commands by name, the TPDUs inside D0 23, the card's status words.
    for (const char *words :
         {"host->reader S(RESYNCH req)", "NAD 12 (host to reader), PCB C0 (S-block: RESYNCH request), LEN 0, LRC D2 correct",
          "reader command D0 C0 identify", "reply to identify: status 00 00 success; identification \"K-273T",
          "reader command D0 23 T=0 transfer, TPDU 00 A4 04 00 07 A0 00 00 00 01 02 03: SELECT",
          "SW 61 15: 21 response bytes still available", "TPDU 00 C0 00 00 15: GET RESPONSE",
          "reader command D0 32 closing"}) {
        // The LRC is the XOR of the bytes before it: 12, C0 and 00 give D2 for the RESYNCH
        // request. The 15 in SW 61 15 is hex, the 21 bytes in its explanation.
        EXPECT_NE(r.out.find(words), std::string::npos) << "missing '" << words << "'";
    }
    // The results are there as without the trace.
    EXPECT_NE(r.out.find("(SW 9000, 21 data bytes"), std::string::npos) << r.out;

    // The same frames for programs.
    const size_t before = reader->trace().size();
    r = run({"--json", "--device", dev, "--trace", "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto trace = reader->trace();
    trace.erase(trace.begin(), trace.begin() + static_cast<long>(before));
    std::vector<std::string> fromJson;
    // Below any real time, so a first frame at 0 passes too.
    double last = -1;
    for (const auto &f : eventsOf(jsonLines(r.out), "frame")) {
        // JSON gives the bytes without blanks. They are put in here, so that 12C000D2 becomes 12
        // C0 00 D2 as in the reader's record.
        std::string spaced;
        const std::string plain = f["bytes"];
        for (size_t i = 0; i < plain.size(); i += 2) {
            spaced += (i ? " " : "") + plain.substr(i, 2);
        }
        fromJson.push_back(std::string(f["dir"] == "host" ? "host" : "peer") + " " + spaced);
        EXPECT_GE(f["t"].get<double>(), last) << "times in order";
        last = f["t"];
        EXPECT_TRUE(f["lrc_ok"].get<bool>());
    }
    // trace was cut to this run above, because the reader's record still begins with the frames of
    // the first one.
    EXPECT_EQ(fromJson, emulatorFrames(trace));
}

TEST_F(RwtoolOnDevice, InfoShowsTheReaderTheLineAndTheCard)
{
    const std::string dev = reader->slavePath();
    ToolRun r = run({"--device", dev, "info"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The line's settings are expected as read back from the device, and with a note that a
    // pseudo-terminal holds no parity. On this line no parity is therefore the right answer, not a
    // sign of a wrong setup.
    for (const std::string &words :
         {std::string("reader     identification \"K-273T emulator 1.0\"\n"),
          std::string("           one reader command (D0 31 sense) took "),
          "line       port 1, " + dev +
              ": 9600 bit/s, 8 data bits, no parity, 1 stop bit (read back; a pseudo-terminal holds no parity)\n",
          std::string("sense      0xC200: a T=0 card is in the slot\n"), std::string("activate   ATR 3B 02 14 50\n"),
          std::string("protocol T=0"), std::string("deactivate 0x0000 RW_OK"), std::string("close      0x0000 RW_OK")}) {
        EXPECT_NE(r.out.find(words), std::string::npos) << "missing '" << words << "' in:\n" << r.out;
    }
    // The reader is new and info is the first run on it, so these are the commands of that one
    // run. D0 C0 once means that info shows the identification that opening got and does not ask
    // for it again.
    std::vector<std::string> sent;
    for (const Bytes &c : commands()) sent.push_back(show(c));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "D0 C0"), 1) << "the identification is opening's";

    // No card: nothing to activate, and no failure.
    reader->withModel([](emu::ReaderModel &m) { m.removeCard(); });
    r = run({"--device", dev, "info"});
    // For info an empty slot is a finding and not a failure, so the status is 0. The activate
    // command gives 1 on the same reader, as DriverFailuresExitWithOneAndNameTheCode shows.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sense      0x0000: no card in the slot"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("activate"), std::string::npos) << r.out;
}

TEST_F(Rwtool, ActivateBreaksTheAtrDownAndNamesTheCardFromTheList)
{
    // The form of a list entry: the ATR on a line of its own, then the name on a line that begins
    // with a tab.
    const std::string list = writeFile("list", "3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31 D8\n"
                                               "\tThe emulated T=1 card of the tests\n");
    ToolRun r = run({"--emulate=t1", "--atr-list", list, "activate"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Worked from the bytes: in T0, F9, the F announces TA1, TB1, TC1 and TD1, and the 9 counts
    // the historical bytes. TA1 13 gives 372 / 4 = 93 clocks per etu. TA3 FE is 254, and TB3 45
    // splits into BWI 4 and CWI 5.
    for (const char *words : {"activate   ATR 3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31 D8\n"
                              "           TS   3B  direct convention\n"
                              "           T0   F9  TA1 TB1 TC1 TD1 follow, 9 historical bytes\n"
                              "           TA1  13  FI 1, DI 3: Fi 372, Di 4, f max 5 MHz, 93 clocks per etu\n",
                              "           TA3  FE  IFSC 254\n",
                              "           TB3  45  BWI 4, CWI 5\n",
                              "           TCK  D8  check byte, correct\n",
                              "           historical bytes 45 4D 55 2D 54 31 2D 30 31  \"EMU-T1-01\"\n",
                              "           card: The emulated T=1 card of the tests\n"}) {
        EXPECT_NE(r.out.find(words), std::string::npos) << "missing '" << words << "' in:\n" << r.out;
    }
    // The T=0 card is not in the list. A missing list is a usage error now,
    // no longer ignored: it names nothing, and silence would hide a mistyped
    // name.
    for (const std::string &l : {list}) {
        // The list is readable but has no entry for this card. That is no error: the breakdown
        // appears without a "card: " line and the status stays 0.
        r = run({"--emulate=t0", "--atr-list", l, "activate"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("           T0   02  no interface bytes follow, 2 historical bytes\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("card: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("TCK"), std::string::npos) << "a T=0 card sends none" << r.out;
    }
}

TEST_F(Rwtool, ScriptsResetExitAndStopOnAStatusWord)
{
    // The two keywords are in different case, and both must be understood. The last line stands
    // behind exit, so that sending it would show.
    const std::string script = writeFile("script",
                                         "00 A4 04 00 07 A0 00 00 00 01 02 03 00\n"
                                         "RESET   # power the card down and up: the selection is gone\n"
                                         "00 B0 00 00 10\n"
                                         "exit\n"
                                         "00 84 00 00 08\n");
    ToolRun r = run({"--emulate=t0", "script", script});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // One activation at the start and one from RESET, which powers down once in between. At the
    // end the port is closed without a separate deactivate, so that line appears once.
    EXPECT_EQ(count(r.out, "activate   ATR 3B 02 14 50"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "deactivate 0x0000 RW_OK"), 1u) << r.out;
    // The SELECT before RESET worked, yet the read finds no current file. This is the proof that
    // RESET really restarted the card and did not just print its lines.
    EXPECT_NE(r.out.find("< 69 86  (SW 6986, 0 data bytes, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ms) command not allowed (no current EF)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exit       the script ends at line 4\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("> 00 84"), std::string::npos) << "nothing after exit is sent" << r.out;
    EXPECT_NE(r.out.find("close      0x0000 RW_OK"), std::string::npos) << r.out;

    struct Row {
        std::string option;
        int exitCode;
        bool stopped;
    };
    // The option names status words that are let through besides 90 00. The script meets 6986:
    // 6986 itself and 69xx, with x for any digit, cover it and the script runs to exit; no list,
    // or 6A82, does not, and the tool stops with 1.
    for (const Row &row : std::vector<Row>{{"--strict", 1, true},
                                           {"--strict=6986", 0, false},
                                           {"--strict=69xx,6283", 0, false},
                                           {"--strict=6A82", 1, true}}) {
        SCOPED_TRACE(row.option);
        r = run({"--emulate=t0", row.option, "script", script});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        // The two lines exclude each other: a script that was stopped does not get as far as its
        // exit line, and one that got there was not stopped.
        EXPECT_EQ(r.out.find("stopped    SW 6986 is not 90 00") != std::string::npos, row.stopped) << r.out;
        EXPECT_EQ(r.out.find("exit       the script ends") == std::string::npos, row.stopped) << r.out;
        EXPECT_NE(r.out.find("close      0x0000 RW_OK"), std::string::npos) << "closed all the same" << r.out;
    }
    r = run({"--emulate=t0", "--strict", "apdu", "00 B0 00 00 10"});
    EXPECT_EQ(r.exitCode, 1) << "one APDU the same" << r.out;
    r = run({"--emulate=t0", "--strict=69", "apdu", "00 B0 00 00 10"});
    // A list that cannot be read is wrong use and gives 2, not the 1 of a status word that was not
    // allowed.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("a status word is four hex digits, x for any digit (6283, 61xx), not '69'"), std::string::npos)
        << r.err;
}

// Runs each command with --json and compares the whole order of events, then checks every event of
// a kind by the same rules, whichever command it came from. A new event in the output has to be
// added to the rows.
TEST_F(Rwtool, JsonForEveryCommand)
{
    const std::string script = writeFile("script", "00 A4 04 00 07 A0 00 00 00 01 02 03 00\nreset\n00 84 00 00 08\n");
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> events;   // between open and close, in order
    };
    // The rows show which steps a command brings along: apdu activates the card first, reset in a
    // script is a deactivate and an activate, and info powers the card down again after looking at
    // it.
    const std::vector<Row> rows = {
        {{"sense"}, {"sense"}},
        {{"activate"}, {"activate"}},
        {{"apdu", "00 84 00 00 08"}, {"activate", "apdu"}},
        {{"script", script}, {"activate", "apdu", "deactivate", "activate", "apdu"}},
        {{"deactivate"}, {"deactivate"}},
        {{"eject"}, {"eject"}},
        {{"session"}, {"sense", "activate", "apdu", "apdu", "apdu", "apdu", "apdu", "apdu", "deactivate"}},
        {{"info"}, {"reader", "line", "sense", "activate", "deactivate"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.front());
        std::vector<std::string> args = {"--emulate=t1", "--json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto objects = jsonLines(r.out);
        std::vector<std::string> events;
        for (const auto &o : objects) events.push_back(o["event"]);
        // open and close surround every command, so the rows leave them out.
        std::vector<std::string> expected = {"open"};
        expected.insert(expected.end(), row.events.begin(), row.events.end());
        expected.push_back("close");
        EXPECT_EQ(events, expected) << r.out;
        for (const auto &o : objects) {
            // Events that describe something carry no result of a call, so the check is made where
            // the field exists.
            if (o.contains("result")) {
                EXPECT_EQ(o["result"], 0) << o.dump();
                EXPECT_EQ(o["code"], "0x0000");
                EXPECT_EQ(o["name"], "RW_OK");
                EXPECT_TRUE(o["ms"].is_number()) << o.dump();
            }
        }
        for (const auto &o : eventsOf(objects, "sense")) {
            EXPECT_EQ(o["sense_word"], "0xD200");
            EXPECT_EQ(o["card"], "T=1");
        }
        for (const auto &o : eventsOf(objects, "activate")) {
            EXPECT_EQ(o["atr"], "3BF91300008131FE45454D552D54312D3031D8");
            // The fields come in the order of the ATR, TS, T0 and then TA1, so TA1 has index 2.
            // The size is asserted before the indexing.
            ASSERT_GE(o["atr_fields"].size(), 3u);
            EXPECT_EQ(o["atr_fields"][2]["name"], "TA1");
            EXPECT_EQ(o["atr_fields"][2]["value"], "13");
            EXPECT_EQ(o["historical_text"], "EMU-T1-01");
            EXPECT_EQ(o["tck"], "correct");
            EXPECT_EQ(o["protocol"], 1);
            EXPECT_EQ(o["clock_rate_factor"], 372);
            EXPECT_EQ(o["baud_rate_divisor"], 4);
            EXPECT_EQ(o["ifsc"], 254);
            EXPECT_EQ(o["bwt_ms"], 1757);
        }
        for (const auto &o : eventsOf(objects, "apdu")) {
            EXPECT_TRUE(o["command"].is_string() && o["response"].is_string()) << o.dump();
            const std::string response = o["response"];
            // The response holds data and status word together as hex without blanks, so its last
            // four digits must be the value of "sw".
            EXPECT_EQ(response.substr(response.size() - 4), o["sw"].get<std::string>());
            EXPECT_EQ(o["sw"], "9000");
            EXPECT_EQ(o["sw_meaning"], "normal processing");
        }
        for (const auto &o : eventsOf(objects, "reader")) {
            EXPECT_EQ(o["identification"], "K-273T emulator 1.0");
        }
        if (row.args.front() == "info") {
            const auto sense = eventsOf(objects, "sense");
            ASSERT_EQ(sense.size(), 1u);
            EXPECT_TRUE(sense[0]["round_trip_ms"].is_number()) << "the timed reader command";
        }
        for (const auto &o : eventsOf(objects, "line")) {
            EXPECT_EQ(o["baud"], 9600);
            EXPECT_EQ(o["data_bits"], 8);
            EXPECT_EQ(o["pseudo_terminal"], true);
        }
    }
}


// Waits up to five seconds for the file to hold `wanted` `times` times.
bool waitForText(const std::string &path, const std::string &wanted, size_t times = 1)
{
    for (int i = 0; i < 500; ++i) {
        // At least, not exactly: the program writes on between two looks, and a count that has
        // gone past the wanted one must still end the wait.
        if (count(readFile(path), wanted) >= times) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// The bytes must be separated by blanks. A group is read as one number and cut to its low byte, so
// "3B02" would give the single byte 02. Reading stops at the first text that is not hex.
Bytes bytesOf(const std::string &hex)
{
    Bytes b;
    std::istringstream in(hex);
    for (unsigned v = 0; in >> std::hex >> v;) {
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

TEST_F(Rwtool, AtrCommandShowsTheDecodersBreakdownWithoutAReader)
{
    // The ATRs of the decoder's own table: rwtool shows that breakdown as it
    // is, fields, problems and check byte, and opens no port (port 1 names a
    // device that does not exist).
    setenv("RW_COM1", file("missing").c_str(), 1);
    // Good ATRs and faulty ones side by side. The fourth is the first with its check byte changed
    // from D8 to D9, the sixth is the first without its check byte, and "3B F9 13" breaks off
    // right after TA1.
    const std::vector<std::string> atrs = {
        "3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31 D8",
        "3B 02 14 50",
        "3B 92 96 91 81 31 FE 45 41 42 9D",
        "3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31 D9",
        "3B 80 80 1F C7 D8",
        "3B F9 13 00 00 81 31 FE 45 45 4D 55 2D 54 31 2D 30 31",
        "3F C0 FF 40 0A",
        "3B F9 13",
        "3B 05 41 42",
        "3B 6E 00 00 80 31 80 65 86 C0",
        "3B F0 FF FF FF FF",
        "3B 00 11",
        "3B 8A 80 01 80 31 F8 73 F7 41 E0 82 90 00 75",
    };
    for (const std::string &atr : atrs) {
        SCOPED_TRACE(atr);
        // The decoder linked into the test gives the expected values, so what is tested is that
        // the tool shows them completely and unchanged. Whether the decoding is right is not
        // decided here.
        const decode::AtrBreakdown d = decode::decodeAtr(bytesOf(atr));
        // A faulty ATR is shown, and the status says it is faulty.
        const int status = d.problems.empty() ? 0 : 1;
        ToolRun r = run({"--json", "atr", atr});
        ASSERT_EQ(r.exitCode, status) << r.out << r.err;
        const auto objects = jsonLines(r.out);
        ASSERT_EQ(objects.size(), 1u) << r.out;
        const nlohmann::json &o = objects[0];
        EXPECT_EQ(o["event"], "atr");
        ASSERT_EQ(o["atr_fields"].size(), d.fields.size()) << o.dump();
        for (size_t i = 0; i < d.fields.size(); ++i) {
            char value[4];
            std::snprintf(value, sizeof value, "%02X", d.fields[i].value);
            EXPECT_EQ(o["atr_fields"][i]["name"], d.fields[i].name);
            EXPECT_EQ(o["atr_fields"][i]["value"], value);
            EXPECT_EQ(o["atr_fields"][i]["meaning"], d.fields[i].meaning);
        }
        EXPECT_EQ(o["atr_problems"].get<std::vector<std::string>>(), d.problems);
        EXPECT_EQ(o["tck"], !d.tckPresent ? "absent" : d.tckCorrect ? "correct" : "wrong");
        // One character for each historical byte, printable or not, so the sizes must agree.
        EXPECT_EQ(o["historical_text"].get<std::string>().size(), d.historical.size());
        std::vector<std::string> protocols;
        for (int p : d.protocols) {
            const std::string name = "T=" + std::to_string(p);
            // An ATR can name a protocol more than once: in the first one, TD1 81 and TD2 31 both
            // say T=1. The tool lists each once, in the order of first mention.
            if (std::find(protocols.begin(), protocols.end(), name) == protocols.end()) protocols.push_back(name);
        }
        EXPECT_EQ(o["protocols"].get<std::vector<std::string>>(), protocols);

        for (const decode::HistoricalItem &item : decode::decodeHistorical(d.historical)) {
            EXPECT_TRUE(std::any_of(o["historical_fields"].begin(), o["historical_fields"].end(),
                                    [&](const nlohmann::json &f) { return f["meaning"] == item.meaning; }))
                << item.meaning;
        }

        r = run({"atr", atr});
        ASSERT_EQ(r.exitCode, status) << r.err;
        // An ATR that breaks off before any protocol byte must not be shown as T=0 by default; the
        // tool has to say that it does not know.
        if (d.cutShort && d.protocols.empty()) {
            EXPECT_NE(r.out.find("\n           protocols unknown: the ATR is cut short\n"), std::string::npos) << r.out;
        }
        // In 3B 80 80 1F C7 D8 the second TD byte is 1F. Its low digit 15 marks interface bytes
        // that hold for the whole card and not a protocol, so it may not be listed as one.
        EXPECT_EQ(r.out.find("T=15\n"), std::string::npos) << "T=15 is no protocol: " << r.out;
        for (const decode::HistoricalItem &item : decode::decodeHistorical(d.historical)) {
            EXPECT_NE(r.out.find("\n             " + decode::hex(item.bytes) + "  " + item.meaning + "\n"), std::string::npos)
                << r.out;
        }
        EXPECT_EQ(r.out.rfind("atr        ATR " + atr + "\n", 0), 0u) << r.out;
        for (const decode::AtrField &f : d.fields) {
            char line[96];
            // The name is padded to four characters so that the values stand in one column: "T0"
            // and "TA1" are both followed by their value at the same place.
            std::snprintf(line, sizeof line, "\n           %-4s %02X  ", f.name.c_str(), f.value);
            EXPECT_NE(r.out.find(line + f.meaning + "\n"), std::string::npos) << r.out;
        }
        for (const std::string &p : d.problems) {
            EXPECT_NE(r.out.find("problem: " + p + "\n"), std::string::npos) << r.out;
        }
    }
    // An odd digit, no bytes and a wrong letter are no ATR at all: status 2 and no output. A
    // faulty ATR made of proper bytes is shown and gives 1.
    for (const char *bad : {"3B 0", "", "3B GG"}) {
        const ToolRun r = run({"atr", bad});
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Rwtool, CardNamesFromTheGivenListTheUsersAndTheSystems)
{
    const std::string given = writeFile("list", "3B 02 14 50\n\tName from the given list\n");
    // XDG_CACHE_HOME is this folder, so the tool takes this file as the user's list. The two dots
    // stand for any last byte, so the card matches the first entry as well as the exact one after
    // it.
    writeFile("smartcard_list.txt", "3B 02 14 ..\n\tName from the user's list\n\n"
                                    "3B 02 14 50\n\tName from the given list\n");
    const std::string indent = "           card: ";
    // Returns just the lines with a card's name, in the order shown, so the checks below are about
    // which names appear and which comes first.
    auto names = [&](const std::vector<std::string> &args) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return linesStarting(r.out, {indent});
    };
    // --atr-list stands in for the system's list, after the user's.
    std::vector<std::string> shown = names({"--atr-list", given, "atr", "3B021450"});
    // The list given on the command line speaks first and the user's adds what is not yet there.
    // The user's second entry repeats a name already shown and is dropped.
    EXPECT_EQ(shown, (std::vector<std::string>{indent + "Name from the given list",
                                               indent + "Name from the user's list"}))
        << "a name both lists give shows once";
    // Without it, the system's list may name the card too, after these.
    shown = names({"atr", "3B021450"});
    // A lower bound, since a list installed on the machine may add names. The first two come from
    // the user's file in the order of its entries, so the pattern's name is now ahead of the exact
    // one's.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[0], indent + "Name from the user's list");
    EXPECT_EQ(shown[1], indent + "Name from the given list");

    // An entry's first line names the card; the rest (a version, a web
    // address) shows under -v.
    const std::string entry = writeFile("entry", "3B 02 14 50\n\tThe card's name\n\thttps://example.org/card\n");
    const ToolRun plain = run({"--atr-list", entry, "atr", "3B021450"});
    EXPECT_NE(plain.out.find(indent + "The card's name\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("https://"), std::string::npos) << plain.out;
    const ToolRun verbose = run({"-v", "--atr-list", entry, "atr", "3B021450"});
    EXPECT_NE(verbose.out.find(indent + "The card's name\n                 https://example.org/card\n"),
              std::string::npos)
        << verbose.out;

    // Without XDG_CACHE_HOME, the cache folder in the home folder.
    const char *home = std::getenv("HOME");
    // Copied, because the text that getenv points to may not survive the setenv below.
    const std::string savedHome = home != nullptr ? home : "";
    // As long as this variable is set, the list is looked for there. SetUp() sets it again for the
    // next test.
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", dir.c_str(), 1);
    ASSERT_EQ(::mkdir(file(".cache").c_str(), 0700), 0);
    writeFile(".cache/smartcard_list.txt", "3B 02 14 50\n\tName from the home cache\n");
    shown = names({"atr", "3B 02 14 50"});
    // Put back before the checks on shown: an assertion that fails leaves the test at once, and
    // the tests after it would run with a deleted folder as their home.
    setenv("HOME", savedHome.c_str(), 1);
    ASSERT_GE(shown.size(), 1u);
    EXPECT_EQ(shown[0], indent + "Name from the home cache");
}

// The same script runs with and without -q. What must be missing in the first run is then shown to
// be there in the second, so a line that has merely been reworded cannot pass as left out.
TEST_F(Rwtool, QuietShowsResultsOnly)
{
    const std::string script = "00 A4 04 00 07 A0 00 00 00 01 02 03 00\nreset\n00 84 00 00 08\n";
    const ToolRun quiet = run({"--emulate=t1", "-q", "script", "-"}, script);
    EXPECT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.err, "") << "no notes";
    EXPECT_TRUE(linesStarting(quiet.out, {"open", "close"}).empty()) << quiet.out;
    // The script resets once, so the card is activated twice. The ATR counts as a result and
    // stays, while its breakdown goes.
    EXPECT_EQ(count(quiet.out, "activate   ATR 3B F9"), 2u) << quiet.out;
    EXPECT_EQ(count(quiet.out, "TS   3B"), 0u) << "no breakdown: " << quiet.out;
    EXPECT_EQ(linesStarting(quiet.out, {"< "}).size(), 2u) << quiet.out;
    // The same without -q, to see that it was -q.
    const ToolRun full = run({"--emulate=t1", "script", "-"}, script);
    EXPECT_EQ(count(full.out, "TS   3B"), 2u) << full.out;
    EXPECT_EQ(linesStarting(full.out, {"open", "close"}).size(), 2u) << full.out;
    EXPECT_NE(full.err, "");
}

TEST_F(Rwtool, AnEmptySlotIsNamedWhenTheCardIsNeeded)
{
    emu::Config config;
    config.card = emu::CardType::None;
    emu::PtyEmulator reader(config);
    reader.start();
    // Both commands fail at the same place: apdu has to activate the card first and does not get
    // any further.
    for (const std::vector<std::string> &command : {std::vector<std::string>{"activate"}, {"apdu", "00B00000"}}) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> args{"--device", reader.slavePath()};
        args.insert(args.end(), command.begin(), command.end());
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find("activate   failed: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n           no card in the slot\n"), std::string::npos) << r.out;
    }
    reader.stop();
}

TEST_F(Rwtool, WatchShowsTheCardGoingOutAndInUntilInterrupted)
{
    const std::string link = file("reader");
    // The emulator runs beside the watcher, and both would write to "out" and "err". Its streams
    // go to /dev/null, so the files belong to the watcher alone.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // start() does not write this file itself, and opening it would fail if it were missing.
    writeFile("in", "");
    const pid_t emulator = start(RW_EMULATOR_PATH, {"--link", link, "--card", "t0"}, -1, quiet, "/dev/null");
    ::close(quiet);
    // access follows the link, so this waits up to five seconds for both the link and the device
    // behind it.
    for (int i = 0; i < 500 && ::access(link.c_str(), F_OK) != 0; ++i) usleep(10000);
    ASSERT_EQ(::access(link.c_str(), F_OK), 0) << "the emulator made no link";

    const pid_t watcher = start(RWTOOL_PATH, {"--json", "--device", link, "watch"});
    const std::string slot = "\"event\":\"slot\"";
    // Each signal is sent after the event before it has been seen in the file. Sent together, the
    // card could be out and in again between two looks of the tool, and no change would be
    // noticed.
    EXPECT_TRUE(waitForText(file("out"), slot, 1));
    kill(emulator, SIGUSR1);
    EXPECT_TRUE(waitForText(file("out"), slot, 2));
    kill(emulator, SIGUSR2);
    EXPECT_TRUE(waitForText(file("out"), slot, 3));
    kill(watcher, SIGINT);
    // The watcher ends while the emulator is still there, since its closing of the port needs a
    // reader that answers: the result of close is checked to be 0 below.
    const ToolRun r = finish(watcher);
    kill(emulator, SIGTERM);
    waitpid(emulator, nullptr, 0);

    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("rwtool: stopped by SIGINT"), std::string::npos) << r.err;
    const auto objects = jsonLines(r.out);
    const auto events = eventsOf(objects, "slot");
    ASSERT_EQ(events.size(), 3u) << r.out;
    // The first event is the state found at the start, "present" and not "in", because no card
    // moved. While the slot is empty, the card is given as "none".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"present", "T=0"}, {"out", "none"}, {"in", "T=0"}};
    double last = -1;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["change"], expected[i].first) << events[i].dump();
        EXPECT_EQ(events[i]["card"], expected[i].second) << events[i].dump();
        const std::string time = events[i]["time"];
        EXPECT_EQ(time.size(), 24u) << time;   // 2027-01-02T00:51:02.123Z
        EXPECT_EQ(time.back(), 'Z');
        EXPECT_GT(events[i]["ms"].get<double>(), last);
        last = events[i]["ms"];
    }
    // Ended the normal way: the port was closed.
    const auto closed = eventsOf(objects, "close");
    ASSERT_EQ(closed.size(), 1u) << r.out;
    EXPECT_EQ(closed[0]["result"], 0);
}

TEST_F(Rwtool, ListShowsLinksTheirHoldersAndTheConsole)
{
    SilentLine held;
    SilentLine free;
    // This makes the test process the holder of the one device. Of the other it has the master
    // alone, which must not count as use.
    const int holding = ::open(held.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holding, 0);
    ASSERT_EQ(::symlink(held.path.c_str(), file("held").c_str()), 0);
    ASSERT_EQ(::symlink(free.path.c_str(), file("free").c_str()), 0);
    const ToolRun r = run({"--json", "list", dir});
    // The plain text is taken here as well, because the device has to be still held for both
    // forms.
    ToolRun text = run({"list", dir});
    ::close(holding);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string holder = "PID " + std::to_string(getpid()) + " (" + processName() + ")";
    std::map<std::string, nlohmann::json> byPath;
    for (const auto &o : eventsOf(jsonLines(r.out), "device")) {
        byPath[o["path"]] = o;
    }
    // Checked before the lookups, as operator[] on a map would add an empty entry for a missing
    // path and hide that the device was not listed.
    ASSERT_EQ(byPath.count(file("held")), 1u) << r.out;
    ASSERT_EQ(byPath.count(file("free")), 1u) << r.out;
    EXPECT_EQ(byPath[file("held")]["target"], held.path);
    EXPECT_EQ(byPath[file("held")]["holders"], nlohmann::json::array({holder}));
    EXPECT_EQ(byPath[file("free")]["target"], free.path);
    EXPECT_TRUE(byPath[file("free")]["holders"].empty()) << "the test holds only its master";
    EXPECT_NE(text.out.find(file("held") + " -> " + held.path + "  in use by " + holder + "\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(file("free") + " -> " + free.path + "\n"), std::string::npos) << text.out;

    // Every serial node the kernel sends its console to is marked, not offered.
    std::ifstream active("/sys/class/tty/console/active");
    for (std::string name; active >> name;) {
        const std::string node = "/dev/" + name;
        // The kernel may name consoles that the tool does not list, and those are passed over.
        // Where the file cannot be read, the loop does not run at all.
        if (byPath.count(node) == 1) {
            EXPECT_EQ(byPath[node]["console"], true) << node;
            EXPECT_NE(text.out.find(node + "  the system console, not a reader"), std::string::npos) << text.out;
        }
    }
    for (const char *path : {"held", "free"}) {
        EXPECT_EQ(byPath[file(path)]["console"], false);
    }

    // An idle emulator's link is an emulated reader, not a device in use.
    const pid_t emulator = start(RW_EMULATOR_PATH, {"--link", file("emulated")}, -1, -1, file("emulator.out"));
    // The emulator prints its terminal's path when it is ready. It writes to a file of its own,
    // because the runs of list below overwrite "out" while it is still alive.
    ASSERT_TRUE(waitForText(file("emulator.out"), "/dev/pts/")) << readFile(file("err"));
    text = run({"list", dir});
    const ToolRun json = run({"--json", "list", dir});
    ::kill(emulator, SIGTERM);
    (void)finish(emulator);
    const std::string pid = "PID " + std::to_string(emulator);
    EXPECT_NE(text.out.find("  an emulated reader (" + pid + ", rw-emulator)\n"), std::string::npos) << text.out;
    // The emulator has its terminal open, so a plain search for holders would find it. The tool
    // must recognise it as the reader's side and not report the device as busy.
    EXPECT_EQ(text.out.find("in use by " + pid), std::string::npos) << text.out;
    for (const auto &o : eventsOf(jsonLines(json.out), "device")) {
        if (o["path"] == file("emulated")) {
            EXPECT_EQ(o["served_by"], "rw-emulator") << o.dump();
        }
    }
}

TEST_F(Rwtool, FailedOpenHintsOfferTheDevicesOfListWithTheConsoleMarked)
{
    const ToolRun listed = run({"--json", "list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // Builds the text of the hint from what list reports, in the same order and with the console
    // marked, so the test holds on a machine with any number of serial devices.
    std::string expected;
    for (const auto &o : eventsOf(jsonLines(listed.out), "device")) {
        const std::string path = o["path"];
        expected += (expected.empty() ? "" : ", ") +
                    (o["console"].get<bool>() ? path + " (the system console, not a reader)" : path);
    }
    const ToolRun failed = run({"--json", "--device", file("missing"), "sense"});
    EXPECT_EQ(failed.exitCode, 1);
    const auto open = eventsOf(jsonLines(failed.out), "open");
    ASSERT_EQ(open.size(), 1u) << failed.out;
    const std::string head = "serial devices on this machine: ";
    // A value that no list can equal, so a failed open without either hint fails the test. "No
    // devices found" becomes the empty string, which fits an empty listing.
    std::string offered = "(no list)";
    for (const std::string hint : open[0]["diagnosis"]["hints"]) {
        if (hint.rfind(head, 0) == 0) {
            offered = hint.substr(head.size());
        } else if (hint.rfind("no serial devices found", 0) == 0) {
            offered = "";
        }
    }
    EXPECT_EQ(offered, expected);
}

// The system console is opened only when it is named: the reader's line
// stands for it here, listed among the active consoles with ttyS0. Nothing
// names port 1's device, so its standard one, /dev/ttyS0, is refused without
// being opened (no 200 ms settling of an open device, no trace relay on it).
TEST_F(RwtoolOnDevice, SystemConsoleIsOpenedOnlyWhenNamed)
{
    const std::string dev = reader->slavePath();
    // The console list holds names without their folder, so the first five characters are cut off
    // below: /dev/pts/3 becomes pts/3. The assertion makes sure that it is "/dev/" that is cut.
    ASSERT_EQ(dev.rfind("/dev/", 0), 0u) << dev;
    setenv("RW_TEST_CONSOLE_LIST", writeFile("list", "tty0 ttyS0 " + dev.substr(5) + "\n").c_str(), 1);
    const std::string says = "           /dev/ttyS0 is the system console; name the reader's device with RW_COM1\n";
    // Whether anything opens the real /dev/ttyS0 meanwhile (watching it opens nothing).
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch cannot be set where the machine has no such device or does not allow it. The check
    // at the end is then left out and the rest of the test still counts.
    const bool watched = inotify_add_watch(watch, "/dev/ttyS0", IN_OPEN) >= 0;
    // Once without and once with --trace: the relay of --trace opens the device by itself, so the
    // refusal must hold on that way too.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"sense"}, {"--trace", "apdu", "00 84 00 00 08"}}) {
        SCOPED_TRACE(args.front());
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("open       0xA002 RW_ERR_OPEN"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("           hint: name the reader's device: --device PATH, or RW_COM1=PATH in the "
                             "environment"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ((r.out + r.err).find("tracing the line"), std::string::npos) << r.out << r.err;
    }
    const ToolRun json = run({"--json", "sense"});
    const auto open = eventsOf(jsonLines(json.out), "open");
    ASSERT_EQ(open.size(), 1u) << json.out;
    EXPECT_EQ(open[0]["diagnosis"]["kind"], "console");
    EXPECT_EQ(open[0]["diagnosis"]["reason"], "/dev/ttyS0 is the system console; name the reader's device with RW_COM1");
    EXPECT_LT(open[0]["ms"].get<double>(), 150.0) << "an open device is given 200 ms to settle";
    if (watched) {
        // Room for one event with the longest file name. Too small a buffer would make read fail
        // as well and look like no event.
        char event[sizeof(inotify_event) + 256];
        // The descriptor does not block, so with no event waiting read returns -1 at once. Any
        // positive number means that something opened the device.
        EXPECT_LT(::read(watch, event, sizeof event), 0) << "/dev/ttyS0 was opened";
    }
    ::close(watch);

    // Named, the console is opened like any other device.
    EXPECT_EQ(run({"--device", dev, "sense"}).exitCode, 0);
    // The reader's line is still on the console list, so this and the run before it show that
    // naming the device is enough, by option or by variable.
    setenv("RW_COM1", dev.c_str(), 1);
    EXPECT_EQ(run({"sense"}).exitCode, 0);
    unsetenv("RW_COM1");
    unsetenv("RW_TEST_CONSOLE_LIST");

    // Pacing is the emulated reader's: without it, a usage error that sends nothing.
    const size_t before = reader->trace().size();
    const ToolRun paced = run({"--pace", "--device", dev, "sense"});
    EXPECT_EQ(paced.exitCode, 2);
    EXPECT_EQ(paced.err, "rwtool: --pace needs --emulate: a real line keeps its own pace (try rwtool --help)\n");
    // Compared with the size from before, because the two good runs above have already filled the
    // trace.
    EXPECT_EQ(reader->trace().size(), before);
}

// At a terminal a bad line is refused alone and the session goes on, unlike a script from a file
// or a pipe, which is refused whole. The test waits for each answer before it types again, so an
// answer held back until the end of the input would fail.
TEST_F(Rwtool, TypedScriptIsAnsweredLineByLine)
{
    SilentLine terminal;   // rwtool's standard input: a terminal the test types on
    const int input = ::open(terminal.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    const pid_t tool = start(RWTOOL_PATH, {"--emulate=t1", "script", "-"}, input);
    ::close(input);
    auto type = [&](const std::string &line) {
        // Inside a lambda a failed assertion leaves the lambda and not the test, so the waits that
        // follow would fail next.
        ASSERT_EQ(::write(terminal.master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    // Each answer comes before the next line is typed.
    type("00 A4 04 00 07 A0 00 00 00 01 02 03 00\n");
    EXPECT_TRUE(waitForText(file("out"), "\n< 6F 13 82")) << readFile(file("out"));
    type("00 B0 XY\n");
    EXPECT_TRUE(waitForText(file("err"), "rwtool: line 2: 'X' is not a hex digit")) << readFile(file("err"));
    type("00 B0\n");
    EXPECT_TRUE(waitForText(file("err"), "rwtool: line 3: 2 bytes, and an APDU has 4 to 8192; not sent"))
        << readFile(file("err"));
    type("00 84 00 00 08\n");
    // Twice, because the reply to the SELECT is in the file already and would satisfy a search for
    // one.
    EXPECT_TRUE(waitForText(file("out"), "\n< ", 2)) << readFile(file("out"));
    type("exit\n");
    const ToolRun r = finish(tool);
    // 1 and not 2: part of the script was carried out, and the status still tells that some lines
    // were refused.
    EXPECT_EQ(r.exitCode, 1) << "lines were refused: " << r.err;
    // The refused lines are counted too, so the number agrees with what the user has typed.
    EXPECT_NE(r.out.find("exit       the script ends at line 5\n"), std::string::npos) << r.out;
    EXPECT_EQ(linesStarting(r.out, {"> "}).size(), 2u) << "the refused lines were not sent: " << r.out;
    EXPECT_NE(r.out.find("close      0x0000 RW_OK"), std::string::npos) << r.out;
}

// A line that fills the terminal's line editing is refused (the terminal
// dropped the rest of it); a long APDU goes over lines that end in a
// backslash. A prompt asks for each line.
TEST_F(Rwtool, TypedLinesAtTheTerminalsLimitAreRefusedAndLongOnesGoOnAfterABackslash)
{
    SilentLine terminal;
    const int input = ::open(terminal.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(input, &t), 0);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // nobody reads the echo here
    ASSERT_EQ(tcsetattr(input, TCSANOW, &t), 0);
    const pid_t tool = start(RWTOOL_PATH, {"--emulate=t1", "script", "-"}, input);
    ::close(input);
    auto type = [&](const std::string &line) {
        for (size_t at = 0; at < line.size();) {
            // The terminal may take a part of a long text at a time, so the rest is offered again
            // until all of it is written.
            const ssize_t n = ::write(terminal.master, line.data() + at, line.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    };
    // The prompt shows that the tool is reading, so that the long line meets a reader on the other
    // end.
    EXPECT_TRUE(waitForText(file("err"), "rwtool> ")) << readFile(file("err"));
    // UPDATE BINARY of 1500 bytes (extended Lc 05DC): 1507 bytes, 4521 characters on one line.
    std::string apdu = "00 D6 00 00 00 05 DC";
    for (int i = 0; i < 1500; ++i) {
        apdu += " 5A";
    }
    type(apdu + "\n");
    // Of the 4520 characters before the newline the terminal hands on 4095. A cut APDU could still
    // look like a proper shorter one, so the tool refuses every line of that length.
    EXPECT_TRUE(waitForText(file("err"), "rwtool: line 1: 4095 characters, the terminal's limit for a line; the rest "
                                         "may be cut off, so it is not sent"))
        << readFile(file("err"));
    // The same in lines of 100 bytes, each but the last ending in a backslash.
    std::string continued;
    // 300 characters are 100 bytes with the blank after each, so no cut falls inside a byte. 1507
    // bytes make 15 full lines and a last one of 7 bytes, which is the one without a backslash.
    for (size_t at = 0; at < apdu.size(); at += 300) {
        continued += apdu.substr(at, 300) + (at + 300 < apdu.size() ? " \\\n" : "\n");
    }
    type(continued);
    EXPECT_TRUE(waitForText(file("out"), "\n< ")) << readFile(file("out"));
    EXPECT_TRUE(waitForText(file("err"), "rwtool...> ")) << "a prompt for the lines that go on";
    type("exit\n");
    const ToolRun r = finish(tool);
    EXPECT_EQ(r.exitCode, 1) << "a line was refused: " << r.err;
    const auto sent = linesStarting(r.out, {"> "});
    // One command in the output: the first attempt was refused and leaves no line here, and the
    // sixteen typed lines became a single APDU.
    ASSERT_EQ(sent.size(), 1u) << r.out;
    EXPECT_EQ(sent[0].rfind("> " + apdu, 0), 0u) << "all 1507 bytes: " << sent[0].substr(0, 200);
    // 2 is the length of "> ", so the search starts right behind the APDU. A byte sent twice at a
    // joint would push one more 5A past that place.
    EXPECT_EQ(sent[0].find(" 5A", 2 + apdu.size()), std::string::npos) << "and no more";
}

TEST_F(RwtoolOnDevice, TraceGivesTheDeviceBackAsFound)
{
    // A line in the terminal's usual cooked mode, as a console would be.
    const int device = ::open(reader->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(device, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL;
    cooked.c_oflag |= OPOST;
    cfsetispeed(&cooked, B38400);
    cfsetospeed(&cooked, B38400);
    ASSERT_EQ(tcsetattr(device, TCSANOW, &cooked), 0);
    // Taken from the device and not from the structure above, because a terminal need not keep
    // each setting as it was asked for. The device stays open here, so the settings can be read
    // again after the tool has gone.
    const std::string before = settingsOf(device);
    // With --trace rwtool's own relay holds the device and sets it up; it
    // gives it back. (Without --trace the library holds it, and gives it back
    // at its closing.)
    const ToolRun r = run({"--trace", "--device", reader->slavePath(), "sense"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(settingsOf(device), before);
    ::close(device);
}

// The reader is silent, so the signal arrives in the middle of a wait inside the library. The tool
// has to end soon, with the status of that signal, and leave the line as it was.
TEST_F(Rwtool, TimedSignalsEndPromptlyWhileTheReaderIsWaitedFor)
{
    struct Row {
        int signal;
        const char *name;
        int status;
        std::vector<std::string> options;
    };
    // The status is 128 plus the signal's number: 2 gives 130, 15 gives 143 and 1 gives 129. One
    // row uses --trace, where the tool's own relay holds the device.
    const std::vector<Row> rows = {
        {SIGINT, "SIGINT", 130, {}}, {SIGTERM, "SIGTERM", 143, {}}, {SIGHUP, "SIGHUP", 129, {"--trace"}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SilentLine line;   // a reader that never answers: the opening waits in the library
        const int device = ::open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(device, 0);
        const std::string before = settingsOf(device);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"--device", line.path, "sense"});
        writeFile("in", "");
        const pid_t tool = start(RWTOOL_PATH, args);
        usleep(600 * 1000);   // the library has set the line up and waits for the reader
        // Also shows that the pause was long enough. If the line were still untouched, finding it
        // unchanged at the end would prove nothing.
        EXPECT_NE(settingsOf(device), before) << "the line is raw while the library opens it";
        const auto sent = std::chrono::steady_clock::now();
        kill(tool, row.signal);
        const ToolRun r = finish(tool);
        const auto took = std::chrono::steady_clock::now() - sent;
        // Left alone, the opening goes on for more than five seconds, as the progress test shows,
        // so an end within one second cannot be the wait running out.
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(r.exitCode, row.status) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("rwtool: stopped by ") + row.name), std::string::npos) << r.err;
        EXPECT_EQ(settingsOf(device), before) << "the device is given back as it was";
        ::close(device);
    }
}

}  // namespace
}  // namespace e2e
