// SPDX-License-Identifier: BSD-3-Clause
// Writes the seed corpus: each seed is a session of one target with the
// emulated reader as the peer, recorded as the input that replays it (the
// target's parameter bytes from a script, the reader's answers as raw chunks).
// Every seed is replayed once and must put the same frames on the line.
//
//   fuzz_seeds [-v] OUTPUT_FOLDER   (writes OUTPUT_FOLDER/<target>/<seed>;
//                                    -v prints the reader's trace of each)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "emulator_peer.h"
#include "targets.h"

namespace {

using fuzz::Bytes;
using Run = void (*)(fuzz::Tape &);

// The left operand is taken by value, so a chain of additions builds a new script and leaves
// shared ones such as start unchanged.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first, the order Tape::word reads: 299 becomes 2B 01. Values above 65535 lose their
// upper bits.
Bytes word(size_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }

fuzz::LiveSource liveFrom(emu::ReaderModel &model)
{
    // The model is captured by reference and must outlive the tape that holds this source.
    return [&model](int, const Bytes &frame) {
        fuzz::LiveReply reply;
        bool first = true;
        for (const emu::ReaderAnswer &out : model.onBlock(frame, sim::nowMs())) {
            if (first) {
                // A chunk has room for one delay only, so the first answer's is kept and the bytes
                // of all answers are joined behind it. No answer at all gives an empty reply,
                // which is silence.
                reply.delayMs = out.delayMs;
                first = false;
            }
            reply.bytes.insert(reply.bytes.end(), out.bytes.begin(), out.bytes.end());
        }
        return reply;
    };
}

void write(const std::filesystem::path &folder, const char *target, const std::string &name, const Bytes &input)
{
    const std::filesystem::path dir = folder / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
}

int failures = 0;
bool verbose = false;

// Runs the target twice, first against the model while the tape writes input, then from input
// alone, and compares the frames the library wrote. A seed that differs is still written, but
// makes the program exit with 1.
void seed(const std::filesystem::path &folder, const char *target, Run run, const std::string &name,
          const Bytes &script, const emu::Config &config = {})
{
    emu::ReaderModel model(config);
    Bytes input;
    {
        fuzz::Tape tape(script, liveFrom(model), &input);
        run(tape);
    }
    // Copied before the second run, which puts its own frames on the line.
    const std::vector<Bytes> recorded = sim::written(1);
    {
        // Without a live source the tape plays back its chunks and the model is not asked again,
        // so the trace printed below belongs to the recording run.
        fuzz::Tape tape(input);
        run(tape);
    }
    if (sim::written(1) != recorded) {
        std::fprintf(stderr, "%s/%s: the replay put other frames on the line\n", target, name.c_str());
        ++failures;
    }
    write(folder, target, name, input);
    std::printf("%s/%s: %zu bytes, %zu frames\n", target, name.c_str(), input.size(), recorded.size());
    if (verbose) {
        for (const emu::TraceEntry &e : model.trace()) {
            std::printf("  %s\n", emu::toText(e).c_str());
        }
    }
}

// ---- T=1 engine: selector params message/request bytes ----------------------
Bytes message(uint8_t route, const Bytes &bytes, size_t capacity = 300, size_t length = 0)
{
    // A length of 0 means the size of the bytes given. The message must not be empty, because its
    // length is stored less one and 0 would wrap to 65535.
    const size_t n = length ? length : bytes.size();
    // Only the first 16 bytes of a message go into the script, zero-filled if fewer are given.
    // Five bytes with length 40 become the route, 0, 27 00 for the length, 2C 01 for a capacity of
    // 300, those five bytes and eleven zeros.
    Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(bytes.size(), 16)));
    head.resize(std::min<size_t>(n, 16), 0);
    return Bytes{route, 0} + word(n - 1) + word(capacity) + head;
}
Bytes request(uint8_t selector, uint8_t ifs = 0) { return Bytes{selector, 0, ifs}; }

const Bytes kIdentify{0xD0, 0xC0};
const Bytes kPowerOn{0xD0, 0xE6, 0x00, 0x32};
const Bytes kSelectAid{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00};
// The final 00 is Le and asks for 256 bytes, so with SW1 SW2 the reply is 258 bytes and fits the
// default capacity of 300.
const Bytes kReadBinary{0x00, 0xB0, 0x00, 0x00, 0x00};
const Bytes kSelectBinary{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01};
const Bytes kChallenge{0x00, 0x84, 0x00, 0x00, 0x08};

