// SPDX-License-Identifier: BSD-3-Clause
// rw-emulator: an emulated reader on a pseudo-terminal. Prints the slave
// path, answers until SIGINT or SIGTERM, then removes its link and exits 0.
// SIGUSR1 takes the card out of the slot, SIGUSR2 puts it back in.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "emulator/pty_emulator.h"
#include "emulator/replay.h"

namespace {

const char kUsage[] =
    "usage: rw-emulator [options]\n"
    "  --link PATH         create a symlink PATH to the pseudo-terminal (PATH must not\n"
    "                      exist, unless a killed rw-emulator left that link behind)\n"
    "  --card t0|t1|none   card in the slot (default t1)\n"
    "  --ifsc N            IFSC (TA3) of the T=1 card (default 254)\n"
    "  --t1-ta1 N          TA1 of the T=1 card (default 0x13)\n"
    "  --t0-ta1 N          TA1 of the T=0 card (default: none)\n"
    "  --t0-9f             the T=0 card announces response data with 9F xx\n"
    "  --reader-chunk N    largest INF of a reader reply block (default 254)\n"
    "  --pace              9600 bit/s, 11 bits per byte\n"
    "  --turnaround-ms N   silence before every reply block\n"
    "  --burst N           with --pace: hand bytes over N at a time, as a receive FIFO\n"
    "  --packet-ms N       with --pace: hand bytes over every N ms, as a USB adapter\n"
    "  --busy-ms N         power-down answers busy for N ms\n"
    "  --wtx               the T=1 card asks for WTX before every reply\n"
    "  --wtx-reader        the reader asks for WTX before every reply\n"
    "  --wtx-value N       INF of the WTX requests (default 2)\n"
    "  --wtx-delay-ms N    reply delay after the WTX response\n"
    "  --ask-forever wtx|ifs  from the second block on, answer every block with S(WTX request)\n"
    "                      or S(IFS request) and nothing else\n"
    "  --drop-reply N      reply block number N (from 1) is not sent\n"
    "  --bad-lrc N         reply block number N has a wrong LRC\n"
    "  --wrong-nad N       reply block number N has NAD 0x20\n"
    "  --delay-reply N:MS  reply block number N comes MS ms late\n"
    "  --silent-after N    answer the first N blocks, then nothing\n"
    "  --status CC=SSSS    reader command CC (hex) is answered with status SSSS (hex)\n"
    "  --ident TEXT        identification text (default \"K-273T emulator 1.0\")\n"
    "  --trace             trace every block on stderr\n"
    "  --replay FILE       answer as the reader did in a capture of rwsniff (the other options do not apply)\n"
    "  --version           print the version and exit\n"
    "signals: SIGUSR1 takes the card out, SIGUSR2 puts it back (the --card type; t1 after none)\n";

[[noreturn]] void usage(const std::string &problem)
{
    if (!problem.empty()) {
        std::fprintf(stderr, "rw-emulator: %s\n", problem.c_str());
    }
    std::fputs(kUsage, stderr);
    std::exit(2);
}

long number(const std::string &text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
        usage("bad number '" + text + "'");
    }
    return v;
}

emu::Counted nth(const std::string &text) { return emu::Counted::once(static_cast<int>(number(text, 1, 1000000)) - 1); }

}  // namespace

