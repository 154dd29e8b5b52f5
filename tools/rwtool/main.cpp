// SPDX-License-Identifier: BSD-3-Clause
// rwtool: drives a reader through the library, from the command line.
//
//   rwtool [options] COMMAND [ARG]     (rwtool --help lists them)
//
// Every command opens the port first and closes it at the end, so each
// invocation stands alone; the commands that talk to the card activate it.
// `atr` and `list` use no reader.
// Results go to standard output (as text, or one JSON object a line with
// --json), everything else to standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "atr_text.h"
#include "commands.h"
#include "decode/capture.h"
#include "decode/pcapng.h"
#include "decode/redact.h"
#include "decode/card_decode.h"
#include "line/diagnose.h"
#include "emulate.h"
#include "decode/frame_decode.h"
#include "decode/bytes.h"
#include "decode/historical.h"
#include "interface/query.h"
#include "platform/port_device.h"
#include "json.h"
#include "options.h"
#include "progress.h"
#include "line/reader_device.h"
#include "line/serial_devices.h"
#include "refusal.h"
#include "emulator/reader_model.h"
#include "relay.h"
#include "trace_file.h"
#include "results.h"
#include "rwdriver.h"
#include "script.h"
#include "signals.h"

namespace {

using decode::escaped;
using decode::hex;
using decode::parseHex;
using decode::plainHex;
using rwtool::atrLists;
using rwtool::atrText;
using rwtool::describeResult;
using rwtool::kIndent;
using rwtool::JsonObject;

using rwtool::Options;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// How long a call can take, in whole seconds, as the library computes it
// from its retry policy: with a reader that falls silent, and with one that
// keeps asking.
struct WaitBound {
    int silentS;
    int askingS;
};
WaitBound waitBound(RwCall call, int32_t bwtMs = 0, int32_t ifsc = 0, int32_t commandLength = 0)
{
    const RwCallBound b = RW_CallBound(call, bwtMs, ifsc, commandLength);
    return {static_cast<int>((b.silentMs + 999) / 1000), static_cast<int>((b.askingMs + 999) / 1000)};
}

// A usage error: one line, and where the rest is, as the other tools say it.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "rwtool: %s (try rwtool --help)\n", message.c_str());
    std::exit(EXIT_USAGE);
}

// Results to standard output, as text or as JSON; the trace's relay thread
// writes here too, so each result goes out whole.
class ResultWriter {
public:
    ResultWriter(bool json, bool quiet) : json_(json), quiet_(quiet) {}
    bool json() const { return json_; }
    // -q: results only.
    bool quiet() const { return quiet_; }

    // Callers hand over both forms and one is chosen here. The text must bring its own newline,
    // while the JSON line gets one added. Control characters inside JSON strings are escaped, so
    // an object cannot spread over two lines.
    void result(const std::string &text, const JsonObject &object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string line = json_ ? object.str() + "\n" : text;
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed at once, so that a program at the other end of a pipe gets each result when it
        // happens and not when a buffer fills.
        std::fflush(stdout);
    }

    // Informational lines, for people: standard error; none with -q.
    void note(const std::string &text)
    {
        if (quiet_) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stderr, "%s\n", text.c_str());
    }

private:
    bool json_;
    bool quiet_;
    std::mutex mutex_;
};

// Starts the object that the session's methods extend with their own fields. The result is given
// both as a number and as hex: 26 becomes "result":26 and "code":"0x001A".
JsonObject resultObject(const char *event, uint32_t result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", result);
    JsonObject o;
    o.add("event", event).add("result", result).add("code", code).add("name", rwtool::resultName(result));
    return o;
}

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative. Fractions are kept: 1500 microseconds give 1.5.
double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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

// The short form for programs. The word 0x8000 tells of a card but not of its protocol, so it
// falls to the default and gives "unknown", although senseText has words for it.
const char *senseCard(uint32_t word)
{
    switch (word) {
    case 0x0000: return "none";
    case 0xC200: return "T=0";
    case 0xD200: return "T=1";
    default: return "unknown";
    }
}

// One frame of a trace: its time, the words of the trace, and the decoding;
// for programs the same object as a frame of rwsniff's capture.
void showFrame(ResultWriter &out, const decode::TimedFrame &frame, const decode::LineDecoder::Frame &f)
{
    char at[32];
    std::snprintf(at, sizeof at, "[%9.1f ms] ", static_cast<double>(frame.startUs) / 1000.0);
    std::string text = at + f.summary + "\n";
    text += std::string(14, ' ') + "frame " + decode::hex(frame.bytes) + "\n";
    for (const std::string &d : f.details) {
        text += std::string(14, ' ') + d + "\n";
    }
    out.result(text, JsonObject(decode::frameObject(frame, f)));
}

class Session {
public:
    Session(const Options &o, ResultWriter &out, rwtool::Progress &progress, std::string device,
            const rwtool::TraceRelay *relay)
        : o_(o), port_(o.port), out_(out), progress_(progress), device_(std::move(device)), relay_(relay),
          lists_(atrLists(o))
    {
    }
    ~Session()
    {
        if (open_) {
            close();
        }
    }