void t1Seeds(const std::filesystem::path &folder)
{
    const char *t = "t1_exchange";
    const Run run = fuzz::runT1Exchange;
    // Shared opening of most seeds here: both messages take route 0, while the card's APDUs below
    // take route 2.
    const Bytes start = Bytes{0xFF} + message(0, kIdentify) + message(0, kPowerOn);
    seed(folder, t, run, "reader-and-card",
         start + request(3) + request(4, 254) + message(2, kSelectAid) + message(2, kChallenge));
    seed(folder, t, run, "requests",
         Bytes{0xFF} + request(3 | 8) + request(4 | 8, 200) + message(0, kPowerOn) + request(5) + request(5 | 8) +
             message(1, {0xD0, 0x30}));
    {
        // Long replies come chained: the reader's in 16-byte blocks, the
        // card's by its IFSD of 32 until an IFS request.
        emu::Config c;
        c.readerChunk = 16;
        seed(folder, t, run, "chained",
             start + request(3) + message(2, kSelectAid) + message(2, kSelectBinary) + message(2, kReadBinary), c);
    }
    {
        // A command longer than the card's IFSC goes out chained.
        emu::Config c;
        c.t1Ifsc = 0x10;
        Bytes chained = message(2, {0x00, 0xA4, 0x04, 0x00, 0x23}, 300, 40);
        chained[1] = 2;  // cardIfsc follows
        // Goes in between the second byte and the length, so the script starts 02 02 10 27 00. The
        // value equals t1Ifsc above, so that engine and card agree on 16 bytes a block and the 40
        // bytes need at least three blocks.
        chained.insert(chained.begin() + 2, 0x10);
        seed(folder, t, run, "chain-out", start + request(3) + chained + message(2, kChallenge), c);
    }
    {
        emu::Config c;
        c.wtxCard = emu::Counted::always();
        c.wtxReader = emu::Counted::once();
        c.abortCard = emu::Counted::once(1);
        seed(folder, t, run, "wtx-abort", start + request(3) + message(2, kChallenge) + message(2, kSelectAid), c);
    }
    {
        emu::Config c;
        c.badLrc = emu::Counted::once(1);
        c.dropReply = emu::Counted::once(3);
        c.wrongNad = emu::Counted::once(5);
        seed(folder, t, run, "faults", start + request(3) + message(2, kChallenge) + message(2, kChallenge), c);
    }
    {
        emu::Config c;
        c.card = emu::CardType::None;
        // Leaves out the power-on and puts a reader command last, so the seed also covers an
        // exchange with the reader after one with a missing card.
        seed(folder, t, run, "card-mute", Bytes{0xFF} + message(2, kChallenge) + message(0, kIdentify), c);
    }
}

// ---- ATR and activation: 40 ATR bytes, failAt, mode, requested --------------
Bytes atr40(Bytes atr)
{
    // The target takes 40 bytes before its parameters. Unpadded, the two ATR bytes of the no-card
    // seed would be followed by FF 00 02, and these would be read as ATR too.
    atr.resize(40, 0);
    return atr;
}

void atrSeeds(const std::filesystem::path &folder)
{
    const char *t = "atr";
    const Run run = fuzz::runAtr;
    emu::Config t1;
    // The ATR is used twice: the script's copy goes straight to ATR_Interpret, and the model built
    // from the same config supplies the one for the activation. Of the three bytes behind it, FF
    // lets no platform call fail, 0 is the mode and 2 the requested protocol, taken modulo 3.
    seed(folder, t, run, "t1-pps", atr40(emu::t1Atr(t1)) + Bytes{0xFF, 0, 2}, t1);
    emu::Config t1Plain;
    // 0x11 is the default FI and DI, so there are no other parameters to negotiate.
    t1Plain.t1Ta1 = 0x11;
    seed(folder, t, run, "t1-no-pps", atr40(emu::t1Atr(t1Plain)) + Bytes{0xFF, 0, 1}, t1Plain);
    emu::Config t0;
    t0.card = emu::CardType::T0;
    seed(folder, t, run, "t0", atr40(emu::t0Atr(t0)) + Bytes{0xFF, 0, 0}, t0);
    emu::Config t0Ta;
    t0Ta.card = emu::CardType::T0;
    // FI 9 and DI 4 differ from the default of 1 and 1, which gives the activation a reason for a
    // PPS.
    t0Ta.t0Ta1 = 0x94;
    seed(folder, t, run, "t0-pps", atr40(emu::t0Atr(t0Ta)) + Bytes{0xFF, 0, 2}, t0Ta);
    emu::Config none;
    none.card = emu::CardType::None;
    seed(folder, t, run, "no-card", atr40({0x3B, 0x00}) + Bytes{0xFF, 0, 2}, none);
}

