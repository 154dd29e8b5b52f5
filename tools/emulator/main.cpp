// SPDX-License-Identifier: BSD-3-Clause
// rw-emulator: an emulated reader on a pseudo-terminal. Prints the slave
// path, answers until SIGINT, SIGTERM or SIGHUP, then removes its link and
// exits 0.
// SIGUSR1 takes the card out of the slot, SIGUSR2 puts it back in.

#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "emulator/pty_emulator.h"
#include "emulator/replay.h"
#include "emulator/vpcd_card.h"
#include "line/background.h"
#include "line/command_line.h"

namespace {

// The ranges and defaults quoted here are plain text, so a changed limit in main or a changed
// default has to be changed here as well.
const char kUsage[] =
    "usage: rw-emulator [options]\n"
    "  -l, --link PATH     create a symlink PATH to the pseudo-terminal once it is served (PATH must\n"
    "                      not exist, unless a killed rw-emulator left that link behind)\n"
    "  -c, --card t0|t1|none  card in the slot (default t1)\n"
    "  --ifsc N            IFSC (TA3) of the T=1 card, 0 to 254 (default 254)\n"
    "  --t1-ta1 N          TA1 of the T=1 card (default 0x13)\n"
    "  --t0-ta1 N          TA1 of the T=0 card (default: none)\n"
    "  --t0-9f             the T=0 card announces response data with 9F xx\n"
    "  --vpcd [HOST:]PORT  in place of the built-in cards, the slot takes a vpcd card (such as vicc)\n"
    "                      that connects to PORT (0: any free one) on HOST (default 127.0.0.1);\n"
    "                      prints \"vpcd port N\" on the line after the PTY path (or the PID)\n"
    "  --vpcd-t0           present the vpcd card as a T=0 card (same TA1 and historical bytes)\n"
    "  --vpcd-timeout-ms N  a vpcd card silent for N ms is mute (default 10000)\n"
    "  --reader-chunk N    largest INF of a reader reply block (default 254)\n"
    "  -p, --pace          9600 bit/s, 11 bits per byte\n"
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
    "  --half-duplex       with --delay-reply: the reader hears nothing the host sends while\n"
    "                      it holds the late block back\n"
    "  --silent-after N    answer the first N blocks, then nothing\n"
    "  --status CC=SSSS    reader command CC (hex) is answered with status SSSS (hex)\n"
    "  --ident TEXT        identification text (default \"K-273T emulator 1.0\")\n"
    "  -t, --trace         trace every block on stderr\n"
    "  -r, --replay FILE   answer as the reader did in a capture of rwsniff (the other options do not apply)\n"
    "  -e, --replay-end    with --replay: exit once the capture is played (status 0), or once the host\n"
    "                      strays from it (status 1)\n"
    "  -b, --background    return once the link is served, print the PID on standard output (and the\n"
    "                      pseudo-terminal's path on the next line, without --link), serve on\n"
    "  --log FILE          with --background: what it prints from then on is appended to FILE (default:\n"
    "                      nowhere)\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "signals: SIGUSR1 takes the card out, SIGUSR2 puts it back (the --card type; t1 after none);\n"
    "SIGINT, SIGTERM and SIGHUP end it and remove its link\n";

// Waits up to `wait`; true when SIGINT, SIGTERM or SIGHUP (blocked) came first.
bool waitUnlessStopped(std::chrono::microseconds wait)
{
    // SIGUSR1 and SIGUSR2 are left out on purpose of this set: a card change stays pending and
    // does not end the wait.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
    }
    // The end is fixed once on the steady clock, so a wait that is interrupted and taken up again
    // does not grow, and a change of the wall clock does not matter.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Splits the rest into whole seconds and nanoseconds: 1250000000 ns become 1 s and
        // 250000000 ns. tv_nsec must stay below one second or the call is refused.
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        const int got = sigtimedwait(&stops, nullptr, &timeout);
        if (got > 0) {
            return true;
        }
        // EAGAIN is the timeout. Another error, such as EINTR, goes round the loop again with the
        // time that is left.
        if (got < 0 && errno == EAGAIN) {
            return false;
        }
    }
}

}  // namespace