    bool open()
    {
        const auto start = std::chrono::steady_clock::now();
        uint32_t r = 0;
        {
            const WaitBound b = waitBound(RW_CALL_OPEN);
            rwtool::ProgressScope p(progress_, "opening " + device_ + ", waiting for the reader", b.silentS,
                                    b.askingS);
            r = RW_Open(port_);
        }
        const double ms = msSince(start);
        JsonObject o = resultObject("open", r);
        o.add("port", port_).add("device", device_).add("ms", ms);
        std::string text = format("open", describeResult(r, port_));
        open_ = r == RW_OK;
        if (r == RW_ERR_OPEN) {
            // The library says only that it failed; the device tells why.
            // A device the library refused unopened is not opened to look at it either.
            const std::optional<line::OpenDiagnosis> refused = rwtool::refusalDiagnosis(port_);
            line::OpenDiagnosis d =
                refused ? *refused : line::diagnoseOpen(device_, relay_ != nullptr && relay_->deviceFd() >= 0);
            std::string label = escaped(device_);
            if (device_.empty()) {
                // An empty RW_COMn names no device, rather than the port's standard one.
                label = "RW_COM" + std::to_string(port_);
                d = {"missing", "set but empty: it names no device", {}};
            }
            // A reader that answers, but only with requests of its own, is no
            // cable fault: the library's status says what it is.
            int32_t status = 0;
            const char *hint = RW_QueryStatus(port_, &status) ? RW_StatusHint(status) : nullptr;
            if (d.kind == "no-answer" && hint != nullptr) {
                d = {"kept-asking", "opened; the reader answered, but only with requests of its own", {hint}};
            }
            // The console's reason names its device itself.
            text += kIndent + (d.kind == "console" ? d.reason : label + ": " + d.reason) + "\n";
            for (const std::string &h : d.hints) {
                text += std::string(kIndent) + "hint: " + h + "\n";
            }
            JsonObject diagnosis;
            diagnosis.add("path", device_).add("kind", d.kind).add("reason", d.reason).add("hints", d.hints);
            o.add("diagnosis", diagnosis);
        }
        if (!open_ || !out_.quiet()) {
            out_.result(text, o);
        }
        return open_;
    }

    bool close()
    {
        open_ = false;
        return plain("close", "closing the port", waitBound(RW_CALL_READER_COMMAND),
                     [this] { return RW_Close(port_); }, out_.quiet());
    }

