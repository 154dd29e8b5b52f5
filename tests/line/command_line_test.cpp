// SPDX-License-Identifier: BSD-3-Clause
// The tools' one command-line reader: what each grammar hands out, and the
// one-line usage error of each mistake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line/command_line.h"

namespace linetest {
namespace {

// Runs argument lists through the option reader and compares what comes out, flattened to one
// string, with the text expected. A table row goes to read(), which builds an argument vector,
// calls next() until it returns false and joins the names and values. Rows with good input compare
// that string, while rows with a mistake expect the process to end with code 2 and a matching
// message. Both tables use this one rule list, so a changed name or letter can alter which
// abbreviations are unique.
const std::vector<line::OptionRule> kRules = {
    {"device", 'd', true}, {"json", 'j', false}, {"quiet", 'q', false}, {"emulate", 'e', true, true},
    {"port", 'p', true},   {"pace", 0, false},
};

// rwtool's grammar, and the plain one of the tools that serve a link.
constexpr line::Grammar kFull{true, true, true, true};
constexpr line::Grammar kPlain{};

// "name=value" for each option, "=word" for each word, in order.
std::string read(const std::vector<std::string> &words, line::Grammar grammar)
{
    // The copy gives argv writable characters. It must outlive args and must not grow once argv
    // points into its strings.
    std::vector<std::string> storage = words;
    std::vector<char *> argv{const_cast<char *>("tool")};
    for (std::string &w : storage) argv.push_back(w.data());
    line::CommandLine args("tool", static_cast<int>(argv.size()), argv.data(), kRules, grammar);
    std::string out;
    // A flag comes out with an empty value and a plain word with an empty name, hence "json=" and
    // "=sense".
    for (std::string name, value; args.next(name, value);) {
        out += (out.empty() ? "" : " ") + name + "=" + value;
    }
    return out;
}

TEST(CommandLine, HandsOutOptionsValuesAndWordsByItsGrammar)
{
    struct Row {
        std::vector<std::string> words;
        line::Grammar grammar;
        std::string read;
    };
    // In -jd/x the flag j is followed by d, which takes the rest, /x; in -jp nothing is left, so p
    // takes the next word, 2.
    const std::vector<Row> rows = {
        {{"--device", "/x", "-j", "--port=2", "-p3"}, kPlain, "device=/x json= port=2 port=3"},
        {{"-d", "-j"}, kPlain, "device=-j"},   // a value is the next word, whatever it is
        {{"sense", "-jq", "--dev", "/x", "apdu"}, kFull, "=sense json= quiet= device=/x =apdu"},
        {{"-jd/x", "-jp", "2"}, kFull, "json= device=/x json= port=2"},
        {{"-e", "t0", "--emulate", "-et1", "--emulate=t0"}, kFull, "emulate= =t0 emulate= emulate=t1 emulate=t0"},
        {{"-j", "--", "-q", "--json"}, kFull, "json= =-q =--json"},
        {{"-", "--pa"}, kFull, "=- pace="},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(read(row.words, row.grammar), row.read) << row.read;
    }
}

TEST(CommandLine, EachMistakeIsOneUsageLine)
{
    struct Row {
        std::vector<std::string> words;
        line::Grammar grammar;
        const char *says;
    };
    // The texts are regular expressions, hence the escaped parentheses and backslashes. The space
    // after --frob proves that =1 is left out of the plain message.
    const std::vector<Row> rows = {
        {{"-x"}, kPlain, "tool: unknown option -x \\(try tool --help\\)"},
        {{"--frob=1"}, kPlain, "unknown option --frob "},
        {{"-x"}, kFull, "unknown option '-x'"},
        {{"--frob=1"}, kFull, "unknown option '--frob=1'"},
        {{"--p"}, kFull, "unknown option '--p'"},   // port or pace
        {{"--dev", "/x"}, kPlain, "unknown option --dev"},
        {{"-jq"}, kPlain, "-j takes no value"},
        {{"--js=1"}, kFull, "--json takes no value"},
        {{"-d"}, kPlain, "--device needs a value"},
        {{"--device", ""}, kFull, "--device needs a value"},
        {{"--emulate="}, kFull, "--emulate needs a value"},
        {{"stray"}, kPlain, "unexpected argument 'stray'"},
        {{"-j\x1b"}, kFull, "unknown option '-\\\\x1B'"},
    };
    for (const Row &row : rows) {
        // The reader ends the process, so the call runs in a child process, whose exit code and
        // error output are checked.
        EXPECT_EXIT(read(row.words, row.grammar), ::testing::ExitedWithCode(2), row.says) << row.says;
    }
}

}  // namespace
}  // namespace linetest
