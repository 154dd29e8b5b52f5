// SPDX-License-Identifier: BSD-3-Clause
// The POSIX backend over real pseudo-terminals: device resolution, exclusive
// use, the line settings the device ends up holding, and read/write timing.
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// The line used where a test needs settings the backend accepts. Its 9600 bit/s is also the speed
// the refusal test expects to find kept.
constexpr PlatformLineSettings LINE_9600_8E1{9600, 8, PLAT_EVENPARITY, PLAT_ONESTOPBIT};

// An empty regular file: something the backend can open although it is no terminal. The object
// owns the name and removes it on destruction, so copying is deleted; two owners would unlink the
// same path.
class TempFile {
public:
    TempFile() : path_((std::filesystem::temp_directory_path() / "rw_posix_XXXXXX").string())
    {
        // mkstemp() writes the final name over the six X in place, so it needs the string's own
        // buffer, and path_ holds the real name afterwards.
        const int fd = mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        // The tests need the name, not this descriptor; the file stays in place until the
        // destructor unlinks it.
        close(fd);
    }
    ~TempFile() { unlink(path_.data()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.data(); }

private:
    std::string path_;
};

// Clears both sources a port's device can come from, so that neither a variable inherited from the
// shell nor a binding left by an earlier test decides what a name opens.
void forgetDevices()
{
    for (int port = 1; port <= 4; ++port) {
        const std::string variable = "RW_COM" + std::to_string(port);
        unsetenv(variable.c_str());
        PLAT_BindDevice(port, nullptr);
    }
}

// Tells whether an open handle and a path lead to one device, by device number and inode rather
// than by name. The cast works because a handle on this backend is the file descriptor itself. A
// failing stat counts as different.
bool sameDevice(PlatformHandle handle, const char *path)
{
    struct stat opened {};
    struct stat named {};
    return fstat(static_cast<int>(handle), &opened) == 0 && stat(path, &named) == 0 &&
           opened.st_rdev == named.st_rdev && opened.st_ino == named.st_ino;
}

// Keeps tests independent: no port has a device when a test begins, and handles opened through
// openName() are closed afterwards even if a failed ASSERT left the test early.
class PosixSerial : public ::testing::Test {
protected:
    void SetUp() override { forgetDevices(); }
    void TearDown() override
    {
        // Runs before the members are destroyed, so the slave side is closed while the master is
        // still open, unless the test closed the master itself.
        for (PlatformHandle handle : handles_) {
            PLAT_SerialClose(handle);
        }
        forgetDevices();
    }

    // Opens by port name and notes a successful handle for TearDown(). A failed open is returned
    // as PLAT_INVALID_HANDLE and not noted, so tests can expect failures through it too.
    PlatformHandle openName(const char *name)
    {
        const PlatformHandle handle = PLAT_SerialOpen(name);
        if (handle != PLAT_INVALID_HANDLE) {
            handles_.push_back(handle);
        }
        return handle;
    }

    void closeHandle(PlatformHandle handle)
    {
        EXPECT_TRUE(PLAT_SerialClose(handle));
        // Without this TearDown() would close the handle a second time, and by then its number
        // could belong to another descriptor.
        std::erase(handles_, handle);
    }

    // The pty slave as COM1, in raw mode with the given time-outs.
    PlatformHandle openLine(const PlatformTimeouts &timeouts)
    {
        // These are EXPECTs because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one. After a failure the caller carries on with the
        // handle it gets.
        EXPECT_TRUE(PLAT_BindDevice(1, pty_.slave()));
        const PlatformHandle handle = openName("COM1");
        EXPECT_NE(handle, PLAT_INVALID_HANDLE);
        EXPECT_TRUE(PLAT_SerialConfigure(handle, &LINE_9600_8E1, &timeouts));
        return handle;
    }

    Pty pty_;
    // Handles still owed a close; openName() adds to it and closeHandle() takes away.
    std::vector<PlatformHandle> handles_;
};

// With a write budget, so that a line that stalls output fails a test rather
// than hanging it.
PlatformTimeouts readTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant)
{
    // The last two fields are the write multiplier and constant: writing 256 bytes may take 0 *
    // 256 + 1000 = 1000 ms.
    return PlatformTimeouts{interval, multiplier, constant, 0, 1000};
}