    // roundTrip: also say how long the reader command took there and back.
    bool sense(uint32_t *sensed = nullptr, bool roundTrip = false)
    {
        uint32_t word = 0;
        uint32_t reserved = 0;
        uint32_t r = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            const WaitBound b = waitBound(RW_CALL_READER_COMMAND);
            rwtool::ProgressScope p(progress_, "sensing the card", b.silentS, b.askingS);
            r = RW_Sense(port_, 1, &word, &reserved);
        }
        const double ms = msSince(start);
        JsonObject o = resultObject("sense", r);
        o.add("ms", ms);
        if (r != RW_OK) {
            out_.result(failed("sense", r), o);
            return false;
        }
        char head[32];
        std::snprintf(head, sizeof head, "0x%04X", word);
        o.add("sense_word", head).add("card", senseCard(word)).add("text", senseText(word));
        std::string text = format("sense", std::string(head) + ": " + senseText(word));
        if (roundTrip) {
            char line[128];
            std::snprintf(line, sizeof line, "one reader command (D0 31 sense) took %.1f ms there and back\n", ms);
            text += kIndent + std::string(line);
            o.add("round_trip_ms", ms);
        }
        out_.result(text, o);
        if (sensed != nullptr) {
            *sensed = word;
        }
        return true;
    }

    bool activate()
    {
        uint32_t r = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            const WaitBound b = waitBound(RW_CALL_ACTIVATE);
            rwtool::ProgressScope p(progress_, "activating the card", b.silentS, b.askingS);
            r = RW_Activate(port_, 1, 1, 0x10, 0);
        }
        JsonObject o = resultObject("activate", r);
        o.add("ms", msSince(start));
        if (r != RW_OK) {
            std::string text = failed("activate", r);
            // The library's code covers more than an empty slot; the reader tells.
            uint32_t word = 0;
            uint32_t reserved = 0;
            uint32_t sensed = 0;
            {
                const WaitBound b = waitBound(RW_CALL_READER_COMMAND);
                rwtool::ProgressScope p(progress_, "sensing the card", b.silentS, b.askingS);
                sensed = RW_Sense(port_, 1, &word, &reserved);
            }
            if (sensed == RW_OK && word == 0) {
                text += kIndent + std::string("no card in the slot\n");
                o.add("card", "none").add("text", "no card in the slot");
            }
            out_.result(text, o);
            return false;
        }
        RwCardInfo p{};
        if (!RW_QueryCard(port_, &p)) {
            out_.result(format("activate", "the card's parameters cannot be read"), o);
            return false;
        }
        const decode::Bytes atr(p.atr.begin(), p.atr.begin() + std::clamp<int32_t>(p.atrLength, 0, RW_ATR_SIZE));
        std::string text = format("activate", "ATR " + decode::hex(atr));
        // -q: the ATR alone.
        const std::string breakdown = atrText(atr, lists_, o_.verbose, o);
        if (!out_.quiet()) {
            text += breakdown;
        }
        const int fiValue = decode::clockRateFactor(p.fi);
        const int diValue = decode::baudRateDivisor(p.di);
        char line[256];
        std::snprintf(line, sizeof line, "protocol T=%d, Fi %d, Di %d, f max %g MHz (FI %d, DI %d, %s)", p.protocol,
                      fiValue, diValue, decode::clockMaxKHz(p.fi) / 1000.0, p.fi, p.di,
                      p.ppsSent ? "PPS sent" : "no PPS");
        text += kIndent + std::string(line);
        o.add("protocol", p.protocol).add("fi", p.fi).add("di", p.di).add("clock_rate_factor", fiValue);
        o.add("baud_rate_divisor", diValue);
        o.add("fmax_mhz", decode::clockMaxKHz(p.fi) / 1000.0).add("pps", p.ppsSent);
        // Block size and waiting times are what a T=1 card uses.
        if (p.protocol != 0) {
            std::snprintf(line, sizeof line, ", IFSC %d, CWT %d ms, BWT %d ms", p.cardIfsc, p.cwtMs, p.bwtMs);
            text += line;
            o.add("ifsc", p.cardIfsc).add("cwt_ms", p.cwtMs).add("bwt_ms", p.bwtMs);
        }
        out_.result(text + "\n", o);
        return true;
    }

    bool deactivate()
    {
        return plain("deactivate", "powering the card down", waitBound(RW_CALL_DEACTIVATE),
                     [this] { return RW_Deactivate(port_, 1, 1); });
    }
    bool eject()
    {
        return plain("eject", "ejecting the card", waitBound(RW_CALL_READER_COMMAND),
                     [this] { return RW_Eject(port_, 1); });
    }

    // Failed means that the exchange itself did not succeed. Refused means that it did, but
    // --strict does not let the response pass. runSteps ends at either.
    enum class Sent { Ok, Failed, Refused };

    Sent apdu(const std::vector<uint8_t> &command)
    {
        static uint8_t reply[8192];
        uint32_t replyLength = 0;
        // As the trace shows it: with --redact, without its secret.
        const std::vector<uint8_t> shown = o_.redact ? decode::Redactor::apdu(command) : command;
        if (!out_.json()) {
            out_.result("> " + hex(shown.data(), shown.size()) + "\n", {});
        }
        const auto start = std::chrono::steady_clock::now();
        uint32_t r = 0;
        {
            const WaitBound b = exchangeBound(command.size());
            rwtool::ProgressScope p(progress_, "exchanging an APDU with the card", b.silentS, b.askingS);
            r = RW_Transmit(port_, 1, 1, static_cast<int32_t>(command.size()), command.data(), &replyLength, reply);
        }
        const double ms = msSince(start);
        JsonObject o = resultObject("apdu", r);
        o.add("command", plainHex(shown.data(), shown.size())).add("ms", ms);
        if (r != RW_OK) {
            out_.result(failed("transmit", r), o);
            return Sent::Failed;
        }
        const size_t n = std::min<size_t>(replyLength, sizeof reply);
        o.add("response", plainHex(reply, n));
        char line[128];
        if (n < 2) {
            std::snprintf(line, sizeof line, "  (no status word, %.1f ms)", ms);
            out_.result("< " + hex(reply, n) + line + "\n", o);
            if (o_.strict) {
                JsonObject stop;
                const std::string why = "a response without a status word (--strict)";
                stop.add("event", "stopped").add("text", why).add("sw", "").add("sw_meaning", "");
                out_.result(format("stopped", why), stop);
                return Sent::Refused;
            }
            return Sent::Ok;
        }
        const uint8_t sw1 = reply[n - 2];
        const uint8_t sw2 = reply[n - 1];
        const std::string meaning = decode::statusWordMeaning(sw1, sw2);
        const std::string swText = plainHex(reply + n - 2, 2);
        const char *sw = swText.c_str();
        o.add("sw", sw).add("sw_meaning", meaning).add("data_length", static_cast<int64_t>(n - 2));
        std::snprintf(line, sizeof line, "  (SW %s, %zu data bytes, %.1f ms) ", sw, n - 2, ms);
        out_.result("< " + hex(reply, n) + line + meaning + "\n", o);
        if (o_.strict && !rwtool::statusAllowed(o_.allowed, sw1, sw2)) {
            JsonObject stop;
            const std::string why = std::string("SW ") + sw + " is not 90 00" +
                                    (o_.allowed.empty() ? "" : " or one of --strict") + " (--strict)";
            stop.add("event", "stopped").add("text", why).add("sw", sw).add("sw_meaning", meaning);
            out_.result(format("stopped", why), stop);
            return Sent::Refused;
        }
        return Sent::Ok;
    }

    // The slot's events until a signal asks to stop: the state at the start,
    // then every change, with the time of day.
    bool watch()
    {
        constexpr int kPollMs = 200;
        const auto start = std::chrono::steady_clock::now();
        uint32_t last = 0;
        bool first = true;
        while (rwtool::stopRequested() == 0) {
            uint32_t word = 0;
            uint32_t reserved = 0;
            const uint32_t r = RW_Sense(port_, 1, &word, &reserved);
            if (r != RW_OK) {
                out_.result(failed("watch", r), resultObject("watch", r));
                return false;
            }
            if (first || word != last) {
                const char *change = first ? (word == 0 ? "empty" : "present")
                                           : word == 0 ? "out" : last == 0 ? "in" : "changed";
                slotEvent(change, word, msSince(start));
                first = false;
                last = word;
            }
            if (!rwtool::pauseUnlessStopped(kPollMs)) {
                break;
            }
        }
        return true;
    }

    // The reader and the line, after a successful open.
    bool info()
    {
        RwPortInfo port{};
        JsonObject reader;
        reader.add("event", "reader");
        if (!RW_QueryPort(port_, &port)) {
            out_.result(format("reader", "the reader's identification cannot be read"), reader);
            return false;
        }
        const std::string id(port.identification.begin(),
                             port.identification.begin() +
                                 std::clamp<int32_t>(port.identificationLength, 0, RW_IDENTIFICATION_SIZE));
        reader.add("identification", id);
        out_.result(format("reader", "identification \"" + escaped(id) + "\""), reader);

        line::LineSettings s;
        bool pty = false;
        if (relay_ != nullptr && relay_->deviceFd() >= 0) {
            s = line::lineSettings(relay_->deviceFd());
            pty = relay_->devicePseudoTerminal();
        } else {
            s = line::lineSettings(line::descriptorOn(device_));
            pty = line::isPseudoTerminal(device_);
        }
        JsonObject lineObject;
        lineObject.add("event", "line").add("port", port_).add("device", device_).add("pseudo_terminal", pty);
        std::string text;
        if (s.read) {
            lineObject.add("baud", s.baud).add("data_bits", s.dataBits).add("parity", s.parity).add("stop_bits",
                                                                                                   s.stopBits);
            char line[160];
            std::snprintf(line, sizeof line, "%u bit/s, %d data bits, %s parity, %d stop bit%s", s.baud, s.dataBits,
                          s.parity == "none" ? "no" : s.parity.c_str(), s.stopBits, s.stopBits == 1 ? "" : "s");
            text = escaped(device_) + ": " + line + " (read back" +
                   (pty ? "; a pseudo-terminal holds no parity)" : ")");
        } else {
            text = escaped(device_) + ": the line settings cannot be read back";
        }
        out_.result(format("line", "port " + std::to_string(port_) + ", " + text), lineObject);
        return s.read;
    }

