// SPDX-License-Identifier: BSD-3-Clause
// The command line of the tools: long options (--name VALUE, --name=VALUE)
// and short ones (-n VALUE, -nVALUE), one usage error a line with a pointer
// to --help, numbers that name their range, and an empty value refused like a
// missing one. rwtool's reads more (its Grammar): words besides the options,
// short options run together, long ones shortened, values that may be left
// out.
#pragma once

#include <string>
#include <vector>

namespace line {

struct OptionRule {
    const char *name;    // "link" for --link
    char letter;         // 'l' for -l; 0 for none
    bool takesValue;
    // The value may be left out: given only as --name=VALUE or -nVALUE.
    bool valueOptional = false;
};

// What a command line holds besides options of their own words.
struct Grammar {
    bool operands = false;       // words that are no option (and all after "--") are handed out, name empty
    bool clusters = false;       // -jq is -j -q; -jp2 is -j -p 2
    bool abbreviations = false;  // --dev for --device, when no other option starts so
    bool quoted = false;         // an unknown option named in quotes, as written: "unknown option '-z'"
};

class CommandLine {
public:
    CommandLine(std::string program, int argc, char **argv, std::vector<OptionRule> rules, Grammar grammar = {});

    // The next option: false at the end. name is its long name; value its
    // value (empty for a flag, and for an optional value left out). With
    // operands, a word that is no option comes with an empty name.
    bool next(std::string &name, std::string &value);

    // "PROGRAM: problem (try PROGRAM --help)", one line on standard error; exit 2.
    [[noreturn]] void fail(const std::string &problem) const;
    // text as a number (decimal, or 0x hex) from low to high, else a usage error naming the range.
    long number(const std::string &option, const std::string &text, long low, long high) const;

private:
    const OptionRule *longRule(const std::string &wanted) const;
    const OptionRule *shortRule(char letter) const;
    std::string unknown(const std::string &written) const;
    // The value of rule after its name, rest being what follows it in the word.
    void take(const OptionRule &rule, const std::string &rest, bool inlineValue, std::string &value);

    std::string program_;
    std::vector<std::string> args_;
    std::vector<OptionRule> rules_;
    Grammar grammar_;
    size_t at_ = 0;
    std::string cluster_;   // the letters of a short word still to read (clusters)
    bool optionsEnded_ = false;
};

}  // namespace line
