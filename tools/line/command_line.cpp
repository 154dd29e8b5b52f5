// SPDX-License-Identifier: BSD-3-Clause
#include "line/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace line {

CommandLine::CommandLine(std::string program, int argc, char **argv, std::vector<OptionRule> rules)
    : program_(std::move(program)), args_(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)),
      rules_(std::move(rules))
{
}

void CommandLine::fail(const std::string &problem) const
{
    std::fprintf(stderr, "%s: %s (try %s --help)\n", program_.c_str(), problem.c_str(), program_.c_str());
    std::exit(2);
}

bool CommandLine::next(std::string &name, std::string &value)
{
    if (at_ >= args_.size()) {
        return false;
    }
    const std::string arg = args_[at_++];
    const OptionRule *rule = nullptr;
    std::string shown = arg;
    bool inlineValue = false;
    value.clear();
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        const size_t eq = arg.find('=');
        const std::string wanted = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        shown = "--" + wanted;
        for (const OptionRule &s : rules_) {
            if (wanted == s.name) {
                rule = &s;
            }
        }
        if (rule != nullptr && eq != std::string::npos) {
            if (!rule->takesValue) {
                fail(shown + " takes no value");
            }
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
        shown = arg.substr(0, 2);
        for (const OptionRule &s : rules_) {
            if (s.letter != 0 && s.letter == arg[1]) {
                rule = &s;
            }
        }
        if (rule != nullptr && arg.size() > 2) {
            if (!rule->takesValue) {
                fail(shown + " takes no value");
            }
            value = arg.substr(2);
            inlineValue = true;
        }
    }
    if (rule == nullptr) {
        fail(arg.empty() || arg[0] != '-' ? "unexpected argument '" + arg + "'" : "unknown option " + shown);
    }
    name = rule->name;
    if (rule->takesValue && !inlineValue) {
        if (at_ >= args_.size()) {
            fail("--" + name + " needs a value");
        }
        value = args_[at_++];
    }
    // An empty value (a script's unset variable) names nothing: the same
    // error as none, wherever it is.
    if (rule->takesValue && value.empty()) {
        fail("--" + name + " needs a value");
    }
    return true;
}

long CommandLine::number(const std::string &option, const std::string &text, long low, long high) const
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
        fail("--" + option + " takes " + std::to_string(low) + " to " + std::to_string(high) + ", not '" + text + "'");
    }
    return v;
}

}  // namespace line
