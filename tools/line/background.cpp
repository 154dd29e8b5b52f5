// SPDX-License-Identifier: BSD-3-Clause
#include "line/background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace line {

namespace {

// Everything, or the reason why not.
bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int waitFor(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Descriptors the caller left open beyond 0 to 2 (a shell's, a test
// runner's): a caller waiting for their end must not wait for the child.
void closeInherited(int keepA, int keepB)
{
    const long most = sysconf(_SC_OPEN_MAX);
    const int top = most > 0 && most < 65536 ? static_cast<int>(most) : 65536;
    for (int fd = 3; fd < top; ++fd) {
        if (fd != keepA && fd != keepB) {
            (void)::close(fd);
        }
    }
}

}  // namespace

Background::Background(const char *program, bool on, const std::string &log)
{
    if (!on) {
        return;
    }
    if (!log.empty()) {
        log_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
        if (log_ < 0) {
            std::fprintf(stderr, "%s: log %s: %s\n", program, log.c_str(), std::strerror(errno));
            std::exit(1);
        }
    }
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        ::close(pipe[0]);
        tell_ = pipe[1];
        closeInherited(tell_, log_);
        return;
    }
    ::close(pipe[1]);
    if (log_ >= 0) {
        ::close(log_);
    }
    // The program blocks its stop signals for its own waits; the parent's
    // wait for the child ends on them as they are (the child, still in the
    // caller's process group, gets a Ctrl-C too).
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
    }
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    // "R", then the lines to print after the PID; nothing when the child
    // ended before it served.
    std::string told;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        told.append(buffer, static_cast<size_t>(n));
    }
    if (told.empty() || told[0] != 'R') {
        // Its status, its words on standard error.
        std::exit(waitFor(child));
    }
    // A caller that stopped reading must get the reason, not a SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::string out = std::to_string(child) + "\n";
    out += told.substr(1);
    if (!writeAll(STDOUT_FILENO, out)) {
        // Nobody would know what to stop: it is stopped here.
        const int error = errno;
        (void)kill(child, SIGTERM);
        (void)waitFor(child);
        std::fprintf(stderr, "%s: cannot print the PID %d on standard output (%s): stopped it\n", program,
                     static_cast<int>(child), std::strerror(error));
        std::exit(1);
    }
    std::exit(0);
}

void Background::ready(const std::string &lines)
{
    if (tell_ < 0) {
        return;
    }
    (void)setsid();
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int sink = log_ >= 0 ? log_ : null;
    if (null >= 0) {
        (void)dup2(null, STDIN_FILENO);
    }
    if (sink >= 0) {
        (void)dup2(sink, STDOUT_FILENO);
        (void)dup2(sink, STDERR_FILENO);
    }
    if (null >= 0) {
        ::close(null);
    }
    if (log_ >= 0) {
        ::close(log_);
        log_ = -1;
    }
    const std::string told = "R" + lines;
    (void)writeAll(tell_, told);
    ::close(tell_);
    tell_ = -1;
}

}  // namespace line