private:
    // The longest an APDU exchange takes with the card as it was activated.
    WaitBound exchangeBound(size_t commandLength) const
    {
        RwCardInfo p{};
        if (!RW_QueryCard(port_, &p)) {
            return {0, 0};
        }
        if (p.protocol == 0) {
            return waitBound(RW_CALL_TRANSMIT_T0);
        }
        return waitBound(RW_CALL_TRANSMIT_T1, p.bwtMs, p.cardIfsc, static_cast<int32_t>(commandLength));
    }

    // onlyFailure: say nothing when it succeeds (-q for the closing).
    template <typename Call>
    bool plain(const char *what, const char *doing, WaitBound bound, Call call, bool onlyFailure = false)
    {
        const auto start = std::chrono::steady_clock::now();
        uint32_t r = 0;
        {
            rwtool::ProgressScope p(progress_, doing, bound.silentS, bound.askingS);
            r = call();
        }
        JsonObject o = resultObject(what, r);
        o.add("ms", msSince(start));
        if (r != RW_OK || !onlyFailure) {
            out_.result(format(what, describeResult(r, port_)), o);
        }
        return r == RW_OK;
    }

    void slotEvent(const char *change, uint32_t word, double ms)
    {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const int milli = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        std::tm local{};
        std::tm utc{};
        localtime_r(&seconds, &local);
        gmtime_r(&seconds, &utc);
        char day[24];
        char hms[16];
        std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &utc);
        std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
        char ms3[8];
        std::snprintf(ms3, sizeof ms3, ".%03d", milli);
        const std::string clock = std::string(hms) + ms3;
        const std::string iso = std::string(day) + ms3 + "Z";
        const std::string what = std::string(change) == "empty"     ? "the slot is empty"
                                 : std::string(change) == "present" ? "a card is in the slot"
                                 : std::string(change) == "in"      ? "card in"
                                 : std::string(change) == "out"     ? "card out"
                                                                    : "another card";
        char word16[8];
        std::snprintf(word16, sizeof word16, "0x%04X", word);
        std::string text = clock + "  " + what;
        if (word != 0) {
            text += std::string(", ") + senseCard(word);
        }
        text += std::string(" (") + word16 + ": " + senseText(word) + ")\n";
        JsonObject o;
        o.add("event", "slot").add("change", change).add("time", iso).add("ms", ms);
        o.add("sense_word", word16).add("card", senseCard(word)).add("text", senseText(word));
        out_.result(text, o);
    }

    // Pads the name to ten columns and adds a space: "open" is followed by seven spaces,
    // "deactivate" by one. The buffer takes fifteen characters, so a longer name would be cut.
    static std::string format(const char *what, const std::string &text)
    {
        char head[16];
        std::snprintf(head, sizeof head, "%-10s ", what);
        return head + text + "\n";
    }

    // With the library's hint where the status behind the result has one.
    std::string failed(const char *what, uint32_t r) const
    {
        std::string text = format(what, "failed: " + describeResult(r, port_));
        int32_t status = 0;
        if (const char *hint = RW_QueryStatus(port_, &status) ? RW_StatusHint(status) : nullptr) {
            text += kIndent + std::string("hint: ") + hint + "\n";
        }
        return text;
    }

    const Options &o_;
    uint32_t port_;
    ResultWriter &out_;
    rwtool::Progress &progress_;
    std::string device_;
    const rwtool::TraceRelay *relay_;
    std::vector<std::string> lists_;
    // True from a successful RW_Open until close begins.
    bool open_ = false;
};

