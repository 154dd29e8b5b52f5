// SPDX-License-Identifier: BSD-3-Clause
#include "script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "decode/bytes.h"

namespace rwtool {
namespace {

// Reads a script into a list of steps, and checks status words against a list of allowed patterns.
// readScript() loads the whole input, then cuts it into lines, drops comments and blanks, and
// turns what is left into resets, exits or bytes; one bad line rejects the whole script.
// parseStatusList() brings each pattern to exactly four characters, capital hex digits or a small
// x, and statusAllowed() relies on that form when it compares by position.
std::string trimmed(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) {
        return "";
    }
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string lower(std::string s)
{
    for (char &c : s) {
        // The cast matters: tolower() is undefined for a negative char, which a byte above 0x7F
        // can be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The file's bytes; nullopt with the reason when it cannot be read whole.
std::optional<std::string> readAll(const std::string &name, std::string *error)
{
    // Descriptor 0 was not opened here, so each way out closes only a descriptor that came from
    // open().
    const bool standardInput = name == "-";
    const int fd = standardInput ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st{};
    // Opening a folder for reading succeeds, so it has to be caught here to give a clear reason.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "a folder, not a script";
        if (!standardInput) ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        // A read may return less than was asked for, so the loop goes on until 0 marks the end. An
        // interrupted read matches no branch and is simply tried again.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *error = std::string("read error: ") + std::strerror(errno);
            if (!standardInput) ::close(fd);
            return std::nullopt;
        }
    }
    if (!standardInput) ::close(fd);
    return text;
}

}  // namespace

bool checkApduLength(const std::vector<uint8_t> &apdu, std::string *error)
{
    if (apdu.size() >= kApduMin && apdu.size() <= kApduMax) {
        return true;
    }
    *error = std::to_string(apdu.size()) + " byte" + (apdu.size() == 1 ? "" : "s") + ", and an APDU has " +
             std::to_string(kApduMin) + " to " + std::to_string(kApduMax);
    return false;
}

bool parseScriptLine(const std::string &text, int number, std::optional<ScriptStep> *step, std::string *error)
{
    step->reset();
    std::string line = text;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) {
        line.resize(hash);
    }
    line = trimmed(line);
    if (line.empty()) {
        return true;
    }
    ScriptStep s;
    s.line = number;
    const std::string word = lower(line);
    if (word == "reset") {
        s.kind = ScriptStep::Kind::Reset;
    } else if (word == "exit") {
        s.kind = ScriptStep::Kind::Exit;
    } else {
        auto bytes = decode::parseHex(line, error);
        if (!bytes || !checkApduLength(*bytes, error)) {
            return false;
        }
        s.apdu = *bytes;
    }
    *step = s;
    return true;
}

bool ScriptLines::add(const std::string &line, int number, std::string *text, int *first)
{
    std::string part = line;
    const size_t hash = part.find('#');
    if (hash != std::string::npos) {
        part.resize(hash);
    }
    part = trimmed(part);
    const bool goesOn = !part.empty() && part.back() == '\\';
    if (goesOn) {
        part.pop_back();
    }
    if (first_ == 0) {
        first_ = number;
    }
    joined_ += (joined_.empty() ? "" : " ") + part;
    if (goesOn) {
        return false;
    }
    *text = joined_;
    *first = first_;
    clear();
    return true;
}

std::string ScriptLines::unfinished() const
{
    return "the script ends after a backslash (line " + std::to_string(first_) +
           " goes on), with no line to finish it";
}

void ScriptLines::clear()
{
    joined_.clear();
    first_ = 0;
}

std::optional<std::vector<ScriptStep>> readScript(const std::string &name, std::string *error)
{
    std::string why;
    const auto text = readAll(name, &why);
    if (!text) {
        *error = "cannot read script '" + decode::escaped(name) + "': " + why;
        return std::nullopt;
    }
    std::vector<ScriptStep> steps;
    ScriptLines lines;
    size_t at = 0;
    int number = 1;
    for (; at < text->size(); ++number) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos) {
            end = text->size();
        }
        std::string joined;
        int first = 0;
        const bool complete = lines.add(text->substr(at, end - at), number, &joined, &first);
        at = end + 1;
        if (!complete) {
            continue;
        }
        std::optional<ScriptStep> step;
        std::string problem;
        if (!parseScriptLine(joined, first, &step, &problem)) {
            *error = decode::escaped(name) + ":" + std::to_string(first) + ": " + problem + "; nothing was sent";
            return std::nullopt;
        }
        if (step) {
            steps.push_back(*step);
        }
    }
    if (lines.continuing()) {
        *error = decode::escaped(name) + ":" + std::to_string(number - 1) + ": " + lines.unfinished() + "; nothing was sent";
        return std::nullopt;
    }
    return steps;
}

std::optional<std::vector<std::string>> parseStatusList(const std::string &text, std::string *error)
{
    std::vector<std::string> list;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item;
        for (char c : text.substr(at, end - at)) {
            if (c != ' ') item += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        bool ok = item.size() == 4;
        for (char &c : item) {
            if (c == 'X') {
                c = 'x';
            } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
                ok = false;
            }
        }
        if (!ok) {
            *error = "a status word is four hex digits, x for any digit (6283, 61xx), not '" +
                     decode::escaped(text.substr(at, end - at)) + "'";
            return std::nullopt;
        }
        list.push_back(item);
        at = end + 1;
    }
    return list;
}

bool statusAllowed(const std::vector<std::string> &allowed, uint8_t sw1, uint8_t sw2)
{
    if (sw1 == 0x90 && sw2 == 0x00) {
        return true;
    }
    const uint8_t sw[2] = {sw1, sw2};
    const std::string word = decode::plainHex(sw, 2);
    for (const std::string &pattern : allowed) {
        bool match = true;
        for (int i = 0; i < 4; ++i) {
            match = match && (pattern[static_cast<size_t>(i)] == 'x' || pattern[static_cast<size_t>(i)] == word[static_cast<size_t>(i)]);
        }
        if (match) {
            return true;
        }
    }
    return false;
}

}  // namespace rwtool
