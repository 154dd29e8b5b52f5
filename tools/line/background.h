// SPDX-License-Identifier: BSD-3-Clause
// --background for the tools that serve a link: the program goes on in a
// child of its own, and the command returns once the link exists and is
// served, printing the child's PID, so that a script can use the link on
// its next line.
#pragma once

#include <string>

namespace line {

class Background {
public:
    // Forks when on. Returns in the child (and when off); the parent waits
    // for ready() or the child's end, and exits: 0 with the PID on standard
    // output (and the lines ready() was given, if any), else the child's
    // status. log: the file that takes what the child prints once ready
    // (appended to; empty for /dev/null); one that cannot be opened ends the
    // program with status 1 before it forks. The child holds none of the
    // caller's descriptors beyond its standard input, output and error.
    Background(const char *program, bool on, const std::string &log);
    // In the child, once the link is served: a session of its own, standard
    // input on /dev/null and standard output and error on the log (a caller
    // reading any of them sees the end of it), and the parent let go with
    // `lines` (each ending in a newline) to print after the PID: what a
    // script needs that only the child knows.
    void ready(const std::string &lines = {});

private:
    int tell_ = -1;
    int log_ = -1;
};

}  // namespace line
