// SPDX-License-Identifier: BSD-3-Clause
#include "options.h"

#include <getopt.h>

#include <cstdio>

#include "hex.h"
#include "script.h"

namespace rwtool {

const char *const kSystemAtrList = "/usr/share/pcsc/smartcard_list.txt";

namespace {

enum LongOnly { kPace = 1000, kPcapng, kRedact };

// Short options: those people type most; the rest are long only.
constexpr const char *kShort = ":hVp:d:e::tjqvs::a:";
const option kLong[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"port", required_argument, nullptr, 'p'},
    {"device", required_argument, nullptr, 'd'},
    {"emulate", optional_argument, nullptr, 'e'},
    {"trace", no_argument, nullptr, 't'},
    {"pace", no_argument, nullptr, kPace},
    {"pcapng", required_argument, nullptr, kPcapng},
    {"redact", no_argument, nullptr, kRedact},
    {"json", no_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"strict", optional_argument, nullptr, 's'},
    {"atr-list", required_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for a message: "--port" or "-p".
std::string spelled(int code)
{
    for (const option &o : kLong) {
        if (o.name != nullptr && o.val == code) {
            return std::string("--") + o.name;
        }
    }
    return std::string("-") + static_cast<char>(code);
}

}  // namespace

void printUsage()
{
    std::printf(
        "usage: rwtool [options] COMMAND [ARG]\n"
        "\n"
        "commands:\n"
        "  info           the reader's identification, the line, the card and its decoded ATR,\n"
        "                 and the time one reader command takes there and back\n"
        "  sense          show whether a card is in the slot and its protocol\n"
        "  activate       power the card up and show its decoded ATR\n"
        "  apdu HEX       activate the card and send one APDU (hex, spaces optional; 4 to 8192 bytes)\n"
        "  script FILE    activate the card and run FILE: a hex APDU a line, 'reset' (power\n"
        "                 the card down and up again), 'exit' (end here); '#' starts a comment;\n"
        "                 '-' reads standard input, a line at a time from a terminal\n"
        "  deactivate     power the card down\n"
        "  eject          eject the card\n"
        "  session        open, sense, activate, a few APDUs, deactivate, close\n"
        "  watch          show the slot's events (card in, card out, protocol) with their times\n"
        "                 until Ctrl-C\n"
        "  atr HEX        decode an ATR given in hex and name the card; no reader is used\n"
        "  list [DIR]     the serial devices of this machine (and the links in DIR), marking\n"
        "                 the system console and the devices in use with their holder\n"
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
        kSystemAtrList);
}

std::optional<Options> parseOptions(int argc, char **argv, Asked *asked, std::string *error)
{
    Options o;
    *asked = Asked::Run;
    opterr = 0;
    optind = 1;
    Asked pending = Asked::Run;
    for (;;) {
        const int c = getopt_long(argc, argv, kShort, kLong, nullptr);
        if (c == -1) {
            break;
        }
        std::string value = optarg != nullptr ? optarg : "";
        if ((c == 'e' || c == 's') && !value.empty() && value[0] == '=') {
            value.erase(0, 1);   // -e=t0 as --emulate=t0; -et0 works too
        }
        // An option that takes a value: missing and empty are one case.
        const bool takesValue = c == 'p' || c == 'd' || c == 'a' || c == kPcapng || ((c == 'e' || c == 's') && optarg != nullptr);
        if (takesValue && value.empty()) {
            *error = spelled(c) + " needs a value";
            return std::nullopt;
        }
        switch (c) {
        case 'h': pending = Asked::Help; break;
        case 'V': pending = Asked::Version; break;
        case 'p':
            if (value.size() != 1 || value[0] < '1' || value[0] > '4') {
                *error = spelled(c) + " takes 1 to 4, not '" + escaped(value) + "'";
                return std::nullopt;
            }
            o.port = static_cast<uint32_t>(value[0] - '0');
            break;
        case 'd': o.device = value; break;
        case 'a': o.atrList = value; break;
        case 'e':
            o.emulate = true;
            if (optarg != nullptr) {
                o.emulatedCard = value;
                if (value != "t0" && value != "t1") {
                    *error = "--emulate takes t0 or t1, not '" + escaped(value) + "'";
                    return std::nullopt;
                }
            }
            break;
        case 't': o.trace = true; break;
        case kPace: o.pace = true; break;
        case kPcapng: o.pcapng = value; break;
        case kRedact: o.redact = true; break;
        case 'j': o.json = true; break;
        case 'q': o.quiet = true; break;
        case 'v': o.verbose = true; break;
        case 's':
            o.strict = true;
            if (optarg != nullptr) {
                std::string why;
                const auto list = parseStatusList(value, &why);
                if (!list) {
                    *error = "--strict: " + why;
                    return std::nullopt;
                }
                o.allowed = *list;
            }
            break;
        case ':':
            *error = (optopt != 0 ? spelled(optopt) : escaped(argv[optind - 1])) + " needs a value";
            return std::nullopt;
        default: {
            // A known long option given a value it does not take, or an unknown
            // word: as written, a long option or the letter of a short one.
            const std::string written = argv[optind - 1];
            if (optopt != 0 && written.rfind("--", 0) == 0) {
                *error = spelled(optopt) + " takes no value";
                return std::nullopt;
            }
            const std::string word = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : written;
            *error = "unknown option '" + escaped(word) + "'";
            return std::nullopt;
        }
        }
    }
    if (pending != Asked::Run) {
        // "rwtool --version extra" would otherwise pass the word over; help
        // wins over a command ("rwtool --help sense").
        if (pending == Asked::Version && optind < argc) {
            *error = "--version takes no argument, not '" + escaped(argv[optind]) + "'";
            return std::nullopt;
        }
        *asked = pending;
        return o;
    }
    for (int i = optind; i < argc; ++i) {
        if (o.command.empty()) {
            o.command = argv[i];
        } else if (o.argument.empty()) {
            o.argument = argv[i];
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