// ---- T=0 path: selector [length capacity command] ---------------------------
Bytes t0Command(uint8_t selector, const Bytes &apdu, size_t capacity = 8192)
{
    // The length is stored less 4, so the APDU needs at least its four header bytes or the
    // subtraction wraps; the capacity is stored less one. READ BINARY with a capacity of 300
    // becomes the selector, 01 00, 2B 01 and the five command bytes.
    return Bytes{selector} + word(apdu.size() - 4) + word(capacity - 1) + apdu;
}

void t0Seeds(const std::filesystem::path &folder)
{
    const char *t = "t0";
    const Run run = fuzz::runT0;
    emu::Config c;
    c.card = emu::CardType::T0;
    const Bytes activate{4};
    seed(folder, t, run, "select-read",
         Bytes{0xFF} + activate + t0Command(0, kSelectAid) + t0Command(0, kSelectBinary) +
             t0Command(0, kReadBinary, 300),
         c);
    seed(folder, t, run, "transmit", Bytes{0xFF} + activate + t0Command(1, kChallenge) + t0Command(1, kSelectAid), c);
    // The read asks for 0x40 = 64 bytes with room for only 20, to reach the handling of a reply
    // that does not fit.
    seed(folder, t, run, "small-buffer",
         Bytes{0xFF} + activate + t0Command(0, kSelectBinary) + t0Command(0, {0x00, 0xB0, 0x00, 0x00, 0x40}, 20), c);
    emu::Config nine = c;
    nine.t0Use9F = true;
    seed(folder, t, run, "9f", Bytes{0xFF} + activate + t0Command(0, kSelectAid) + t0Command(0, kChallenge), nine);
    emu::Config t1;
    seed(folder, t, run, "t1-card", Bytes{0xFF} + activate + t0Command(0, kSelectAid) + t0Command(1, kChallenge), t1);

    // Crafted, no emulator: a card that asks for GET RESPONSE without end.
    Bytes endless = Bytes{0xFF} + t0Command(8, kReadBinary);
    for (int i = 0; i < 70; ++i) {
        // One chunk: kind 0 is a sound reply block without delay, 6 its INF length, and the INF
        // ends in status 61 01, which announces one more byte to fetch. With 70 of them the card
        // goes on asking far longer than a normal reply would, and then the line falls silent.
        endless = endless + Bytes{0, 6, 0xA5, 0x5A, 0x00, 0x00, 0x61, 0x01};
    }
    // Written directly, so this seed is neither replayed nor compared, and no line is printed for
    // it.
    write(folder, t, "endless-61xx", endless);
}

// ---- Exports: selectors -------------------------------------------------------
void sessionSeeds(const std::filesystem::path &folder)
{
    const char *t = "session";
    const Run run = fuzz::runSession;
    // The same selectors run against both card types, so the two seeds differ only in what the
    // emulated card makes of them.
    const Bytes tour{0xFF, 0, 1, 4, 4, 2, 3, 5, 6, 5};
    seed(folder, t, run, "t1", tour);
    emu::Config t0;
    t0.card = emu::CardType::T0;
    seed(folder, t, run, "t0", tour, t0);
    emu::Config busy;
    busy.busyMs = 400;
    seed(folder, t, run, "busy-power-down", Bytes{0xFF, 1, 2, 2, 5}, busy);
    emu::Config none;
    none.card = emu::CardType::None;
    seed(folder, t, run, "no-card", Bytes{0xFF, 0, 1, 2, 3, 5}, none);
    emu::Config other;
    other.ident = "other reader";
    seed(folder, t, run, "other-reader", Bytes{0xFF, 0, 1, 5}, other);
}

}  // namespace

int main(int argc, char **argv)
{
    // Three arguments are accepted only with -v in front, so any other first word leads to the
    // usage text.
    verbose = argc == 3 && std::string(argv[1]) == "-v";
    if (argc != 2 && !verbose) {
        std::fprintf(stderr, "usage: fuzz_seeds [-v] OUTPUT_FOLDER\n");
        return 2;
    }
    // The folder is the last argument with or without -v.
    const std::filesystem::path folder(argv[argc - 1]);
    t1Seeds(folder);
    atrSeeds(folder);
    t0Seeds(folder);
    sessionSeeds(folder);
    // A replay that differed does not stop the run: the remaining seeds are still written, and the
    // exit code reports it at the end.
    return failures == 0 ? 0 : 1;
}