// Runs in a fixed order: read the options, check them against each other, block the signals, load
// a replay, detach, set up the card, start the emulator, then wait for signals. Each step relies
// on the ones before it, above all the signal mask and the detaching, which must precede the
// emulator's thread.
int main(int argc, char **argv)
{
    // Each entry holds the long name, the short letter or 0, and whether a value follows. A name
    // added here needs its own branch in the loop below, since that chain has no final else to
    // catch a forgotten one.
    line::CommandLine args("rw-emulator", argc, argv,
                           {{"link", 'l', true},        {"card", 'c', true},        {"ifsc", 0, true},
                            {"t1-ta1", 0, true},        {"t0-ta1", 0, true},        {"t0-9f", 0, false},
                            {"reader-chunk", 0, true},  {"pace", 'p', false},       {"turnaround-ms", 0, true},
                            {"burst", 0, true},         {"packet-ms", 0, true},     {"busy-ms", 0, true},
                            {"wtx", 0, false},          {"wtx-reader", 0, false},   {"wtx-value", 0, true},
                            {"wtx-delay-ms", 0, true},  {"ask-forever", 0, true},   {"drop-reply", 0, true},
                            {"bad-lrc", 0, true},       {"wrong-nad", 0, true},     {"delay-reply", 0, true},
                            {"silent-after", 0, true},  {"status", 0, true},        {"ident", 0, true},
                            {"half-duplex", 0, false},
                            {"trace", 't', false},      {"replay", 'r', true},      {"replay-end", 'e', false},
                            {"background", 'b', false}, {"help", 'h', false},       {"version", 'V', false},
                            {"vpcd", 0, true},          {"vpcd-t0", 0, false},      {"vpcd-timeout-ms", 0, true},
                            {"log", 0, true}});
    emu::Config config;
    emu::PtyOptions options;
    bool trace = false;
    bool background = false;
    std::string log;
    bool replayEnd = false;
    std::string replayFile;
    bool vpcd = false;
    emu::VpcdOptions vpcdOptions;
    // Users count reply blocks from 1, while once() is given the number less one: "--drop-reply 3"
    // becomes once(2).
    auto nth = [&](const std::string &name, const std::string &text) {
        return emu::Counted::once(static_cast<int>(args.number(name, text, 1, 1000000)) - 1);
    };
    // Values are stored as they come, so for most options a repeated one replaces the earlier
    // value. Checks that involve two options wait until the loop is over.
    for (std::string name, value; args.next(name, value);) {
        if (name == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (name == "version") {
            std::printf("rw-emulator %s\n", RW_VERSION);
            return 0;
        } else if (name == "link") {
            options.linkPath = value;
        } else if (name == "card") {
            if (value == "t0") {
                config.card = emu::CardType::T0;
            } else if (value == "t1") {
                config.card = emu::CardType::T1;
            } else if (value == "none") {
                config.card = emu::CardType::None;
            } else {
                args.fail("--card takes t0, t1 or none, not '" + value + "'");
            }
        } else if (name == "ifsc") {
            // number() is given the bounds of the field, which is what keeps the narrowing cast
            // here and in the branches below from cutting a value.
            config.t1Ifsc = static_cast<uint8_t>(args.number(name, value, 0, 254));
        } else if (name == "t1-ta1") {
            config.t1Ta1 = static_cast<uint8_t>(args.number(name, value, 1, 255));
        } else if (name == "t0-ta1") {
            config.t0Ta1 = static_cast<uint8_t>(args.number(name, value, 1, 255));
        } else if (name == "t0-9f") {
            config.t0Use9F = true;
        } else if (name == "reader-chunk") {
            config.readerChunk = static_cast<int>(args.number(name, value, 1, 254));
        } else if (name == "pace") {
            config.pace = true;
        } else if (name == "turnaround-ms") {
            config.turnaroundMs = args.number(name, value, 0, 60000);
        } else if (name == "burst") {
            options.burstBytes = static_cast<uint32_t>(args.number(name, value, 1, 4096));
        } else if (name == "packet-ms") {
            options.packetMs = args.number(name, value, 1, 1000);
        } else if (name == "busy-ms") {
            config.busyMs = args.number(name, value, 0, 600000);
        } else if (name == "wtx") {
            config.wtxCard = emu::Counted::always();
        } else if (name == "wtx-reader") {
            config.wtxReader = emu::Counted::always();
        } else if (name == "wtx-value") {
            config.wtxValue = static_cast<uint8_t>(args.number(name, value, 1, 255));
        } else if (name == "wtx-delay-ms") {
            config.wtxReplyDelayMs = args.number(name, value, 0, 600000);
        } else if (name == "ask-forever") {
            if (value != "wtx" && value != "ifs") {
                args.fail("--ask-forever takes wtx or ifs, not '" + value + "'");
            }
            // The 1 passes over the first block and the -1 sets no limit, which gives the "from
            // the second block on" of the usage text.
            config.askForever = emu::Counted{1, -1};
            // describeBlock words these control bytes as S(WTX req) for 0xC3 and S(IFS req) for
            // 0xC1.
            config.askPcb = value == "wtx" ? 0xC3 : 0xC1;
        } else if (name == "drop-reply") {
            config.dropReply = nth(name, value);
        } else if (name == "bad-lrc") {
            config.badLrc = nth(name, value);
        } else if (name == "wrong-nad") {
            config.wrongNad = nth(name, value);
        } else if (name == "delay-reply") {
            const size_t colon = value.find(':');
            if (colon == std::string::npos) {
                args.fail("--delay-reply takes N:MS (reply block N comes MS ms late), e.g. 3:500, not '" + value + "'");
            }
            // "3:500" is cut at the colon: nth gets "3" and stores 2, and the delay becomes 500
            // ms. The first colon counts, so a second one ends up in the text for the delay.
            config.delayReply = nth(name, value.substr(0, colon));
            config.delayReplyMs = args.number(name, value.substr(colon + 1), 0, 600000);
        } else if (name == "half-duplex") {
            config.halfDuplex = true;
        } else if (name == "silent-after") {
            config.silentAfter = static_cast<int>(args.number(name, value, 0, 100000000));
        } else if (name == "status") {
            const size_t eq = value.find('=');
            // The status must have exactly four digits; in "E6=0001" the sign is at 2 and 7 - 2 -
            // 1 gives 4. The length of the command is not tested here but through its value
            // further down.
            if (eq == std::string::npos || eq == 0 || value.size() - eq - 1 != 4) {
                args.fail("--status takes CC=SSSS, e.g. E6=0001");
            }
            // All characters are checked before the conversion, because strtol alone would accept
            // a sign or leading blanks and would stop silently at the first character that is no
            // hex digit.
            const auto hexPart = [&](const std::string &part, const char *what) {
                if (part.empty() || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    args.fail("--status takes CC=SSSS in hex, e.g. E6=0001; " + std::string(what) + " '" + part +
                              "' in '" + value + "' is no hex");
                }
                return std::strtol(part.c_str(), nullptr, 16);
            };
            const long code = hexPart(value.substr(0, eq), "the command");
            const long status = hexPart(value.substr(eq + 1), "the status");
            // The cast below would cut a larger code down to another command. A string of digits
            // too long for a long is caught too, since strtol then returns LONG_MAX.
            if (code > 255) {
                args.fail("--status takes CC=SSSS, a command of two hex digits, not '" + value + "'");
            }
            // Overrides are kept by command code: options for different codes add up, and a second
            // one for the same code replaces the first. "E6=6A82" stores the bytes 0x6A and 0x82.
            config.statusOverride[static_cast<uint8_t>(code)] =
                emu::StatusOverride{static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status),
                                    emu::Counted::always()};
        } else if (name == "ident") {
            config.ident = value;
        } else if (name == "trace") {
            trace = true;
        } else if (name == "replay") {
            replayFile = value;
        } else if (name == "replay-end") {
            replayEnd = true;
        } else if (name == "background") {
            background = true;
        } else if (name == "vpcd") {
            vpcd = true;
            // The last colon parts host and port, so a host may contain colons itself:
            // "[::1]:5000" gives the host "[::1]", whose brackets are then taken off, and the port
            // 5000.
            const size_t colon = value.rfind(':');
            if (colon != std::string::npos) {
                vpcdOptions.host = value.substr(0, colon);
                if (vpcdOptions.host.size() > 2 && vpcdOptions.host.front() == '[' && vpcdOptions.host.back() == ']') {
                    vpcdOptions.host = vpcdOptions.host.substr(1, vpcdOptions.host.size() - 2);
                }
                // A value such as ":5000" has a colon but no host and is refused; leaving out the
                // colon is the way to get the default host.
                if (vpcdOptions.host.empty()) {
                    args.fail("--vpcd takes [HOST:]PORT, not '" + value + "'");
                }
            }
            // Port 0 is allowed and asks for any free port; the one really in use is read back
            // from the card later on.
            const std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
            vpcdOptions.port = static_cast<uint16_t>(args.number(name, port, 0, 65535));
        } else if (name == "vpcd-t0") {
            vpcdOptions.asT0 = true;
        } else if (name == "vpcd-timeout-ms") {
            vpcdOptions.timeoutMs = args.number(name, value, 1, 600000);
        } else if (name == "log") {
            log = value;
        }
    }
    // These checks come after the loop because options may be given in any order: --log may well
    // stand before --background.
    if (!log.empty() && !background) {
        args.fail("--log needs --background");
    }
    // Paced hand-overs shape paced bytes only.
    if (!config.pace && (options.burstBytes != 0 || options.packetMs != 0)) {
        args.fail(std::string(options.burstBytes != 0 ? "--burst" : "--packet-ms") + " needs --pace");
    }
    if (replayEnd && replayFile.empty()) {
        args.fail("--replay-end needs --replay");
    }
    if (vpcd && !replayFile.empty()) {
        args.fail("--vpcd and --replay exclude each other");
    }
    // No flag records that a timeout was given; it shows by differing from the value in a freshly
    // built VpcdOptions.
    if (!vpcd && (vpcdOptions.asT0 || vpcdOptions.timeoutMs != emu::VpcdOptions{}.timeoutMs)) {
        args.fail("--vpcd-t0 and --vpcd-timeout-ms need --vpcd");
    }
    if (trace) {
        // Runs on the emulator's thread and captures nothing, so it does not depend on the locals
        // of main. It has to be set before the options are handed to the emulator.
        options.onTrace = [](const emu::TraceEntry &e) { std::cerr << emu::toText(e) << std::endl; };
    }

    // Signals are taken by sigwait below; the emulator's thread inherits the
    // mask. A shell starts background jobs with SIGINT ignored, and an ignored
    // signal never reaches sigwait, so the default disposition comes back first.
    sigset_t signals;
    sigemptyset(&signals);
    // SIGALRM is in the set although no timer is used: the end of a replay is told with it.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
        signal(s, SIG_DFL);
        sigaddset(&signals, s);
    }
    // A thread started before this line would have the signals unblocked, and their default action
    // would then end the process without removing the link.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The end of a replay, told by the emulator's thread: SIGALRM wakes the
    // wait below, and the answers still due are given their time.
    static std::atomic<int> replayStatus{-1};
    // Static storage lets the lambda below, which captures nothing, reach both values from the
    // emulator's thread. A status of -1 means that the replay has not ended. The tail is in
    // microseconds: 50000 makes the final wait 250 ms.
    static std::atomic<int64_t> replayTailUs{0};
    if (!replayFile.empty()) {
        try {
            // Stays empty without --replay-end, so the end of the capture then raises no signal
            // and the program serves on.
            std::function<void(bool, int64_t)> ended;
            if (replayEnd) {
                ended = [](bool played, int64_t tailUs) {
                    // The order matters: the tail is stored before the status and the status
                    // before the signal, so once the main thread wakes and sees a status of 0 or
                    // 1, the tail is there as well.
                    replayTailUs = tailUs;
                    replayStatus = played ? 0 : 1;
                    kill(getpid(), SIGALRM);
                };
            }
            // Has to come before the emulator is built, which takes its own copy of the options
            // and, in a replay, its answers from options.answer. An exception ends the program
            // before there is a terminal or a link.
            emu::playBack(replayFile, options, ended);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "rw-emulator: %s\n", e.what());
            return 1;
        }
    }
    // Detaching has to come before emulator.start() creates its thread, because a fork carries
    // over only the calling thread.
    line::Background detached("rw-emulator", background, log);
    // Shared between main and the configuration, so that main can still reach the card at the end
    // and stop it.
    std::shared_ptr<emu::VpcdCard> vpcdCard;
    std::string told;   // lines after the PTY path, or after the PID
    if (vpcd) {
        // These messages go to standard error whether or not --trace is given.
        vpcdOptions.log = [](const std::string &text) { std::fprintf(stderr, "rw-emulator: vpcd: %s\n", text.c_str()); };
        try {
            vpcdCard = std::make_shared<emu::VpcdCard>(vpcdOptions);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "rw-emulator: %s\n", e.what());
            return 1;
        }
        // Must be set before the emulator is built, since the configuration is passed to it by
        // value and later changes here would not reach the model.
        config.slotCard = vpcdCard;
        // Asks the card for its port instead of repeating the option, because with port 0 the
        // number is known only now.
        told = "vpcd port " + std::to_string(vpcdCard->port()) + "\n";
    }
    emu::PtyEmulator emulator(config, options);
    try {
        // When start() returns, the thread is running and the link, if one is wanted, exists. Only
        // then is there a path to print.
        emulator.start();
    } catch (const std::exception &e) {
        // Nothing is left to undo here: start() closes what it opened before it passes the
        // exception on.
        std::fprintf(stderr, "rw-emulator: %s\n", e.what());
        return 1;
    }
    if (!background) {
        std::printf("%s\n%s", emulator.slavePath().c_str(), told.c_str());
        // Standard output is fully buffered when it is a pipe, and the program now waits for
        // signals; without the flush a script reading the path would go on waiting for it.
        std::fflush(stdout);
    }
    // Without --link the caller has no other way to learn the terminal, so its path goes first and
    // the vpcd line follows. With --link only the vpcd line, if there is one, is passed.
    detached.ready(options.linkPath.empty() ? emulator.slavePath() + "\n" + told : told);

    // The card type that SIGUSR2 inserts is settled once, from the options; an empty slot at the
    // start still needs a type to insert, and that is T=1.
    const emu::CardType inserted = config.card == emu::CardType::None ? emu::CardType::T1 : config.card;
    int status = 0;
    for (;;) {
        int received = 0;
        // Signals are taken here as ordinary return values and not in a handler, which is why the
        // branches below may lock the model's mutex through withModel.
        sigwait(&signals, &received);
        if (received == SIGUSR1) {
            // withModel holds the lock that is also held while a block is answered, so the card
            // leaves between two blocks and not in the middle of one.
            emulator.withModel([](emu::ReaderModel &model) { model.removeCard(); });
        } else if (received == SIGUSR2) {
            emulator.withModel([inserted](emu::ReaderModel &model) { model.insertCard(inserted); });
        } else if (received == SIGALRM) {
            // A SIGALRM sent from elsewhere before the replay has ended finds -1 here and is
            // ignored.
            if (replayStatus.load() < 0) {
                continue;
            }
            // Time for the last answers to cross, and for the host to read
            // them; a stop signal cuts it short.
            (void)waitUnlessStopped(std::chrono::microseconds(replayTailUs.load()) + std::chrono::milliseconds(200));
            // Taken even when a stop signal cut the wait short, so the exit status still tells how
            // the replay went: 0 when played to its end, 1 when the host strayed.
            status = replayStatus.load();
            break;
        } else {
            // SIGINT, SIGTERM and SIGHUP end up here and leave the status at 0.
            break;
        }
    }
    // Has to come before emulator.stop(), which joins the thread that may be waiting for this
    // card. The other way round, leaving could take as long as the card's timeout.
    if (vpcdCard) {
        vpcdCard->stop();   // a wait for a slow card ends now
    }
    // Joins the thread and removes the link. The destructor calls stop() again, which then finds
    // the emulator inactive and returns.
    emulator.stop();
    return status;
}