int main(int argc, char **argv)
{
    emu::Config config;
    emu::PtyOptions options;
    bool trace = false;
    std::string replayFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("rw-emulator %s\n", RW_VERSION);
            return 0;
        } else if (arg == "--link") {
            options.linkPath = value();
        } else if (arg == "--card") {
            const std::string v = value();
            if (v == "t0") {
                config.card = emu::CardType::T0;
            } else if (v == "t1") {
                config.card = emu::CardType::T1;
            } else if (v == "none") {
                config.card = emu::CardType::None;
            } else {
                usage("--card takes t0, t1 or none");
            }
        } else if (arg == "--ifsc") {
            config.t1Ifsc = static_cast<uint8_t>(number(value(), 0, 254));
        } else if (arg == "--t1-ta1") {
            config.t1Ta1 = static_cast<uint8_t>(number(value(), 1, 255));
        } else if (arg == "--t0-ta1") {
            config.t0Ta1 = static_cast<uint8_t>(number(value(), 1, 255));
        } else if (arg == "--t0-9f") {
            config.t0Use9F = true;
        } else if (arg == "--reader-chunk") {
            config.readerChunk = static_cast<int>(number(value(), 1, 254));
        } else if (arg == "--pace") {
            config.pace = true;
        } else if (arg == "--turnaround-ms") {
            config.turnaroundMs = number(value(), 0, 60000);
        } else if (arg == "--burst") {
            options.burstBytes = static_cast<uint32_t>(number(value(), 1, 4096));
        } else if (arg == "--packet-ms") {
            options.packetMs = number(value(), 1, 1000);
        } else if (arg == "--busy-ms") {
            config.busyMs = number(value(), 0, 600000);
        } else if (arg == "--wtx") {
            config.wtxCard = emu::Counted::always();
        } else if (arg == "--wtx-reader") {
            config.wtxReader = emu::Counted::always();
        } else if (arg == "--wtx-value") {
            config.wtxValue = static_cast<uint8_t>(number(value(), 1, 255));
        } else if (arg == "--wtx-delay-ms") {
            config.wtxReplyDelayMs = number(value(), 0, 600000);
        } else if (arg == "--ask-forever") {
            const std::string v = value();
            if (v != "wtx" && v != "ifs") {
                usage("--ask-forever takes wtx or ifs");
            }
            config.askForever = emu::Counted{1, -1};
            config.askPcb = v == "wtx" ? 0xC3 : 0xC1;
        } else if (arg == "--drop-reply") {
            config.dropReply = nth(value());
        } else if (arg == "--bad-lrc") {
            config.badLrc = nth(value());
        } else if (arg == "--wrong-nad") {
            config.wrongNad = nth(value());
        } else if (arg == "--delay-reply") {
            const std::string v = value();
            const size_t colon = v.find(':');
            config.delayReply = nth(v.substr(0, colon));
            if (colon != std::string::npos) {
                config.delayReplyMs = number(v.substr(colon + 1), 0, 600000);
            }
        } else if (arg == "--silent-after") {
            config.silentAfter = static_cast<int>(number(value(), 0, 100000000));
        } else if (arg == "--status") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || v.size() - eq - 1 != 4) {
                usage("--status takes CC=SSSS, e.g. E6=0001");
            }
            const long code = number("0x" + v.substr(0, eq), 0, 255);
            const long status = number("0x" + v.substr(eq + 1), 0, 0xFFFF);
            config.statusOverride[static_cast<uint8_t>(code)] =
                emu::StatusOverride{static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status),
                                    emu::Counted::always()};
        } else if (arg == "--ident") {
            config.ident = value();
        } else if (arg == "--trace") {
            trace = true;
        } else if (arg == "--replay") {
            replayFile = value();
        } else {
            usage("unknown option " + arg);
        }
    }
    if (trace) {
        options.onTrace = [](const emu::TraceEntry &e) { std::cerr << emu::toText(e) << std::endl; };
    }

    // Signals are taken by sigwait below; the emulator's thread inherits the
    // mask. A shell starts background jobs with SIGINT ignored, and an ignored
    // signal never reaches sigwait, so the default disposition comes back first.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (!replayFile.empty()) {
        try {
            emu::playBack(replayFile, options);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "rw-emulator: %s\n", e.what());
            return 1;
        }
    }
    emu::PtyEmulator emulator(config, options);
    try {
        emulator.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rw-emulator: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", emulator.slavePath().c_str());
    std::fflush(stdout);

    const emu::CardType inserted = config.card == emu::CardType::None ? emu::CardType::T1 : config.card;
    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        if (received == SIGUSR1) {
            emulator.withModel([](emu::ReaderModel &model) { model.removeCard(); });
        } else if (received == SIGUSR2) {
            emulator.withModel([inserted](emu::ReaderModel &model) { model.insertCard(inserted); });
        } else {
            break;
        }
    }
    emulator.stop();
    return 0;
}