// The APDUs of the guided tour, for the emulated cards' file system.
const std::vector<std::vector<uint8_t>> &tourApdus()
{
    // The order matters: READ BINARY and READ RECORD act on the file chosen by the SELECT just
    // before them, so these pairs must stay together.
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

// What a command needs before anything is sent; a usage error ends the program.
std::vector<rwtool::ScriptStep> prepare(const Options &o)
{
    const rwtool::Command *command = rwtool::findCommand(o.command);
    if (command == nullptr) {
        usageError("unknown command '" + escaped(o.command) + "'");
    }
    if (!o.atrList.empty()) {
        // A list named on purpose must be there; the others are looked for.
        struct stat st{};
        const int fd = ::open(o.atrList.c_str(), O_RDONLY | O_CLOEXEC);
        const int error = errno;
        const bool folder = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        if (fd >= 0) {
            ::close(fd);
        }
        if (fd < 0 || folder) {
            usageError("--atr-list: cannot read '" + escaped(o.atrList) + "': " +
                       (folder ? std::string("a folder, not a list") : std::string(std::strerror(error))));
        }
    }
    std::vector<rwtool::ScriptStep> steps;
    if (command->takes == rwtool::Argument::Needed) {
        if (o.argument.empty()) {
            usageError(o.command + " needs an argument");
        }
        std::string error;
        if (o.command == "apdu") {
            auto bytes = parseHex(o.argument, &error);
            if (!bytes || !rwtool::checkApduLength(*bytes, &error)) {
                usageError("bad APDU '" + escaped(o.argument) + "': " + error + "; nothing was sent");
            }
            steps.push_back({rwtool::ScriptStep::Kind::Apdu, *bytes, 0});
        } else if (o.command == "atr") {
            auto bytes = parseHex(o.argument, &error);
            constexpr size_t kAtrMax = 33;   // TS, T0, 15 interface bytes, 15 historical bytes, TCK
            if (!bytes || bytes->empty() || bytes->size() > kAtrMax) {
                usageError("bad ATR '" + escaped(o.argument) + "': " +
                           (bytes ? "an ATR has 1 to " + std::to_string(kAtrMax) + " bytes" : error));
            }
            steps.push_back({rwtool::ScriptStep::Kind::Apdu, *bytes, 0});
        } else if (!(o.argument == "-" && isatty(STDIN_FILENO) == 1)) {
            // From a terminal the lines are read as they are typed, later.
            auto script = rwtool::readScript(o.argument, &error);
            if (!script) {
                usageError(error);
            }
            steps = *script;
        }
    } else if (!o.argument.empty() && command->takes == rwtool::Argument::None) {
        usageError(o.command + " takes no argument");
    } else if (!o.argument.empty()) {
        struct stat st{};
        const bool found = stat(o.argument.c_str(), &st) == 0;
        if (!found || !S_ISDIR(st.st_mode)) {
            usageError("list: '" + escaped(o.argument) + "' " + (found ? "is no folder" : "cannot be read: ") +
                       (found ? "" : std::strerror(errno)) + "; list takes a folder of links to serial devices");
        }
    }
    return steps;
}

// Failed: the reader or the card failed; Refused: --strict stops here.
Session::Sent runStep(Session &s, const rwtool::ScriptStep &step, ResultWriter &out, bool *ended)
{
    switch (step.kind) {
    case rwtool::ScriptStep::Kind::Apdu:
        return s.apdu(step.apdu);
    case rwtool::ScriptStep::Kind::Reset:
        return s.deactivate() && s.activate() ? Session::Sent::Ok : Session::Sent::Failed;
    case rwtool::ScriptStep::Kind::Exit: {
        JsonObject o;
        o.add("event", "exit").add("line", step.line);
        out.result("exit       the script ends at line " + std::to_string(step.line) + "\n", o);
        *ended = true;
        return Session::Sent::Ok;
    }
    }
    return Session::Sent::Failed;
}

bool runSteps(Session &s, const std::vector<rwtool::ScriptStep> &steps, ResultWriter &out)
{
    if (!s.activate()) {
        return false;
    }
    bool ended = false;
    for (const rwtool::ScriptStep &step : steps) {
        if (rwtool::stopRequested() != 0 || runStep(s, step, out, &ended) != Session::Sent::Ok) {
            return false;
        }
        if (ended) {
            break;
        }
    }
    return true;
}

// A line of standard input, waiting for it in short steps so that a signal
// ends the wait; false at the end of the input or on a stop.
bool nextLine(std::string &pending, std::string *line)
{
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            *line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        if (rwtool::stopRequested() != 0) {
            return false;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buf[1024];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Ctrl-D, or the terminal has gone: what is left is the last line.
            *line = pending;
            pending.clear();
            return !line->empty();
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

// `script -` on a terminal: each line answered as it is typed. A line that is
// no step is refused and the next one awaited; a failure of the card leaves
// the exit status 1 but lets the user go on.
bool runTyped(Session &s, ResultWriter &out)
{
    out.note("rwtool: type an APDU in hex, 'reset' or 'exit' a line (a line that ends in \\ goes on in the "
             "next); Ctrl-D ends");
    if (!s.activate()) {
        return false;
    }
    bool ok = true;
    std::string pending;
    std::string typed;
    rwtool::ScriptLines lines;
    for (int number = 1;; ++number) {
        std::fputs(lines.continuing() ? "rwtool...> " : "rwtool> ", stderr);
        std::fflush(stderr);
        if (!nextLine(pending, &typed)) {
            if (lines.continuing()) {
                std::fprintf(stderr, "\nrwtool: %s; not sent\n", lines.unfinished().c_str());
                ok = false;
            }
            break;
        }
        // The terminal dropped what was typed beyond its limit: what is left
        // may still be valid hex, but it is not what was meant.
        if (typed.size() >= rwtool::kTerminalLineMost) {
            std::fprintf(stderr,
                         "rwtool: line %d: %zu characters, the terminal's limit for a line; the rest may be cut "
                         "off, so it is not sent (end a line with \\ and go on in the next)\n",
                         number, typed.size());
            lines.clear();
            ok = false;
            continue;
        }
        std::string text;
        int first = 0;
        if (!lines.add(typed, number, &text, &first)) {
            continue;
        }
        std::optional<rwtool::ScriptStep> step;
        std::string error;
        if (!rwtool::parseScriptLine(text, first, &step, &error)) {
            std::fprintf(stderr, "rwtool: line %d: %s; not sent\n", first, error.c_str());
            ok = false;
            continue;
        }
        bool ended = false;
        const Session::Sent sent = step ? runStep(s, *step, out, &ended) : Session::Sent::Ok;
        ok = ok && sent == Session::Sent::Ok;
        if (ended || sent == Session::Sent::Refused) {
            break;
        }
    }
    return ok;
}

bool runCommand(const Options &o, const std::vector<rwtool::ScriptStep> &steps, ResultWriter &out,
                rwtool::Progress &progress, const std::string &device, const rwtool::TraceRelay *relay)
{
    Session s(o, out, progress, device, relay);
    if (rwtool::stopRequested() != 0 || !s.open()) {
        return false;
    }
    bool ok = true;
    switch (rwtool::findCommand(o.command)->id) {
    case rwtool::CommandId::Session:
        ok = s.sense() && s.activate();
        if (ok) {
            for (const auto &apdu : tourApdus()) {
                if (rwtool::stopRequested() != 0) {
                    break;
                }
                ok = s.apdu(apdu) == Session::Sent::Ok && ok;
            }
            ok = s.deactivate() && ok;
        }
        break;
    case rwtool::CommandId::Info: {
        ok = s.info();
        uint32_t word = 0;
        ok = s.sense(&word, true) && ok;
        if (word != 0 && s.activate()) {
            ok = s.deactivate() && ok;
        } else if (word != 0) {
            ok = false;
        }
        break;
    }
    case rwtool::CommandId::Sense: ok = s.sense(); break;
    case rwtool::CommandId::Activate: ok = s.activate(); break;
    case rwtool::CommandId::Deactivate: ok = s.deactivate(); break;
    case rwtool::CommandId::Eject: ok = s.eject(); break;
    case rwtool::CommandId::Watch: ok = s.watch(); break;
    case rwtool::CommandId::Script:
        // From a terminal each line is answered as it is typed.
        ok = o.argument == "-" && isatty(STDIN_FILENO) == 1 ? runTyped(s, out) : runSteps(s, steps, out);
        break;
    case rwtool::CommandId::Apdu: ok = runSteps(s, steps, out); break;
    // Answered without a reader, before any port is opened.
    case rwtool::CommandId::Atr:
    case rwtool::CommandId::List: ok = false; break;
    }
    return s.close() && ok;
}

// The device the port opens when nothing else is said.
std::string portDevice(const Options &o)
{
    if (!o.device.empty()) {
        return o.device;
    }
    std::array<char, 16> fallback{};
    const char *named = PLAT_PortDevice(static_cast<int>(o.port), fallback);
    return named != nullptr ? named : std::string();
}

// `rwtool atr HEX`: the breakdown and the card's names, with no reader.
int decodeAtrCommand(const Options &o, const decode::Bytes &atr, ResultWriter &out)
{
    JsonObject obj;
    obj.add("event", "atr");
    std::string text = atrText(atr, atrLists(o), o.verbose, obj);
    const decode::AtrBreakdown d = decode::decodeAtr(atr);
    // Each protocol once, in the order the ATR names them.
    std::vector<std::string> protocols;
    for (const int p : d.protocols) {
        const std::string name = "T=" + std::to_string(p);
        if (std::find(protocols.begin(), protocols.end(), name) == protocols.end()) {
            protocols.push_back(name);
        }
    }
    std::string named;
    for (const std::string &p : protocols) {
        named += (named.empty() ? "" : ", ") + p;
    }
    obj.add("protocols", protocols);
    // An ATR cut short names only the protocols its TD bytes carry, if any.
    const std::string said = !protocols.empty() ? "protocols " + named + "\n"
                             : d.cutShort     ? std::string("protocols unknown: the ATR is cut short\n")
                                              : std::string("protocols none: the TD bytes name T=15 alone\n");
    out.result("atr        ATR " + decode::hex(atr) + "\n" + text + kIndent + said, obj);
    return d.problems.empty() ? 0 : EXIT_FAILED;
}

// `rwtool list [DIR]`: the serial devices, and what stands against each.
int listCommand(const Options &o, ResultWriter &out)
{
    std::vector<std::string> dirs;
    if (!o.argument.empty()) {
        dirs.push_back(o.argument);
    }
    const std::vector<line::SerialDevice> devices = line::listSerialDevices(dirs);
    if (devices.empty() && !out.json()) {
        out.note("rwtool: no serial devices found (/dev/serial/by-id/, /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS*)");
    }
    for (const line::SerialDevice &d : devices) {
        std::string text = escaped(d.path);
        if (!d.target.empty()) {
            text += " -> " + escaped(d.target);
        }
        std::string remarks;
        if (d.console) {
            remarks += "  the system console, not a reader";
        }
        // The pseudo-terminal an emulator or a sniffer serves is held by it
        // and free for a program: a reader, not a device in use.
        std::string servedBy;
        std::string server;   // the program that serves it, for programs
        std::string who;
        for (const std::string &h : d.holders) {
            const bool emulator = h.size() > 14 && h.compare(h.size() - 14, 14, " (rw-emulator)") == 0;
            const bool sniffer = h.size() > 10 && h.compare(h.size() - 10, 10, " (rwsniff)") == 0;
            if (servedBy.empty() && (emulator || sniffer)) {
                server = emulator ? "rw-emulator" : "rwsniff";
                servedBy = emulator ? "an emulated reader (" + h.substr(0, h.size() - 14) + ", rw-emulator)"
                                    : "a reader behind rwsniff (" + h.substr(0, h.size() - 10) + ")";
            } else {
                who += (who.empty() ? "" : ", ") + h;
            }
        }
        if (!servedBy.empty()) {
            remarks += "  " + servedBy;
        }
        if (!who.empty()) {
            remarks += "  in use by " + who;
        }
        JsonObject obj;
        obj.add("event", "device").add("path", d.path).add("target", d.target).add("console", d.console);
        obj.add("holders", d.holders).add("served_by", server);
        out.result(text + remarks + "\n", obj);
    }
    return 0;
}

// The command on the port: a real device (traced through the relay with
// --trace) or the emulated reader.
int runOnPort(const Options &o, const std::vector<rwtool::ScriptStep> &steps, ResultWriter &out,
              rwtool::Progress &progress, const std::string &device)
{
    const int port = static_cast<int>(o.port);
    if (!o.emulate) {
        // The console nobody named is left to the library, which refuses it.
        const bool refused = rwtool::standardDeviceRefused(o);
        rwtool::TraceRelay relay;
        bool relaying = false;
        if (o.trace && !refused) {
            std::string error;
            relaying = relay.open(device, &error);
            if (!relaying) {
                out.note("rwtool: no trace: " + escaped(error));
            }
        }
        const std::string libraryDevice = relaying ? relay.libraryPath() : device;
        if (!RW_BindDevice(o.port, refused ? nullptr : libraryDevice.c_str())) {
            std::fprintf(stderr, "rwtool: device path too long\n");
            return EXIT_USAGE;
        }
        rwtool::TraceFile traced(o.redact, o.pcapng);
        if (relaying) {
            if (!traced.open(decode::unixNowUs() - relay.nowUs())) {
                std::fprintf(stderr, "rwtool: %s\n", escaped(traced.error()).c_str());
                return EXIT_FAILED;
            }
            out.note("rwtool: tracing the line of " + escaped(device));
            relay.start([&out, &traced, n = int64_t{0}](const decode::TimedFrame &frame) mutable {
                decode::TimedFrame numbered = frame;
                numbered.n = ++n;
                const decode::LineDecoder::Frame decoded = traced.record(numbered);
                showFrame(out, numbered, decoded);
            });
        }
        bool ok = runCommand(o, steps, out, progress, device, relaying ? &relay : nullptr);
        relay.stop();
        ok = traced.finish() && ok;
        return ok ? 0 : EXIT_FAILED;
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
    // One file for the cards of a session, each card's line after the other's.
    rwtool::TraceFile traced(o.redact, o.pcapng);
    if (o.trace && !traced.open(decode::unixNowUs())) {
        std::fprintf(stderr, "rwtool: %s\n", escaped(traced.error()).c_str());
        return EXIT_FAILED;
    }
    bool ok = true;
    for (const std::string &card : cards) {
        if (rwtool::stopRequested() != 0) {
            break;
        }
        rwtool::EmulatedReader reader(card == "t0", o.pace);
        const int64_t startUnixUs = decode::unixNowUs();
        if (!reader.start()) {
            std::fprintf(stderr, "rwtool: the emulated reader did not start\n");
            return EXIT_FAILED;
        }
        RW_BindDevice(o.port, reader.devicePath().c_str());
        out.note("== emulated reader with a T=" + std::string(1, card[1]) + " card on port " + std::to_string(port) +
                 " (" + reader.devicePath() + ")");
        ok = runCommand(o, steps, out, progress, reader.devicePath(), nullptr) && ok;
        if (o.trace) {
            if (!out.json()) {
                out.result("-- block trace\n", {});
            }
            traced.begin(startUnixUs);   // a line of its own
            int64_t n = 0;
            for (const emu::TraceEntry &e : reader.trace()) {
                decode::TimedFrame frame;
                frame.n = ++n;
                frame.fromHost = e.direction == emu::Direction::HostToReader;
                frame.startUs = frame.endUs = e.atMs * 1000;
                frame.bytes = e.bytes;
                decode::LineDecoder::Frame f = traced.record(frame);
                if (frame.redacted.empty()) {
                    f.summary = e.text;   // the emulator's own words (faults it made included)
                }
                showFrame(out, frame, f);
            }
        }
    }
    return traced.finish() && ok ? 0 : EXIT_FAILED;
}

}  // namespace

int main(int argc, char **argv)
{
    rwtool::Asked asked = rwtool::Asked::Run;
    std::string error;
    const auto options = rwtool::parseOptions(argc, argv, &asked, &error);
    if (asked == rwtool::Asked::Help) {
        rwtool::printUsage();
        return 0;
    }
    if (asked == rwtool::Asked::Version) {
        std::printf("rwtool %s\n", RW_VERSION);
        return 0;
    }
    if (!options) {
        usageError(error);
    }
    const Options o = *options;
    const std::vector<rwtool::ScriptStep> steps = prepare(o);
    ResultWriter out(o.json, o.quiet);
    switch (rwtool::findCommand(o.command)->id) {
    case rwtool::CommandId::Atr: return decodeAtrCommand(o, steps.front().apdu, out);
    case rwtool::CommandId::List: return listCommand(o, out);
    default: break;
    }
    const std::string device = o.emulate ? std::string() : portDevice(o);
    // What the device holds before the library or the trace's relay takes it,
    // for a stop in the middle of a call: the library gives back its own at
    // its closing, the relay at its end. The console nobody named is not
    // opened at all.
    const bool found = !o.emulate && !rwtool::standardDeviceRefused(o);
    if (found) {
        (void)line::rememberDevice(device);
    }
    // Before any thread starts, so that every thread leaves the signals to the watcher.
    std::atomic<rwtool::Progress *> shown{nullptr};
    rwtool::watchStopSignals([found, &shown] {
        line::giveBackEveryDevice();
        if (rwtool::Progress *p = shown.load()) {
            p->abandon();
        }
        std::fprintf(stderr, "rwtool: stopped by %s%s\n", rwtool::stopSignalName(rwtool::stopRequested()),
                     found ? "; the device is given back as it was" : "");
    });
    rwtool::Progress progress(STDERR_FILENO);
    shown = &progress;
    const int status = runOnPort(o, steps, out, progress, device);
    rwtool::mainEnding();
    if (rwtool::stopRequested() != 0) {
        std::fprintf(stderr, "rwtool: stopped by %s\n", rwtool::stopSignalName(rwtool::stopRequested()));
        return rwtool::stopStatus();
    }
    return status;
}
