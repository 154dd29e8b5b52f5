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
    // output, else the child's status.
    explicit Background(bool on);
    // In the child, once the link is served: a session of its own, standard
    // input and output on /dev/null (a caller reading the PID sees the end of
    // it), and the parent let go. The parent prints `lines` (each ending in
    // a newline) after the PID: what a script needs that only the child knows.
    void ready(const std::string &lines = {});

private:
    int tell_ = -1;
};

}  // namespace line
