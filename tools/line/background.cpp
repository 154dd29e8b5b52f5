// SPDX-License-Identifier: BSD-3-Clause
#include "line/background.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace line {

Background::Background(bool on)
{
    if (!on) {
        return;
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
        return;
    }
    ::close(pipe[1]);
    char c = 0;
    ssize_t n;
    while ((n = ::read(pipe[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) {
        std::printf("%d\n", static_cast<int>(child));
        // The child's lines follow its 'R', up to the end of the pipe.
        char more[256];
        while ((n = ::read(pipe[0], more, sizeof more)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                std::fwrite(more, 1, static_cast<size_t>(n), stdout);
            }
        }
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    // The child ended before it served: its status, its words on standard error.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void Background::ready(const std::string &lines)
{
    if (tell_ < 0) {
        return;
    }
    (void)setsid();
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        (void)dup2(null, STDIN_FILENO);
        (void)dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    const std::string told = "R" + lines;
    (void)!::write(tell_, told.data(), told.size());
    ::close(tell_);
    tell_ = -1;
}

}  // namespace line
