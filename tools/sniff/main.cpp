// SPDX-License-Identifier: BSD-3-Clause
// rwsniff: stands between any program and a real reader, relays every byte
// as it comes and shows every frame of both directions, decoded.
//
//   rwsniff --device DEVICE --link PATH [--capture FILE] [--pcapng FILE] [--redact] [--json] [--gap-ms N] [--background [--log FILE]]
//   rwsniff --convert CAPTURE --pcapng FILE [--capture FILE] [--redact]
#include <signal.h>

#include <cstdio>
#include <string>

#include "line/background.h"
#include "convert.h"
#include "line/command_line.h"
#include "sniffer.h"

namespace {

const char kUsage[] =
    "usage: rwsniff --device DEVICE --link PATH [options]\n"
    "       rwsniff --convert CAPTURE --pcapng FILE [--capture FILE] [--redact]\n"
    "  -d, --device DEVICE  the reader's serial device (opened exclusive, raw, 9600 8E1, DTR and RTS on)\n"
    "  -l, --link PATH      made a link to the pseudo-terminal the program opens, once it is served;\n"
    "                       must not exist\n"
    "  -c, --capture FILE   every frame as a JSON line (direction, time, bytes), for rw-emulator --replay\n"
    "  -P, --pcapng FILE    every frame, card message and event as a pcapng file for Wireshark\n"
    "                       (the line's frames need the rwline dissector the tools install)\n"
    "  -r, --redact         replace the secret data of VERIFY, CHANGE REFERENCE DATA and the other\n"
    "                       commands that carry a PIN or key with 2A bytes, in every output\n"
    "  -C, --convert CAPTURE  write the capture (JSON lines) as --pcapng FILE, and with --capture\n"
    "                       as JSON lines again (with --redact: redacted); no device is used\n"
    "  -j, --json           the trace on standard output as those JSON lines\n"
    "  -g, --gap-ms N       silence that ends a frame cut short (1 to 60000, default 100, the library's\n"
    "                       interval time-out)\n"
    "  -b, --background     return once PATH is served, print the PID, relay on (the trace to --log or\n"
    "                       nowhere, the frames to --capture)\n"
    "  --log FILE           with --background: the trace and the messages are appended to FILE\n"
    "  -h, --help           print this help and exit\n"
    "  -V, --version        print the version and exit\n"
    "Point the program at PATH (RW_COM1=PATH, a reader.conf DEVICENAME, a Wine COM port).\n"
    "Holds at most 4096 bytes the program has not read, as a serial device does; more are dropped.\n"
    "Stops on SIGINT, SIGTERM or SIGHUP and removes PATH; a failed write of the trace, the capture\n"
    "or the pcapng file stops it with status 1. Without --redact the captures hold PINs and keys.\n";

}  // namespace

int main(int argc, char **argv)
{
    line::CommandLine args("rwsniff", argc, argv,
                           {{"device", 'd', true},
                            {"link", 'l', true},
                            {"capture", 'c', true},
                            {"pcapng", 'P', true},
                            {"redact", 'r', false},
                            {"convert", 'C', true},
                            {"json", 'j', false},
                            {"gap-ms", 'g', true},
                            {"background", 'b', false},
                            {"log", 0, true},
                            {"help", 'h', false},
                            {"version", 'V', false}});
    sniff::SniffOptions options;
    bool background = false;
    std::string convert;
    std::string log;
    for (std::string name, value; args.next(name, value);) {
        if (name == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (name == "version") {
            std::printf("rwsniff %s\n", RW_VERSION);
            return 0;
        } else if (name == "device") {
            options.device = value;
        } else if (name == "link") {
            options.link = value;
        } else if (name == "capture") {
            options.capture = value;
        } else if (name == "pcapng") {
            options.pcapng = value;
        } else if (name == "redact") {
            options.redact = true;
        } else if (name == "convert") {
            convert = value;
        } else if (name == "json") {
            options.json = true;
        } else if (name == "gap-ms") {
            options.gapMs = args.number(name, value, 1, 60000);
        } else if (name == "background") {
            background = true;
        } else if (name == "log") {
            log = value;
        }
    }
    if (!log.empty() && !background) {
        args.fail("--log needs --background");
    }
    if (!convert.empty()) {
        if (!options.device.empty() || !options.link.empty() || background) {
            args.fail("--convert reads a capture: no --device, --link or --background");
        }
        if (options.pcapng.empty() && options.capture.empty()) {
            args.fail("--convert needs --pcapng FILE or --capture FILE");
        }
        return sniff::convertCapture(convert, options);
    }
    if (options.device.empty() || options.link.empty()) {
        args.fail("--device and --link are needed");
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
    // A program that goes away while its bytes are written must not end the
    // relay; a write to a closed standard output fails (and is reported).
    signal(SIGPIPE, SIG_IGN);
    line::Background detached("rwsniff", background, log);
    options.serving = [&detached] { detached.ready(); };
    return sniff::runSniffer(options);
}
