// rwtool: drives a reader through the library, from the command line.
//
//   rwtool [--port N] [--device PATH | --emulate[=t0|t1]] [--trace] [--pace] COMMAND [ARG]
//
// Every command opens the port first and closes it at the end, so each
// invocation stands alone; the commands that talk to the card activate it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "emulate.h"
#include "hex.h"
#include "interface/query.h"
#include "results.h"
#include "rwdriver.h"

namespace {

using rwtool::describeResult;
using rwtool::parseHex;
using rwtool::toHex;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
    uint32_t port = 1;
    std::string device;
    bool emulate = false;
    std::string emulatedCard;  // "t0", "t1", or empty for both in a session
    bool trace = false;
    bool pace = false;
    std::string command;
    std::string argument;
};

void usage(std::FILE *out)
{
    std::fprintf(out,
                 "usage: rwtool [--port N] [--device PATH | --emulate[=t0|t1]] [--trace] [--pace] COMMAND [ARG]\n"
                 "\n"
                 "commands:\n"
                 "  sense          show whether a card is in the slot and its protocol\n"
                 "  activate       power the card up and show its decoded ATR\n"
                 "  apdu HEX       activate the card and send one APDU (hex, spaces optional)\n"
                 "  script FILE    activate the card and send one hex APDU per line of FILE\n"
                 "                 ('#' starts a comment, '-' reads standard input)\n"
                 "  deactivate     power the card down\n"
                 "  eject          eject the card\n"
                 "  session        open, sense, activate, a few APDUs, deactivate, close\n"
                 "\n"
                 "options:\n"
                 "  --port N       port 1 to 4 (default 1)\n"
                 "  --device PATH  serial device of the port (default: RW_COMn, else /dev/ttyS<n-1>)\n"
                 "  --emulate[=t0|t1]  use the built-in emulated reader with a T=0 or T=1 card\n"
                 "                 (a session without a card type runs both)\n"
                 "  --trace        print the emulated reader's block trace\n"
                 "  --pace         let the emulated reader keep the pace of a real 9600 bit/s line\n"
                 "  --version      print the version and exit\n");
}

std::optional<Options> parseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--version") {
            std::printf("rwtool %s\n", RW_VERSION);
            std::exit(0);
        } else if ((a == "--port" || a == "--device") && i + 1 >= argc) {
            std::fprintf(stderr, "rwtool: %s needs a value\n", a.c_str());
            return std::nullopt;
        } else if (a == "--port") {
            const std::string v = argv[++i];
            if (v.size() != 1 || v[0] < '1' || v[0] > '4') {
                std::fprintf(stderr, "rwtool: --port takes 1 to 4, not '%s'\n", v.c_str());
                return std::nullopt;
            }
            o.port = static_cast<uint32_t>(v[0] - '0');
        } else if (a == "--device") {
            o.device = argv[++i];
            if (o.device.empty()) {
                std::fprintf(stderr, "rwtool: --device needs a path\n");
                return std::nullopt;
            }
        } else if (a == "--emulate") {
            o.emulate = true;
        } else if (a.rfind("--emulate=", 0) == 0) {
            o.emulate = true;
            o.emulatedCard = a.substr(10);
            if (o.emulatedCard != "t0" && o.emulatedCard != "t1") {
                std::fprintf(stderr, "rwtool: --emulate takes t0 or t1, not '%s'\n", o.emulatedCard.c_str());
                return std::nullopt;
            }
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--pace") {
            o.pace = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "rwtool: unknown option '%s'\n", a.c_str());
            return std::nullopt;
        } else if (o.command.empty()) {
            o.command = a;
        } else if (o.argument.empty()) {
            o.argument = a;
        } else {
            std::fprintf(stderr, "rwtool: too many arguments\n");
            return std::nullopt;
        }
    }
    if (o.emulate && !o.device.empty()) {
        std::fprintf(stderr, "rwtool: --device and --emulate exclude each other\n");
        return std::nullopt;
    }
    if (o.command.empty()) {
        std::fprintf(stderr, "rwtool: no command\n");
        return std::nullopt;
    }
    return o;
}

// A failed call, reported; true when the call succeeded.
bool check(const char *what, uint32_t result)
{
    if (result == RW_OK) {
        return true;
    }
    std::printf("%-10s failed: %s\n", what, describeResult(result).c_str());
    return false;
}

