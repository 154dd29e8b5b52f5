// SPDX-License-Identifier: BSD-3-Clause
// rwtool's command line: the options, the command and its argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rwtool {

struct Options {
    uint32_t port = 1;
    std::string device;
    bool emulate = false;
    std::string emulatedCard;  // "t0", "t1", or empty for both in a session
    bool trace = false;
    std::string pcapng;   // --trace --pcapng FILE: the line for Wireshark as well
    bool redact = false;  // --trace --redact: secrets of the card commands replaced
    bool pace = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;              // -v: every line of a card's entry in the ATR lists
    bool strict = false;
    std::vector<std::string> allowed;  // status words --strict lets pass besides 90 00
    std::string atrList;               // --atr-list: before the user's list, in place of the system's
    std::string command;
    std::string argument;
};

// What the command line asks for: run, or print the help or the version.
enum class Asked { Run, Help, Version };

// The options of argv; nullopt with a one-line reason in *error for a usage
// error in what they say. An option that is not one, or a value that is
// missing or empty, ends the program at once with the same one line and
// status 2 (line::CommandLine).
std::optional<Options> parseOptions(int argc, char **argv, Asked *asked, std::string *error);

// The full usage, for --help.
void printUsage();

// The system's list of known ATRs.
extern const char *const kSystemAtrList;

}  // namespace rwtool
