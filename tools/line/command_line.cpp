// SPDX-License-Identifier: BSD-3-Clause
#include "line/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "decode/bytes.h"

namespace line {

CommandLine::CommandLine(std::string program, int argc, char **argv, std::vector<OptionRule> rules, Grammar grammar)
    : program_(std::move(program)), args_(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)),
      rules_(std::move(rules)), grammar_(grammar)
{
}

void CommandLine::fail(const std::string &problem) const
{
    std::fprintf(stderr, "%s: %s (try %s --help)\n", program_.c_str(), problem.c_str(), program_.c_str());
    std::exit(2);
}

const OptionRule *CommandLine::longRule(const std::string &wanted) const
{
    for (const OptionRule &r : rules_) {
        if (wanted == r.name) {
            return &r;
        }
    }
    if (!grammar_.abbreviations || wanted.empty()) {
        return nullptr;
    }
    // A beginning names the one option it begins; two make it unknown.
    const OptionRule *begun = nullptr;
    for (const OptionRule &r : rules_) {
        if (std::string(r.name).compare(0, wanted.size(), wanted) == 0) {
            if (begun != nullptr) {
                return nullptr;
            }
            begun = &r;
        }
    }
    return begun;
}

const OptionRule *CommandLine::shortRule(char letter) const
{
    for (const OptionRule &r : rules_) {
        if (r.letter != 0 && r.letter == letter) {
            return &r;
        }
    }
    return nullptr;
}

std::string CommandLine::unknown(const std::string &written) const
{
    return grammar_.quoted ? "unknown option '" + decode::escaped(written) + "'" : "unknown option " + written;
}

void CommandLine::take(const OptionRule &rule, const std::string &rest, bool inlineValue, std::string &value)
{
    const std::string name = rule.name;
    if (inlineValue) {
        value = rest;
    } else if (!rule.valueOptional) {
        if (at_ >= args_.size()) {
            fail("--" + name + " needs a value");
        }
        value = args_[at_++];
    }
    // An empty value (a script's unset variable) names nothing: the same
    // error as none, wherever it is.
    if ((inlineValue || !rule.valueOptional) && value.empty()) {
        fail("--" + name + " needs a value");
    }
}

bool CommandLine::next(std::string &name, std::string &value)
{
    value.clear();
    if (cluster_.empty()) {
        if (at_ >= args_.size()) {
            return false;
        }
        const std::string arg = args_[at_++];
        if (grammar_.operands && !optionsEnded_ && arg == "--") {
            optionsEnded_ = true;
            return next(name, value);
        }
        if (grammar_.operands && (optionsEnded_ || arg.size() < 2 || arg[0] != '-')) {
            name.clear();
            value = arg;
            return true;
        }
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const size_t eq = arg.find('=');
            const std::string wanted = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionRule *rule = longRule(wanted);
            if (rule == nullptr) {
                fail(unknown(grammar_.quoted ? arg : "--" + wanted));
            }
            name = rule->name;
            if (eq != std::string::npos && !rule->takesValue) {
                fail("--" + name + " takes no value");
            }
            if (rule->takesValue) {
                take(*rule, eq == std::string::npos ? "" : arg.substr(eq + 1), eq != std::string::npos, value);
            }
            return true;
        }
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') {
            fail(arg.empty() || arg[0] != '-' ? "unexpected argument '" + arg + "'" : unknown(arg));
        }
        cluster_ = arg.substr(1);
    }
    // A short option, the first letter of what is left of its word.
    const char letter = cluster_[0];
    const std::string rest = cluster_.substr(1);
    cluster_.clear();
    const std::string shown = std::string("-") + letter;
    const OptionRule *rule = shortRule(letter);
    if (rule == nullptr) {
        fail(unknown(shown));
    }
    name = rule->name;
    if (rule->takesValue) {
        take(*rule, rest, !rest.empty(), value);
    } else if (!rest.empty() && grammar_.clusters) {
        cluster_ = rest;
    } else if (!rest.empty()) {
        fail(shown + " takes no value");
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