const char *senseText(uint32_t word)
{
    switch (word) {
    case 0x0000: return "no card in the slot";
    case 0x8000: return "a card is in the slot";
    case 0xC200: return "a T=0 card is in the slot";
    case 0xD200: return "a T=1 card is in the slot";
    default: return "unknown sense word";
    }
}

class Session {
public:
    explicit Session(uint32_t port) : port_(port) {}
    ~Session()
    {
        if (open_) {
            close();
        }
    }

    bool open()
    {
        const uint32_t r = RW_Open(port_);
        std::printf("%-10s %s\n", "open", describeResult(r).c_str());
        open_ = r == RW_OK;
        return open_;
    }

    bool close()
    {
        open_ = false;
        const uint32_t r = RW_Close(port_);
        std::printf("%-10s %s\n", "close", describeResult(r).c_str());
        return r == RW_OK;
    }

    bool sense()
    {
        uint32_t word = 0;
        uint32_t reserved = 0;
        if (!check("sense", RW_Sense(port_, 1, &word, &reserved))) {
            return false;
        }
        std::printf("%-10s 0x%04X: %s\n", "sense", word, senseText(word));
        return true;
    }

    bool activate()
    {
        if (!check("activate", RW_Activate(port_, 1, 1, 0x10, 0))) {
            return false;
        }
        RwCardInfo card{};
        if (!RW_QueryCard(port_, &card)) {
            return false;
        }
        std::printf("%-10s ATR %s\n", "activate",
                    toHex(card.atr.data(), static_cast<size_t>(card.atrLength)).c_str());
        std::printf("%-10s protocol T=%d, FI %d, DI %d (%s)", "", card.protocol, card.fi, card.di,
                    card.ppsSent ? "PPS sent" : "no PPS");
        // Block size and waiting times are what a T=1 card uses.
        if (card.protocol != 0) {
            std::printf(", IFSC %d, CWT %d ms, BWT %d ms", card.cardIfsc, card.cwtMs, card.bwtMs);
        }
        std::printf("\n");
        return true;
    }

    bool deactivate() { return reportPlain("deactivate", RW_Deactivate(port_, 1, 1)); }
    bool eject() { return reportPlain("eject", RW_Eject(port_, 1)); }

    bool apdu(const std::vector<uint8_t> &command)
    {
        static uint8_t reply[8192];
        uint32_t replyLength = 0;
        std::printf("> %s\n", toHex(command.data(), command.size()).c_str());
        const auto start = std::chrono::steady_clock::now();
        const uint32_t r = RW_Transmit(port_, 1, 1, static_cast<int32_t>(command.size()), command.data(),
                                       &replyLength, reply);
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!check("transmit", r)) {
            return false;
        }
        const size_t n = replyLength;
        if (n >= 2) {
            std::printf("< %s  (SW %02X%02X, %zu data bytes, %.1f ms)\n", toHex(reply, n).c_str(), reply[n - 2],
                        reply[n - 1], n - 2, ms);
        } else {
            std::printf("< %s  (%.1f ms)\n", toHex(reply, n).c_str(), ms);
        }
        return true;
    }

private:
    bool reportPlain(const char *what, uint32_t r)
    {
        std::printf("%-10s %s\n", what, describeResult(r).c_str());
        return r == RW_OK;
    }

    uint32_t port_;
    bool open_ = false;
};

// The script's APDUs, all parsed before anything is sent.
std::optional<std::vector<std::vector<uint8_t>>> readScript(const std::string &name)
{
    std::ifstream file;
    std::istream *in = &std::cin;
    if (name != "-") {
        file.open(name);
        if (!file) {
            std::fprintf(stderr, "rwtool: cannot read script '%s'\n", name.c_str());
            return std::nullopt;
        }
        in = &file;
    }
    std::vector<std::vector<uint8_t>> apdus;
    std::string line;
    for (int number = 1; std::getline(*in, line); ++number) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        std::string error;
        auto bytes = parseHex(line, &error);
        if (!bytes) {
            std::fprintf(stderr, "rwtool: %s:%d: %s; nothing was sent\n", name.c_str(), number, error.c_str());
            return std::nullopt;
        }
        apdus.push_back(*bytes);
    }
    return apdus;
}

