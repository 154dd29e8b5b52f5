// SPDX-License-Identifier: BSD-3-Clause
#include "options.h"

#include <cstdio>

#include "commands.h"
#include "decode/bytes.h"
#include "line/command_line.h"
#include "script.h"

namespace rwtool {

const char *const kSystemAtrList = "/usr/share/pcsc/smartcard_list.txt";

namespace {

// Short options: those people type most; the rest are long only.
const std::vector<line::OptionRule> kRules = {
    {"help", 'h', false},     {"version", 'V', false}, {"port", 'p', true},     {"device", 'd', true},
    {"emulate", 'e', true, true}, {"trace", 't', false}, {"pace", 0, false},     {"pcapng", 0, true},
    {"redact", 0, false},     {"json", 'j', false},    {"quiet", 'q', false},   {"verbose", 'v', false},
    {"strict", 's', true, true}, {"atr-list", 'a', true},
};

// As people know command lines: options and words in any order, short
// options run together, long ones shortened.
constexpr line::Grammar kGrammar{true, true, true, true};

}  // namespace

void printUsage()
{
    std::printf(
        "usage: rwtool [options] COMMAND [ARG]\n"
        "\n"
        "commands:\n"
        "%s"
        "\n"
        "options:\n"
        "  -p, --port N        port 1 to 4 (default 1)\n"
        "  -d, --device PATH   serial device of the port (default: RW_COMn, else /dev/ttyS<n-1>)\n"
        "  -e, --emulate[=t0|t1]  use the built-in emulated reader with a T=0 or T=1 card\n"
        "                      (a session without a card type runs both)\n"
        "  -t, --trace         show every frame on the line, decoded: on a device, as it crosses;\n"
        "                      with --emulate, the emulated reader's trace at the end\n"
        "      --pcapng FILE   with --trace: the line as a pcapng file for Wireshark as well\n"
        "      --redact        with --trace: replace the secret data of VERIFY, CHANGE REFERENCE DATA\n"
        "                      and the other commands that carry a PIN or key with 2A bytes\n"
        "      --pace          let the emulated reader keep the pace of a real 9600 bit/s line\n"
        "  -j, --json          results as one JSON object a line\n"
        "  -q, --quiet         results only: no open and close lines, no notes, the ATR without\n"
        "                      its breakdown\n"
        "  -v, --verbose       the whole entry of the card in the lists of known ATRs, not its\n"
        "                      first line only\n"
        "  -s, --strict[=SW,...]  end the APDUs with exit status 1 at a status word other than\n"
        "                      90 00 and those listed (e.g. 6283,61xx)\n"
        "  -a, --atr-list FILE  names of known ATRs, in place of the system's list (%s);\n"
        "                      the user's list ($XDG_CACHE_HOME/smartcard_list.txt) comes after it\n"
        "  -h, --help          print this help and exit\n"
        "  -V, --version       print the version and exit\n"
        "\n"
        "signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP end rwtool; the port is closed and the device\n"
        "         keeps the settings it had; the exit status is 128 and the signal's number\n"
        "exit status: 0 success, 1 a failure of the reader or the card, 2 a usage error\n",
        commandsHelp().c_str(), kSystemAtrList);
}

std::optional<Options> parseOptions(int argc, char **argv, Asked *asked, std::string *error)
{
    Options o;
    *asked = Asked::Run;
    line::CommandLine args("rwtool", argc, argv, kRules, kGrammar);
    std::vector<std::string> words;
    Asked pending = Asked::Run;
    for (std::string name, value; args.next(name, value);) {
        if (name.empty()) {
            words.push_back(value);
            continue;
        }
        if ((name == "emulate" || name == "strict") && !value.empty() && value[0] == '=') {
            value.erase(0, 1);   // -e=t0 as --emulate=t0; -et0 works too
            if (value.empty()) {
                args.fail("--" + name + " needs a value");
            }
        }
        if (name == "help") {
            pending = Asked::Help;
        } else if (name == "version") {
            pending = Asked::Version;
        } else if (name == "port") {
            if (value.size() != 1 || value[0] < '1' || value[0] > '4') {
                *error = "--port takes 1 to 4, not '" + decode::escaped(value) + "'";
                return std::nullopt;
            }
            o.port = static_cast<uint32_t>(value[0] - '0');
        } else if (name == "device") {
            o.device = value;
        } else if (name == "atr-list") {
            o.atrList = value;
        } else if (name == "emulate") {
            o.emulate = true;
            if (!value.empty()) {
                o.emulatedCard = value;
                if (value != "t0" && value != "t1") {
                    *error = "--emulate takes t0 or t1, not '" + decode::escaped(value) + "'";
                    return std::nullopt;
                }
            }
        } else if (name == "trace") {
            o.trace = true;
        } else if (name == "pace") {
            o.pace = true;
        } else if (name == "pcapng") {
            o.pcapng = value;
        } else if (name == "redact") {
            o.redact = true;
        } else if (name == "json") {
            o.json = true;
        } else if (name == "quiet") {
            o.quiet = true;
        } else if (name == "verbose") {
            o.verbose = true;
        } else if (name == "strict") {
            o.strict = true;
            if (!value.empty()) {
                std::string why;
                const auto list = parseStatusList(value, &why);
                if (!list) {
                    *error = "--strict: " + why;
                    return std::nullopt;
                }
                o.allowed = *list;
            }
        }
    }
    if (pending != Asked::Run) {
        // "rwtool --version extra" would otherwise pass the word over; help
        // wins over a command ("rwtool --help sense").
        if (pending == Asked::Version && !words.empty()) {
            *error = "--version takes no argument, not '" + decode::escaped(words.front()) + "'";
            return std::nullopt;
        }
        *asked = pending;
        return o;
    }
    for (const std::string &word : words) {
        if (o.command.empty()) {
            o.command = word;
        } else if (o.argument.empty()) {
            o.argument = word;
        } else {
            *error = "too many arguments";
            return std::nullopt;
        }
    }
    if (o.emulate && !o.device.empty()) {
        *error = "--device and --emulate exclude each other";
        return std::nullopt;
    }
    if (o.pace && !o.emulate) {
        *error = "--pace needs --emulate: a real line keeps its own pace";
        return std::nullopt;
    }
    if ((!o.pcapng.empty() || o.redact) && !o.trace) {
        *error = "--pcapng and --redact need --trace";
        return std::nullopt;
    }
    if (o.command.empty()) {
        *error = "no command";
        return std::nullopt;
    }
    return o;
}

}  // namespace rwtool