// Does one read of up to `length` bytes and returns just what arrived. The backend's verdict goes
// to `ok`, apart from the data, because a timed-out read succeeds with fewer bytes.
std::vector<uint8_t> readLine(PlatformHandle handle, uint32_t length, bool *ok)
{
    std::vector<uint8_t> bytes(length);
    uint32_t received = 0;
    *ok = PLAT_SerialRead(handle, bytes.data(), length, &received);
    // Checked before the resize, which would otherwise hide a count that is too large by padding
    // the vector with zeros.
    EXPECT_LE(received, length);
    bytes.resize(received);
    return bytes;
}

TEST_F(PosixSerial, NameResolvesToBindingThenEnvironment)
{
    // A second pair, so that variable and binding name different devices and sameDevice() can tell
    // which of them was used.
    Pty other;
    ASSERT_EQ(setenv("RW_COM2", pty_.slave(), 1), 0);
    PlatformHandle handle = openName("COM2");
    ASSERT_NE(handle, PLAT_INVALID_HANDLE);
    EXPECT_TRUE(sameDevice(handle, pty_.slave()));
    closeHandle(handle);

    // RW_COM2 still names the first pair here, so opening the other one shows that the binding
    // wins.
    ASSERT_TRUE(PLAT_BindDevice(2, other.slave()));
    handle = openName("COM2");
    ASSERT_NE(handle, PLAT_INVALID_HANDLE);
    EXPECT_TRUE(sameDevice(handle, other.slave()));
    closeHandle(handle);

    // Removing the binding, either way, brings the environment back.
    for (const char *removal : {static_cast<const char *>(nullptr), ""}) {
        // Bound anew in both rounds, so that the null pointer and the empty string each have a
        // binding to remove.
        ASSERT_TRUE(PLAT_BindDevice(2, other.slave()));
        ASSERT_TRUE(PLAT_BindDevice(2, removal));
        handle = openName("COM2");
        ASSERT_NE(handle, PLAT_INVALID_HANDLE);
        EXPECT_TRUE(sameDevice(handle, pty_.slave()));
        closeHandle(handle);
    }

    // A missing device fails, from either source.
    ASSERT_EQ(setenv("RW_COM2", "/nonexistent/tty", 1), 0);
    EXPECT_EQ(openName("COM2"), PLAT_INVALID_HANDLE);
    ASSERT_TRUE(PLAT_BindDevice(3, "/nonexistent/tty"));
    // The variable names a working device behind a broken binding. The open must still fail: a
    // binding that cannot be opened does not fall through to the environment.
    ASSERT_EQ(setenv("RW_COM3", pty_.slave(), 1), 0);
    EXPECT_EQ(openName("COM3"), PLAT_INVALID_HANDLE);
}