// The APDUs of the guided tour, for the emulated cards' file system.
const std::vector<std::vector<uint8_t>> &tourApdus()
{
    static const std::vector<std::vector<uint8_t>> apdus = {
        {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00},  // SELECT by name
        {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01},                                      // SELECT EF 0101
        {0x00, 0xB0, 0x00, 0x00, 0x20},                                                  // READ BINARY 32
        {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x02},                                      // SELECT EF 0102
        {0x00, 0xB2, 0x02, 0x04, 0x00},                                                  // READ RECORD 2
        {0x00, 0x84, 0x00, 0x00, 0x08},                                                  // GET CHALLENGE
    };
    return apdus;
}

bool runSession(uint32_t port)
{
    Session s(port);
    if (!s.open() || !s.sense() || !s.activate()) {
        return false;
    }
    bool ok = true;
    for (const auto &apdu : tourApdus()) {
        ok = s.apdu(apdu) && ok;
    }
    ok = s.deactivate() && ok;
    return s.close() && ok;
}

bool runCommand(const Options &o)
{
    if (o.command == "session") {
        return runSession(o.port);
    }
    std::vector<std::vector<uint8_t>> apdus;
    if (o.command == "apdu" || o.command == "script") {
        if (o.argument.empty()) {
            std::fprintf(stderr, "rwtool: %s needs an argument\n", o.command.c_str());
            std::exit(EXIT_USAGE);
        }
        if (o.command == "apdu") {
            std::string error;
            auto bytes = parseHex(o.argument, &error);
            if (!bytes) {
                std::fprintf(stderr, "rwtool: bad APDU '%s': %s; nothing was sent\n", o.argument.c_str(),
                             error.c_str());
                std::exit(EXIT_USAGE);
            }
            apdus.push_back(*bytes);
        } else {
            auto script = readScript(o.argument);
            if (!script) {
                std::exit(EXIT_USAGE);
            }
            apdus = *script;
        }
    } else if (o.command != "sense" && o.command != "activate" && o.command != "deactivate" &&
               o.command != "eject") {
        std::fprintf(stderr, "rwtool: unknown command '%s'\n", o.command.c_str());
        usage(stderr);
        std::exit(EXIT_USAGE);
    }

    Session s(o.port);
    if (!s.open()) {
        return false;
    }
    bool ok = true;
    if (o.command == "sense") {
        ok = s.sense();
    } else if (o.command == "activate") {
        ok = s.activate();
    } else if (o.command == "deactivate") {
        ok = s.deactivate();
    } else if (o.command == "eject") {
        ok = s.eject();
    } else {
        ok = s.activate();
        for (size_t i = 0; ok && i < apdus.size(); ++i) {
            ok = s.apdu(apdus[i]);
        }
    }
    return s.close() && ok;
}

}  // namespace

int main(int argc, char **argv)
{
    const auto options = parseOptions(argc, argv);
    if (!options) {
        usage(stderr);
        return EXIT_USAGE;
    }
    Options o = *options;
    if (!o.device.empty() && !RW_BindDevice(o.port, o.device.c_str())) {
        std::fprintf(stderr, "rwtool: device path too long\n");
        return EXIT_USAGE;
    }
    if (!o.emulate) {
        return runCommand(o) ? 0 : EXIT_FAILED;
    }
    // With an emulated reader a session without a card type tours both cards.
    std::vector<std::string> cards;
    if (!o.emulatedCard.empty()) {
        cards.push_back(o.emulatedCard);
    } else if (o.command == "session") {
        cards = {"t1", "t0"};
    } else {
        cards = {"t1"};
    }
    bool ok = true;
    for (const std::string &card : cards) {
        rwtool::EmulatedReader reader(card == "t0", o.pace);
        if (!reader.start()) {
            std::fprintf(stderr, "rwtool: the emulated reader did not start\n");
            return EXIT_FAILED;
        }
        RW_BindDevice(o.port, reader.devicePath().c_str());
        std::printf("== emulated reader with a T=%c card on port %u (%s)\n", card[1], o.port,
                    reader.devicePath().c_str());
        ok = runCommand(o) && ok;
        if (o.trace) {
            std::printf("-- block trace\n%s", reader.traceText().c_str());
        }
        std::printf("\n");
    }
    return ok ? 0 : EXIT_FAILED;
}
