// SPDX-License-Identifier: BSD-3-Clause
// Scripts of APDUs: one hex APDU a line, or the words "reset" (power the card
// down and up again) and "exit" (end the script here); '#' starts a comment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rwtool {

struct ScriptStep {
    enum class Kind { Apdu, Reset, Exit } kind = Kind::Apdu;
    std::vector<uint8_t> apdu;
    int line = 0;
};

// An APDU has 4 to 8192 bytes: a header at least, and no more than the
// library takes. False with the reason in *error.
inline constexpr size_t kApduMin = 4;
inline constexpr size_t kApduMax = 8192;
bool checkApduLength(const std::vector<uint8_t> &apdu, std::string *error);

// One line of a script (number counts from 1): *step is empty for a blank or
// comment line. False with the reason in *error for a line that is no step.
bool parseScriptLine(const std::string &line, int number, std::optional<ScriptStep> *step, std::string *error);

// The lines of a script as they come, a line that ends in a backslash
// (outside its comment) continued on the next: a long APDU over several
// lines.
class ScriptLines {
public:
    // One line as read, number counting from 1. True when it completes a
    // step's text, which is then in *text, with the number of its first line
    // in *first; false while the text goes on.
    bool add(const std::string &line, int number, std::string *text, int *first);
    // A line ended in a backslash and none has completed it yet.
    bool continuing() const { return first_ != 0; }
    // The reason for a script that ends while continuing.
    std::string unfinished() const;
    void clear();

private:
    std::string joined_;
    int first_ = 0;
};

// The longest line a terminal passes on whole in its line editing: Linux
// keeps 4096 bytes a line, its newline included, and drops what is typed
// beyond them.
inline constexpr size_t kTerminalLineMost = 4095;

// The whole script, parsed before anything is sent; "-" is standard input.
// nullopt with the reason in *error for a file that cannot be read (a
// folder, no permission, a read error) or a line that is no step.
std::optional<std::vector<ScriptStep>> readScript(const std::string &name, std::string *error);

// Status words that --strict lets pass besides 90 00: "6283,61xx" (x: any digit).
std::optional<std::vector<std::string>> parseStatusList(const std::string &text, std::string *error);
bool statusAllowed(const std::vector<std::string> &allowed, uint8_t sw1, uint8_t sw2);

}  // namespace rwtool