// Runs in a child with a mount namespace of its own, where /dev holds only
// ttyS0, a pseudo-terminal slave: the default device of port 1 is then one
// the test can see. Exit status 0 passes, 77 cannot run here, others fail.
int defaultDeviceChild()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return 77;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 77;
    }
    // Opened inside the namespace, so that it can be bound there.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0 || mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
        return 77;
    }
    const int target = open("/dev/ttyS0", O_CREAT | O_WRONLY, 0600);
    const std::string source = "/proc/self/fd/" + std::to_string(slave);
    if (target < 0 || close(target) != 0 || mount(source.c_str(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0) {
        return 77;
    }
    struct stat expected {};
    fstat(slave, &expected);
    // This machine's console may be ttyS0, which here is the test's pty.
    setenv("RW_TEST_CONSOLE_LIST", "/nonexistent/console-list", 1);
    unsetenv("RW_COM1");
    const PlatformHandle fallback = PLAT_SerialOpen("COM1");
    struct stat opened {};
    if (fallback == PLAT_INVALID_HANDLE || fstat(static_cast<int>(fallback), &opened) != 0 ||
        opened.st_rdev != expected.st_rdev) {
        return 1;  // without the variable the default device is used
    }
    PLAT_SerialClose(fallback);
    setenv("RW_COM1", "", 1);
    if (PLAT_SerialOpen("COM1") != PLAT_INVALID_HANDLE) {
        return 2;  // set but empty, the variable named the default device after all
    }
    return 0;
}

TEST_F(PosixSerial, EmptyVariableNamesNoDeviceAndOnlyAMissingOneFallsBack)
{
    // The mounts and environment changes are made in a child process, so they end with it and
    // leave the other tests alone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit() leaves without running destructors or exit handlers, so the child does not go on
        // as a second copy of the test program.
        _exit(defaultDeviceChild());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to interpret and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the default was not used; 2: the empty variable opened it";
}

// The system console is opened only when it is named. Runs in a child with
// a mount namespace of its own, where /dev holds ttyS0 and console-alias, one
// pseudo-terminal slave under two names, and the list of active consoles is a
// file of the test's. Exit status 0 passes, 77 cannot run here, n > 0 is the
// row n of the table that failed.
int consoleChild(const std::string &lists)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return 77;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 77;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0 || mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
        return 77;
    }
    const std::string source = "/proc/self/fd/" + std::to_string(slave);
    for (const char *node : {"/dev/ttyS0", "/dev/console-alias"}) {
        const int target = open(node, O_CREAT | O_WRONLY, 0600);
        if (target < 0 || close(target) != 0 || mount(source.c_str(), node, nullptr, MS_BIND, nullptr) != 0) {
            return 77;
        }
    }
    struct Row {
        const char *named;  // RW_COM1, nullptr unset
        const char *bound;  // the binding of port 1, nullptr none
        std::string list;   // the file of active consoles
        bool refused;
    };
    const Row rows[] = {
        {"/dev/ttyS0", nullptr, lists + "/console", false},          // named by RW_COM1: opened
        {nullptr, "/dev/ttyS0", lists + "/console", false},          // named by a binding: opened
        {nullptr, nullptr, lists + "/console", true},                // the standard device is the console
        {nullptr, nullptr, lists + "/alias", true},                  // the same device under another name
        {nullptr, nullptr, lists + "/other", false},                 // another console: the normal path
        {nullptr, nullptr, lists + "/empty", false},                 // no console listed
        {nullptr, nullptr, lists + "/missing", false},               // no list
        {nullptr, nullptr, lists, false},                            // a list that cannot be read (a folder)
    };
    int n = 0;
    for (const Row &row : rows) {
        ++n;
        setenv("RW_TEST_CONSOLE_LIST", row.list.c_str(), 1);
        if (row.named != nullptr) {
            setenv("RW_COM1", row.named, 1);
        } else {
            unsetenv("RW_COM1");
        }
        PLAT_BindDevice(1, row.bound);
        const PlatformRefusal refusal = PLAT_DeviceRefusal(1);
        const PlatformHandle handle = PLAT_SerialOpen("COM1");
        const bool opened = handle != PLAT_INVALID_HANDLE;
        if (opened) {
            PLAT_SerialClose(handle);
        }
        const bool said = row.refused ? refusal.reason == PLAT_REFUSAL_CONSOLE &&
                                            std::string(refusal.device.data()) == "/dev/ttyS0"
                                      : refusal.reason == PLAT_REFUSAL_NONE && refusal.device[0] == '\0';
        if (opened == row.refused || !said) {
            return n;
        }
    }
    return 0;
}

