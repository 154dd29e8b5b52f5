// SPDX-License-Identifier: BSD-3-Clause
// The command line of the tools that serve a link (rw-emulator, rwsniff):
// long options (--name VALUE, --name=VALUE) and short ones (-n VALUE, -nVALUE),
// one usage error a line with a pointer to --help, numbers that name their
// range, and an empty value refused like a missing one.
#pragma once

#include <string>
#include <vector>

namespace line {

struct OptionRule {
    const char *name;    // "link" for --link
    char letter;         // 'l' for -l; 0 for none
    bool takesValue;
};

class CommandLine {
public:
    CommandLine(std::string program, int argc, char **argv, std::vector<OptionRule> rules);

    // The next option: false at the end. name is its long name; value its
    // value (empty for a flag).
    bool next(std::string &name, std::string &value);

    // "PROGRAM: problem (try PROGRAM --help)", one line on standard error; exit 2.
    [[noreturn]] void fail(const std::string &problem) const;
    // text as a number (decimal, or 0x hex) from low to high, else a usage error naming the range.
    long number(const std::string &option, const std::string &text, long low, long high) const;

private:
    std::string program_;
    std::vector<std::string> args_;
    std::vector<OptionRule> rules_;
    size_t at_ = 0;
};

}  // namespace line
