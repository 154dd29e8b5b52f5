// SPDX-License-Identifier: BSD-3-Clause
// rwsniff: stands between any program and a real reader, relays every byte
// as it comes and shows every frame of both directions, decoded.
//
//   rwsniff --device DEVICE --link PATH [--capture FILE] [--json] [--gap-ms N]
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sniffer.h"

namespace {

const char kUsage[] =
    "usage: rwsniff --device DEVICE --link PATH [--capture FILE] [--json] [--gap-ms N]\n"
    "  --device DEVICE  the reader's serial device (opened exclusive, raw, 9600 8E1, DTR and RTS on)\n"
    "  --link PATH      made a link to the pseudo-terminal the program opens; must not exist\n"
    "  --capture FILE   every frame as a JSON line (direction, time, bytes), for rw-emulator --replay\n"
    "  --json           the trace on standard output as those JSON lines\n"
    "  --gap-ms N       silence that ends a frame cut short (default 100, the library's interval time-out)\n"
    "  --version        print the version and exit\n"
    "Point the program at PATH (RW_COM1=PATH, a reader.conf DEVICENAME, a Wine COM port).\n"
    "Stops on SIGINT, SIGTERM or SIGHUP and removes PATH.\n";

[[noreturn]] void usage(const std::string &problem)
{
    if (!problem.empty()) {
        std::fprintf(stderr, "rwsniff: %s\n", problem.c_str());
    }
    std::fputs(kUsage, stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    sniff::SniffOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("rwsniff %s\n", RW_VERSION);
            return 0;
        } else if (arg == "--device") {
            options.device = value();
        } else if (arg == "--link") {
            options.link = value();
        } else if (arg == "--capture") {
            options.capture = value();
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--gap-ms") {
            const std::string v = value();
            char *end = nullptr;
            errno = 0;
            const long ms = std::strtol(v.c_str(), &end, 10);
            if (*end != '\0' || errno != 0 || ms < 1 || ms > 60000) {
                usage("--gap-ms takes 1 to 60000");
            }
            options.gapMs = ms;
        } else {
            usage("unknown option " + arg);
        }
    }
    if (options.device.empty() || options.link.empty()) {
        usage("--device and --link are needed");
    }
    // Taken through a signalfd by the relay. A shell starts background jobs
    // with SIGINT ignored, and an ignored signal never arrives: the default
    // disposition comes back first.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        signal(s, SIG_DFL);
        sigaddset(&set, s);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // A program that goes away while its bytes are written must not end the relay.
    signal(SIGPIPE, SIG_IGN);
    return sniff::runSniffer(options);
}