TEST_F(PosixSerial, SystemConsoleIsOpenedOnlyWhenNamed)
{
    const std::filesystem::path lists =
        std::filesystem::temp_directory_path() / ("rw_consoles_" + std::to_string(getpid()));
    std::filesystem::create_directories(lists);
    const auto write = [&](const char *name, const char *text) {
        FILE *f = std::fopen((lists / name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    write("console", "tty0 ttyS0\n");
    write("alias", "console-alias\n");
    write("other", "tty0 ttyS1\n");
    write("empty", "");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(consoleChild(lists.string()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::filesystem::remove_all(lists);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "row " << WEXITSTATUS(status) << " of the table failed";
}

// Where no namespace can be made: the refusal is found without opening
// anything (this test opens nothing either).
TEST_F(PosixSerial, StandardDeviceListedAsConsoleIsFoundRefusedUnopened)
{
    const TempFile list;
    FILE *f = std::fopen(list.path(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("tty0 ttyS2\n", f);
    std::fclose(f);
    ASSERT_EQ(setenv("RW_TEST_CONSOLE_LIST", list.path(), 1), 0);
    const PlatformRefusal refusal = PLAT_DeviceRefusal(3);
    EXPECT_EQ(refusal.reason, PLAT_REFUSAL_CONSOLE);
    EXPECT_STREQ(refusal.device.data(), "/dev/ttyS2");
    EXPECT_EQ(PLAT_DeviceRefusal(0).reason, PLAT_REFUSAL_NONE);
    EXPECT_EQ(PLAT_DeviceRefusal(5).reason, PLAT_REFUSAL_NONE);
    unsetenv("RW_TEST_CONSOLE_LIST");
}

TEST_F(PosixSerial, OnlyComOneToFourAreDevices)
{
    // All four ports get a device that opens, so a refusal below is due to the name and not to a
    // missing device.
    const TempFile file;
    for (int port = 1; port <= 4; ++port) {
        ASSERT_TRUE(PLAT_BindDevice(port, file.path()));
    }
    // Near misses: no digit, a digit on either side of the range, extra characters before or
    // after, and lower case. A match on the beginning alone would let "COM12" and "COM1 " through
    // as COM1.
    for (const char *name : {static_cast<const char *>(nullptr), "", "COM", "COM0", "COM5",
                             "COM12", "COM1 ", "com1", "LPT1", "XCOM1"}) {
        EXPECT_EQ(openName(name), PLAT_INVALID_HANDLE) << (name ? name : "(null)");
    }
    // Both ends of the range open. They share one file, so the first must be closed before the
    // second is tried.
    for (const char *name : {"COM1", "COM4"}) {
        const PlatformHandle handle = openName(name);
        EXPECT_NE(handle, PLAT_INVALID_HANDLE) << name;
        closeHandle(handle);
    }
    EXPECT_FALSE(PLAT_BindDevice(0, file.path()));
    EXPECT_FALSE(PLAT_BindDevice(5, file.path()));
}

TEST_F(PosixSerial, PathTooLongToBindIsRefusedWhole)
{
    ASSERT_TRUE(PLAT_BindDevice(3, pty_.slave()));
    // PATH_MAX counts the terminating null. Where it is 4096, 4095 characters still fit and 4096
    // do not.
    const std::string longest(PATH_MAX - 1, 'a');
    const std::string tooLong(PATH_MAX, 'a');
    // The refusal must leave the port's earlier binding untouched, which the open below confirms
    // by reaching the pty.
    EXPECT_FALSE(PLAT_BindDevice(3, tooLong.c_str()));
    const PlatformHandle handle = openName("COM3");
    ASSERT_NE(handle, PLAT_INVALID_HANDLE);
    EXPECT_TRUE(sameDevice(handle, pty_.slave()));
    closeHandle(handle);
    // The longest path that fits is kept whole (and names nothing here).
    EXPECT_TRUE(PLAT_BindDevice(3, longest.c_str()));
    EXPECT_EQ(openName("COM3"), PLAT_INVALID_HANDLE);
}

TEST_F(PosixSerial, DeviceIsUsedByOneOpenAtATime)
{
    // Two ports name one device, so the test shows that exclusive use goes by the device and not
    // by the port name.
    ASSERT_TRUE(PLAT_BindDevice(1, pty_.slave()));
    ASSERT_TRUE(PLAT_BindDevice(2, pty_.slave()));
    const PlatformHandle first = openName("COM1");
    ASSERT_NE(first, PLAT_INVALID_HANDLE);
    EXPECT_EQ(openName("COM2"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(openName("COM1"), PLAT_INVALID_HANDLE);
    closeHandle(first);
    EXPECT_NE(openName("COM2"), PLAT_INVALID_HANDLE);
}

TEST_F(PosixSerial, RegularFileOpensButHasNoLineSettings)
{
    const TempFile file;
    ASSERT_TRUE(PLAT_BindDevice(1, file.path()));
    const PlatformHandle handle = openName("COM1");
    ASSERT_NE(handle, PLAT_INVALID_HANDLE);
    const PlatformTimeouts timeouts{};
    // Opening does not ask whether the file is a terminal; that comes out when the settings are
    // applied.
    EXPECT_FALSE(PLAT_SerialConfigure(handle, &LINE_9600_8E1, &timeouts));
    closeHandle(handle);
}

// What is no terminal gets the same answer whether or not another process
// holds a lock on it: it is checked before anything is locked, and only a
// terminal is locked.
TEST_F(PosixSerial, NoTerminalIsAnsweredTheSameUnderAnotherLock)
{
    const TempFile file;
    for (const char *path : {file.path(), "/dev/null"}) {
        for (const bool locked : {false, true}) {
            SCOPED_TRACE(std::string(path) + (locked ? ", locked by another descriptor" : ", unlocked"));
            const int other = ::open(path, O_RDONLY | O_CLOEXEC);
            ASSERT_GE(other, 0);
            if (locked) {
                ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
            }
            ASSERT_TRUE(PLAT_BindDevice(1, path));
            const PlatformHandle handle = openName("COM1");
            ASSERT_NE(handle, PLAT_INVALID_HANDLE);
            const PlatformTimeouts timeouts{};
            EXPECT_FALSE(PLAT_SerialConfigure(handle, &LINE_9600_8E1, &timeouts));
            closeHandle(handle);
            // Closing left the other's lock alone.
            if (locked) {
                const int probe = ::open(path, O_RDONLY | O_CLOEXEC);
                EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
                ::close(probe);
            }
            ::close(other);
        }
    }
    // A terminal under another's lock is refused.
    const int other = ::open(pty_.slave(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(PLAT_BindDevice(1, pty_.slave()));
    EXPECT_EQ(openName("COM1"), PLAT_INVALID_HANDLE);
    ::close(other);
    EXPECT_NE(openName("COM1"), PLAT_INVALID_HANDLE);
}

TEST_F(PosixSerial, ClosedHandleIsRefused)
{
    // The handle is opened and configured first, so the refusals below come from the close and not
    // from a step left out. Nothing here opens another descriptor in between that could take over
    // the number.
    const PlatformHandle handle = openLine(readTimeouts(0, 0, 100));
    closeHandle(handle);
    const PlatformTimeouts timeouts{};
    uint8_t byte = 0;
    uint32_t count = 0;
    EXPECT_FALSE(PLAT_SerialConfigure(handle, &LINE_9600_8E1, &timeouts));
    EXPECT_FALSE(PLAT_SerialClearErrors(handle));
    EXPECT_FALSE(PLAT_SerialEscape(handle, PLAT_SETDTR));
    EXPECT_FALSE(PLAT_SerialPurge(handle));
    EXPECT_FALSE(PLAT_SerialWrite(handle, &byte, 1, &count));
    EXPECT_FALSE(PLAT_SerialRead(handle, &byte, 1, &count));
    EXPECT_FALSE(PLAT_SerialClose(handle));
    EXPECT_FALSE(PLAT_SerialClearErrors(PLAT_INVALID_HANDLE));
}

// The settings asked for, with the speed and stop bits the device should report afterwards.
struct LineCase {
    PlatformLineSettings asked;
    speed_t speed;
    bool twoStopBits;
};

TEST_F(PosixSerial, ConfigureLeavesTheDeviceRawWithTheAskedLine)
{
    ASSERT_TRUE(PLAT_BindDevice(1, pty_.slave()));
    const PlatformHandle handle = openName("COM1");
    ASSERT_NE(handle, PLAT_INVALID_HANDLE);
    // The handle is the descriptor, so the test can set and read the terminal state directly.
    const int fd = static_cast<int>(handle);

    // A terminal as Linux hands it out, plus two settings that must survive.
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    // Switches on input, output and local processing that would alter or swallow bytes, so that
    // the checks below see it being cleared and not merely absent.
    before.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP;
    before.c_oflag |= OPOST;
    before.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    before.c_cflag |= HUPCL;
    before.c_cc[VINTR] = 0x07;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);

    // A pseudo-terminal cannot hold parity: the device runs without it.
    const LineCase cases[] = {
        {{9600, 8, PLAT_EVENPARITY, PLAT_ONESTOPBIT}, B9600, false},
        {{19200, 8, PLAT_ODDPARITY, PLAT_TWOSTOPBITS}, B19200, true},
        {{115200, 8, PLAT_NOPARITY, PLAT_ONESTOPBIT}, B115200, false},
    };
    // The order matters for the stop bits: the second case sets two, and the third must clear them
    // again.
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.asked.baudRate);
        // Applied before every transfer: the same line again must also be taken.
        const PlatformTimeouts timeouts{};
        ASSERT_TRUE(PLAT_SerialConfigure(handle, &c.asked, &timeouts));
        ASSERT_TRUE(PLAT_SerialConfigure(handle, &c.asked, &timeouts));
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        // With both at zero a read() returns at once with whatever is there, so the terminal
        // driver adds no timing of its own to the backend's time-outs.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(t.c_cflag & HUPCL, static_cast<tcflag_t>(HUPCL));
        EXPECT_EQ(t.c_cc[VINTR], 0x07);
    }
}

TEST_F(PosixSerial, ConfigureRefusesALineItCannotName)
{
    const PlatformHandle handle = openLine(readTimeouts(0, 0, 100));
    // Each row spoils one field of an otherwise accepted line: two speeds, two byte sizes, a
    // parity and a stop bit value. A speed of 0 matters because termios takes B0 as a request to
    // hang up.
    const PlatformLineSettings refused[] = {
        {12345, 8, PLAT_EVENPARITY, PLAT_ONESTOPBIT},
        {0, 8, PLAT_EVENPARITY, PLAT_ONESTOPBIT},
        {9600, 9, PLAT_EVENPARITY, PLAT_ONESTOPBIT},
        {9600, 4, PLAT_EVENPARITY, PLAT_ONESTOPBIT},
        {9600, 8, 3, PLAT_ONESTOPBIT},
        {9600, 8, PLAT_EVENPARITY, 1},
    };
    for (const PlatformLineSettings &settings : refused) {
        const PlatformTimeouts timeouts{};
        EXPECT_FALSE(PLAT_SerialConfigure(handle, &settings, &timeouts))
            << settings.baudRate << " " << int{settings.byteSize} << " " << int{settings.parity}
            << " " << int{settings.stopBits};
    }
    // The line stays as it was.
    termios kept{};
    ASSERT_EQ(tcgetattr(static_cast<int>(handle), &kept), 0);
    EXPECT_EQ(cfgetospeed(&kept), static_cast<speed_t>(B9600));
}

TEST_F(PosixSerial, EveryByteValuePassesBothWays)
{
    const PlatformHandle handle = openLine(readTimeouts(100, 0, 2000));
    std::vector<uint8_t> all(256);
    // The values 0 to 255 include XON, XOFF, CR and the interrupt character, which a terminal not
    // in raw mode would act on.
    std::iota(all.begin(), all.end(), uint8_t{0});

    pty_.send(all);
    bool ok = false;
    const auto start = Clock::now();
    EXPECT_EQ(readLine(handle, 256, &ok), all);
    EXPECT_TRUE(ok);
    // Less than the 100 ms interval, so it was the full count that ended the read and not a
    // time-out.
    EXPECT_LT(elapsedMs(start), 100) << "a complete read returns at once";

    uint32_t written = 0;
    ASSERT_TRUE(PLAT_SerialWrite(handle, all.data(), 256, &written));
    EXPECT_EQ(written, 256u);
    // Asks for one byte more than was written, so that a byte added on the way, such as a CR
    // before a LF, would show. The call therefore waits out its 300 ms.
    EXPECT_EQ(pty_.receive(257, 300), all);
}

struct TotalCase {
    uint32_t multiplier;
    uint32_t constant;
    uint32_t length;
    size_t waiting;  // bytes already there when the read starts
};

TEST_F(PosixSerial, TotalTimeOutEndsTheReadFromItsStart)
{
    const TotalCase cases[] = {
        {0, 300, 10, 0},
        {10, 100, 20, 0},
        {0, 300, 10, 3},
    };
    for (const TotalCase &c : cases) {
        // The limit is multiplier * length + constant, and the cases all come to 300 ms: 0 * 10 +
        // 300, 10 * 20 + 100, and 0 * 10 + 300 again. One pair of bounds serves them.
        SCOPED_TRACE(c.multiplier * c.length + c.constant);
        // An interval of 0 means no interval time-out, so the three waiting bytes of the last case
        // do not end the read early.
        const PlatformHandle handle = openLine(readTimeouts(0, c.multiplier, c.constant));
        pty_.send(std::vector<uint8_t>(c.waiting, 0x5A));
        bool ok = false;
        const auto start = Clock::now();
        const std::vector<uint8_t> got = readLine(handle, c.length, &ok);
        const int64_t ms = elapsedMs(start);
        EXPECT_TRUE(ok) << "a time-out is no failure";
        EXPECT_EQ(got.size(), c.waiting);
        EXPECT_GE(ms, 295);
        EXPECT_LE(ms, 400);
        // The next round opens the same device, which is refused while this handle holds it.
        closeHandle(handle);
    }
}

TEST_F(PosixSerial, IntervalTimeOutStartsWithTheFirstByte)
{
    const PlatformHandle handle = openLine(readTimeouts(50, 0, 1000));
    // The bytes come after 200 ms, four times the interval. A read that counted the interval from
    // its own start would end empty at 50 ms.
    std::thread sender = pty_.sendLater({{200, {1, 2, 3}}});
    bool ok = false;
    const auto start = Clock::now();
    const std::vector<uint8_t> got = readLine(handle, 3, &ok);
    // Joined before any return: destroying a std::thread that is still joinable ends the program.
    // That is why EXPECT is used while the sender runs.
    sender.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_GE(elapsedMs(start), 190);
}

TEST_F(PosixSerial, BytesWithShortGapsAllArrive)
{
    const PlatformHandle handle = openLine(readTimeouts(100, 0, 2000));
    // Four gaps of 50 ms add up to 200 ms, twice the interval, so the read gets the five bytes
    // only if the interval starts again with each arrival.
    std::thread sender =
        pty_.sendLater({{0, {1}}, {50, {2}}, {50, {3}}, {50, {4}}, {50, {5}}});
    bool ok = false;
    const auto start = Clock::now();
    const std::vector<uint8_t> got = readLine(handle, 5, &ok);
    sender.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_LT(elapsedMs(start), 400);
}

TEST_F(PosixSerial, PauseLongerThanTheIntervalEndsTheRead)
{
    const PlatformHandle handle = openLine(readTimeouts(100, 0, 2000));
    std::thread sender = pty_.sendLater({{0, {1, 2}}, {250, {3, 4, 5}}});
    bool ok = false;
    const auto start = Clock::now();
    const std::vector<uint8_t> got = readLine(handle, 5, &ok);
    // Taken before the join, which waits for the second chunk and would add its delay to the
    // measurement.
    const int64_t ms = elapsedMs(start);
    sender.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2}));
    EXPECT_GE(ms, 95);
    // Ends before the second chunk leaves at 250 ms, so the interval ended the read and not the
    // later bytes.
    EXPECT_LT(ms, 240);
}

TEST_F(PosixSerial, MaximumIntervalWithoutTotalReturnsWhatIsThere)
{
    // The largest interval with both total values at 0 asks for a read that does not wait. Finding
    // nothing is then a success with no bytes.
    const PlatformHandle handle = openLine(readTimeouts(0xFFFFFFFFu, 0, 0));
    bool ok = false;
    auto start = Clock::now();
    EXPECT_TRUE(readLine(handle, 10, &ok).empty());
    EXPECT_TRUE(ok);
    pty_.send({7, 8, 9});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Clock::now();
    EXPECT_EQ(readLine(handle, 10, &ok), (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_TRUE(ok);
    EXPECT_LT(elapsedMs(start), 50);
}

// A read takes in more than it was asked for when more is there; the reads
// behind it must still see every byte once, in the order the bytes came.
TEST_F(PosixSerial, ShortReadsTakeEveryByteOnceInOrder)
{
    const PlatformHandle handle = openLine(readTimeouts(50, 0, 1000));
    std::vector<uint8_t> all(1000);
    for (size_t i = 0; i < all.size(); ++i) {
        // Multiples of 7 alone would repeat every 256 bytes and hide a loss of exactly that many.
        // The second term shifts each block: index 0 gives 0, index 256 gives 1792 + 1, which is 1
        // as a byte.
        all[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    pty_.send(all);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<uint8_t> got;
    bool ok = false;
    // The lengths add up to 1000, so the last read takes exactly what is left. Small reads around
    // the large one make leftovers pass between calls.
    for (uint32_t length : {1u, 3u, 600u, 2u, 394u}) {
        const std::vector<uint8_t> part = readLine(handle, length, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(part.size(), length);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, all);

    // The last bytes taken in are no head start for a read that wants more:
    // it gets them and ends one interval later.
    pty_.send({1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readLine(handle, 1, &ok), (std::vector<uint8_t>{1}));
    const auto start = Clock::now();
    EXPECT_EQ(readLine(handle, 10, &ok), (std::vector<uint8_t>{2, 3}));
    EXPECT_TRUE(ok);
    const int64_t ms = elapsedMs(start);
    EXPECT_GE(ms, 45);
    // Well below the 1000 ms total, so the interval was what ended the read.
    EXPECT_LT(ms, 500);
}

TEST_F(PosixSerial, PurgeDiscardsWaitingInput)
{
    const PlatformHandle handle = openLine(readTimeouts(0, 0, 100));
    pty_.send({1, 2, 3, 4});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool ok = false;
    // What the first read took in beyond its byte goes as well.
    EXPECT_EQ(readLine(handle, 1, &ok), (std::vector<uint8_t>{1}));
    // These arrive after the first read, so the purge has to empty the device as well as what the
    // backend already took in.
    pty_.send({6, 7});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(PLAT_SerialPurge(handle));
    pty_.send({5});
    // Asks for four bytes to leave room for any that survived the purge; with just one there, the
    // read runs to its 100 ms total.
    EXPECT_EQ(readLine(handle, 4, &ok), (std::vector<uint8_t>{5}));
    EXPECT_TRUE(ok);
}

// Without the hang-up check these reads would run to their 3 s budget (or,
// with no budget at all, forever).
TEST_F(PosixSerial, ClosedFarEndFailsTheReadAtOnce)
{
    const PlatformHandle handle = openLine(readTimeouts(0, 0, 3000));
    std::thread closer([this] {
        // The delay lets the read get going first, so the hang-up reaches it while it waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty_.closeMaster();
    });
    bool ok = true;
    auto start = Clock::now();
    EXPECT_TRUE(readLine(handle, 4, &ok).empty());
    closer.join();
    EXPECT_FALSE(ok);
    EXPECT_LT(elapsedMs(start), 1000);

    start = Clock::now();
    // This time the line is already hung up when the read starts, and it must fail again without
    // waiting.
    readLine(handle, 4, &ok);
    EXPECT_FALSE(ok);
    EXPECT_LT(elapsedMs(start), 100);

    uint8_t byte = 0;
    uint32_t written = 0;
    EXPECT_FALSE(PLAT_SerialWrite(handle, &byte, 1, &written));
}

TEST_F(PosixSerial, WriteTimeOutReportsWhatWent)
{
    const PlatformHandle handle = openLine(PlatformTimeouts{0, 0, 0, 0, 200});
    // Nobody reads the far end, so the pseudo-terminal's buffer fills up.
    const std::vector<uint8_t> bytes(1 << 20, 0x55);
    uint32_t written = 0;
    const auto start = Clock::now();
    // As with reading, running out of time is a success; the count tells the caller how much went.
    EXPECT_TRUE(PLAT_SerialWrite(handle, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                 &written));
    const int64_t ms = elapsedMs(start);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, bytes.size());
    EXPECT_GE(ms, 195);
    EXPECT_LE(ms, 300);
}

// A pseudo-terminal takes a frame at once, faster than its line: the total
// time-out of the reply's read counts from the frame's end at 9600 8E1
// (258 bytes: 296 ms), without a wait of its own when the answer is there.
TEST_F(PosixSerial, ReplyTimeOutCountsFromTheEndOfTheFrameOnTheLine)
{
    const PlatformHandle handle = openLine(readTimeouts(100, 0, 200));
    const std::vector<uint8_t> frame(258, 0x11);
    struct Case {
        const char *name;
        bool answered;
        int64_t atLeastMs;
        int64_t atMostMs;
    };
    for (const Case &c : {Case{"silent", false, 295 + 200, 650}, Case{"answered at once", true, 0, 60}}) {
        SCOPED_TRACE(c.name);
        uint32_t written = 0;
        const auto start = Clock::now();
        ASSERT_TRUE(PLAT_SerialWrite(handle, frame.data(), static_cast<uint32_t>(frame.size()), &written));
        EXPECT_EQ(written, frame.size());
        EXPECT_EQ(pty_.receive(frame.size(), 1000).size(), frame.size());
        if (c.answered) {
            pty_.send({0x21, 0x00, 0x00});
        }
        bool ok = false;
        const std::vector<uint8_t> got = readLine(handle, 3, &ok);
        const int64_t ms = elapsedMs(start);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got.size(), c.answered ? 3u : 0u);
        EXPECT_GE(ms, c.atLeastMs);
        EXPECT_LE(ms, c.atMostMs);
        // Only the first read after the write is moved: the next counts from its own start.
        const auto again = Clock::now();
        EXPECT_TRUE(readLine(handle, 3, &ok).empty());
        EXPECT_GE(elapsedMs(again), 195);
        EXPECT_LE(elapsedMs(again), 350);
    }
    closeHandle(handle);
}

TEST(PosixClock, SleepWaitsAtLeastItsTime)
{
    const auto start = Clock::now();
    PLAT_SleepMs(50);
    const int64_t ms = elapsedMs(start);
    // elapsedMs() cuts off fractions, so this demands the full 50 ms with no tolerance below.
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 150);
    const int64_t wall = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The two clocks are read one after the other and may fall on either side of a full second.
    EXPECT_LE(std::abs(PLAT_WallClockSeconds() - wall), 1);
}

}  // namespace
