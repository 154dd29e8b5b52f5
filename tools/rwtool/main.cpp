// SPDX-License-Identifier: BSD-3-Clause
// rwtool: drives a reader through the library, from the command line.
//
//   rwtool [--port N] [--device PATH | --emulate[=t0|t1]] [--trace] [--pace] [--json]
//          [--strict[=SW,...]] [--atr-list FILE] COMMAND [ARG]
//
// Every command opens the port first and closes it at the end, so each
// invocation stands alone; the commands that talk to the card activate it.
// Results go to standard output (as text, or one JSON object a line with
// --json), everything else to standard error.
#include <dirent.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/capture.h"
#include "decode/card_decode.h"
#include "line/diagnose.h"
#include "emulate.h"
#include "decode/frame_decode.h"
#include "hex.h"
#include "interface/query.h"
#include "json.h"
#include "progress.h"
#include "line/reader_device.h"
#include "emulator/reader_model.h"
#include "relay.h"
#include "results.h"
#include "rwdriver.h"
#include "script.h"

namespace {

using rwtool::describeResult;
using rwtool::escaped;
using rwtool::JsonObject;
using rwtool::parseHex;
using rwtool::toHex;
using rwtool::toPlainHex;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr const char *kSystemAtrList = "/usr/share/pcsc/smartcard_list.txt";

struct Options {
    uint32_t port = 1;
    std::string device;
    bool emulate = false;
    std::string emulatedCard;  // "t0", "t1", or empty for both in a session
    bool trace = false;
    bool pace = false;
    bool json = false;
    bool strict = false;
    std::vector<std::string> allowed;  // status words --strict lets pass besides 90 00
    std::string atrList = kSystemAtrList;
    std::string command;
    std::string argument;
};

void usage(std::FILE *out)
{
    std::fprintf(out,
                 "usage: rwtool [--port N] [--device PATH | --emulate[=t0|t1]] [--trace] [--pace] [--json]\n"
                 "              [--strict[=SW,...]] [--atr-list FILE] COMMAND [ARG]\n"
                 "\n"
                 "commands:\n"
                 "  info           the reader's identification, the line, the card and its decoded ATR,\n"
                 "                 and the time one reader command takes there and back\n"
                 "  sense          show whether a card is in the slot and its protocol\n"
                 "  activate       power the card up and show its decoded ATR\n"
                 "  apdu HEX       activate the card and send one APDU (hex, spaces optional)\n"
                 "  script FILE    activate the card and run FILE: a hex APDU a line, 'reset' (power\n"
                 "                 the card down and up again), 'exit' (end here); '#' starts a comment,\n"
                 "                 '-' reads standard input\n"
                 "  deactivate     power the card down\n"
                 "  eject          eject the card\n"
                 "  session        open, sense, activate, a few APDUs, deactivate, close\n"
                 "\n"
                 "options:\n"
                 "  --port N       port 1 to 4 (default 1)\n"
                 "  --device PATH  serial device of the port (default: RW_COMn, else /dev/ttyS<n-1>)\n"
                 "  --emulate[=t0|t1]  use the built-in emulated reader with a T=0 or T=1 card\n"
                 "                 (a session without a card type runs both)\n"
                 "  --trace        show every frame on the line, decoded: on a device, as it crosses;\n"
                 "                 with --emulate, the emulated reader's trace at the end\n"
                 "  --pace         let the emulated reader keep the pace of a real 9600 bit/s line\n"
                 "  --json         results as one JSON object a line\n"
                 "  --strict[=SW,...]  end the APDUs with exit status 1 at a status word other than\n"
                 "                 90 00 and those listed (e.g. 6283,61xx)\n"
                 "  --atr-list FILE  names of known ATRs (default %s)\n"
                 "  --version      print the version and exit\n"
                 "\n"
                 "exit status: 0 success, 1 a failure of the reader or the card, 2 a usage error\n",
                 kSystemAtrList);
}

[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "rwtool: %s\n", message.c_str());
    std::exit(EXIT_USAGE);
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
        } else if ((a == "--port" || a == "--device" || a == "--atr-list") && i + 1 >= argc) {
            std::fprintf(stderr, "rwtool: %s needs a value\n", a.c_str());
            return std::nullopt;
        } else if (a == "--port") {
            const std::string v = argv[++i];
            if (v.size() != 1 || v[0] < '1' || v[0] > '4') {
                std::fprintf(stderr, "rwtool: --port takes 1 to 4, not '%s'\n", escaped(v).c_str());
                return std::nullopt;
            }
            o.port = static_cast<uint32_t>(v[0] - '0');
        } else if (a == "--device") {
            o.device = argv[++i];
            if (o.device.empty()) {
                std::fprintf(stderr, "rwtool: --device needs a path\n");
                return std::nullopt;
            }
        } else if (a == "--atr-list") {
            o.atrList = argv[++i];
        } else if (a == "--emulate") {
            o.emulate = true;
        } else if (a.rfind("--emulate=", 0) == 0) {
            o.emulate = true;
            o.emulatedCard = a.substr(10);
            if (o.emulatedCard != "t0" && o.emulatedCard != "t1") {
                std::fprintf(stderr, "rwtool: --emulate takes t0 or t1, not '%s'\n", escaped(o.emulatedCard).c_str());
                return std::nullopt;
            }
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--pace") {
            o.pace = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a.rfind("--strict=", 0) == 0) {
            o.strict = true;
            std::string error;
            const auto list = rwtool::parseStatusList(a.substr(9), &error);
            if (!list) {
                std::fprintf(stderr, "rwtool: --strict: %s\n", error.c_str());
                return std::nullopt;
            }
            o.allowed = *list;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "rwtool: unknown option '%s'\n", escaped(a).c_str());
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

// Results to standard output, as text or as JSON; the trace's relay thread
// writes here too, so each result goes out whole.
class Output {
public:
    explicit Output(bool json) : json_(json) {}
    bool json() const { return json_; }

    void result(const std::string &text, const JsonObject &object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string line = json_ ? object.str() + "\n" : text;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    // Informational lines, for people: standard error.
    void note(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stderr, "%s\n", text.c_str());
    }

private:
    bool json_;
    std::mutex mutex_;
};

JsonObject resultObject(const char *event, uint32_t result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", result);
    JsonObject o;
    o.add("event", event).add("result", result).add("code", code).add("name", rwtool::resultName(result));
    return o;
}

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

const char *senseCard(uint32_t word)
{
    switch (word) {
    case 0x0000: return "none";
    case 0xC200: return "T=0";
    case 0xD200: return "T=1";
    default: return "unknown";
    }
}

constexpr const char *kIndent = "           ";

// One frame of a trace: its time, the words of the trace, and the decoding;
// for programs the same object as a frame of rwsniff's capture.
void showFrame(Output &out, const decode::TimedFrame &frame, const decode::LineDecoder::Frame &f)
{
    char at[32];
    std::snprintf(at, sizeof at, "[%9.1f ms] ", static_cast<double>(frame.startUs) / 1000.0);
    std::string text = at + f.summary + "\n";
    text += std::string(14, ' ') + "frame " + emu::hex(frame.bytes) + "\n";
    for (const std::string &d : f.details) {
        text += std::string(14, ' ') + d + "\n";
    }
    out.result(text, JsonObject(decode::frameObject(frame, f)));
}

struct LineSettings {
    bool read = false;
    uint32_t baud = 0;
    int dataBits = 0;
    std::string parity;
    int stopBits = 0;
};

// The descriptor this process holds open on the device (the library's), or -1.
int ownDescriptorOf(const std::string &path)
{
    struct stat device{};
    if (stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) {
        return -1;
    }
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent *e = readdir(fds)) {
        struct stat st{};
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(fds) && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == device.st_rdev) {
            found = fd;
            break;
        }
    }
    closedir(fds);
    return found;
}

LineSettings settingsOfFd(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return {};
    }
    LineSettings s;
    s.read = true;
    const speed_t speed = cfgetospeed(&t);
    static const std::pair<speed_t, uint32_t> speeds[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},
                                                          {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                                                          {B57600, 57600}, {B115200, 115200}};
    for (const auto &[code, baud] : speeds) {
        if (code == speed) s.baud = baud;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    s.dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    s.parity = (t.c_cflag & PARENB) == 0 ? "none" : (t.c_cflag & PARODD) ? "odd" : "even";
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return s;
}

class Session {
public:
    Session(const Options &o, Output &out, rwtool::Progress &progress, std::string device,
            const rwtool::LineRelay *relay)
        : o_(o), port_(o.port), out_(out), progress_(progress), device_(std::move(device)), relay_(relay)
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
            rwtool::ProgressScope p(progress_, "opening " + device_ + ", waiting for the reader");
            r = RW_Open(port_);
        }
        const double ms = msSince(start);
        JsonObject o = resultObject("open", r);
        o.add("port", port_).add("device", device_).add("ms", ms);
        std::string text = format("open", describeResult(r, port_));
        open_ = r == RW_OK;
        if (r == RW_ERR_OPEN) {
            // The library says only that it failed; the device tells why.
            line::OpenDiagnosis d = line::diagnoseOpen(device_, relay_ != nullptr && relay_->deviceFd() >= 0);
            std::string label = escaped(device_);
            if (device_.empty()) {
                // An empty RW_COMn names no device, rather than the port's standard one.
                label = "RW_COM" + std::to_string(port_);
                d = {"missing", "set but empty: it names no device", {}};
            }
            text += kIndent + label + ": " + d.reason + "\n";
            for (const std::string &h : d.hints) {
                text += std::string(kIndent) + "hint: " + h + "\n";
            }
            JsonObject diagnosis;
            diagnosis.add("path", device_).add("kind", d.kind).add("reason", d.reason).add("hints", d.hints);
            o.add("diagnosis", diagnosis);
        }
        out_.result(text, o);
        return open_;
    }

    bool close()
    {
        open_ = false;
        return plain("close", "closing the port", [this] { return RW_Close(port_); });
    }

    // roundTrip: also say how long the reader command took there and back.
    bool sense(uint32_t *sensed = nullptr, bool roundTrip = false)
    {
        uint32_t word = 0;
        uint32_t reserved = 0;
        uint32_t r = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            rwtool::ProgressScope p(progress_, "sensing the card");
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
            rwtool::ProgressScope p(progress_, "activating the card");
            r = RW_Activate(port_, 1, 1, 0x10, 0);
        }
        JsonObject o = resultObject("activate", r);
        o.add("ms", msSince(start));
        if (r != RW_OK) {
            out_.result(failed("activate", r), o);
            return false;
        }
        RwCardInfo p{};
        if (!RW_QueryCard(port_, &p)) {
            out_.result(format("activate", "the card's parameters cannot be read"), o);
            return false;
        }
        const emu::Bytes atr(p.atr.begin(), p.atr.begin() + std::clamp<int32_t>(p.atrLength, 0, RW_ATR_SIZE));
        std::string text = format("activate", "ATR " + emu::hex(atr));
        text += atrText(atr, o);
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
        return plain("deactivate", "powering the card down", [this] { return RW_Deactivate(port_, 1, 1); });
    }
    bool eject() { return plain("eject", "ejecting the card", [this] { return RW_Eject(port_, 1); }); }

    enum class Sent { Ok, Failed, Refused };

    Sent apdu(const std::vector<uint8_t> &command)
    {
        static uint8_t reply[8192];
        uint32_t replyLength = 0;
        if (!out_.json()) {
            out_.result("> " + toHex(command.data(), command.size()) + "\n", {});
        }
        const auto start = std::chrono::steady_clock::now();
        uint32_t r = 0;
        {
            rwtool::ProgressScope p(progress_, "exchanging an APDU with the card");
            r = RW_Transmit(port_, 1, 1, static_cast<int32_t>(command.size()), command.data(), &replyLength, reply);
        }
        const double ms = msSince(start);
        JsonObject o = resultObject("apdu", r);
        o.add("command", toPlainHex(command.data(), command.size())).add("ms", ms);
        if (r != RW_OK) {
            out_.result(failed("transmit", r), o);
            return Sent::Failed;
        }
        const size_t n = std::min<size_t>(replyLength, sizeof reply);
        o.add("response", toPlainHex(reply, n));
        char line[128];
        if (n < 2) {
            std::snprintf(line, sizeof line, "  (no status word, %.1f ms)", ms);
            out_.result("< " + toHex(reply, n) + line + "\n", o);
            if (o_.strict) {
                JsonObject stop;
                stop.add("event", "stopped").add("sw", "");
                out_.result(format("stopped", "a response without a status word (--strict)"), stop);
                return Sent::Refused;
            }
            return Sent::Ok;
        }
        const uint8_t sw1 = reply[n - 2];
        const uint8_t sw2 = reply[n - 1];
        const std::string meaning = decode::statusWordMeaning(sw1, sw2);
        char sw[8];
        std::snprintf(sw, sizeof sw, "%02X%02X", sw1, sw2);
        o.add("sw", sw).add("sw_meaning", meaning).add("data_length", static_cast<int64_t>(n - 2));
        std::snprintf(line, sizeof line, "  (SW %s, %zu data bytes, %.1f ms) ", sw, n - 2, ms);
        out_.result("< " + toHex(reply, n) + line + meaning + "\n", o);
        if (o_.strict && !rwtool::statusAllowed(o_.allowed, sw1, sw2)) {
            JsonObject stop;
            stop.add("event", "stopped").add("sw", sw).add("sw_meaning", meaning);
            out_.result(format("stopped", std::string("SW ") + sw + " is not 90 00" +
                                              (o_.allowed.empty() ? "" : " or one of --strict") + " (--strict)"),
                        stop);
            return Sent::Refused;
        }
        return Sent::Ok;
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

        LineSettings s;
        bool pty = false;
        if (relay_ != nullptr && relay_->deviceFd() >= 0) {
            s = settingsOfFd(relay_->deviceFd());
            pty = relay_->devicePseudoTerminal();
        } else {
            s = settingsOfFd(ownDescriptorOf(device_));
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
    template <typename Call>
    bool plain(const char *what, const char *doing, Call call)
    {
        const auto start = std::chrono::steady_clock::now();
        uint32_t r = 0;
        {
            rwtool::ProgressScope p(progress_, doing);
            r = call();
        }
        JsonObject o = resultObject(what, r);
        o.add("ms", msSince(start));
        out_.result(format(what, describeResult(r, port_)), o);
        return r == RW_OK;
    }

    static std::string format(const char *what, const std::string &text)
    {
        char head[16];
        std::snprintf(head, sizeof head, "%-10s ", what);
        return head + text + "\n";
    }

    std::string failed(const char *what, uint32_t r) const { return format(what, "failed: " + describeResult(r, port_)); }

    // The ATR byte by byte, with the card's name when the list knows it.
    std::string atrText(const emu::Bytes &atr, JsonObject &o) const
    {
        const decode::AtrBreakdown d = decode::decodeAtr(atr);
        std::string text;
        std::vector<JsonObject> fields;
        for (const decode::AtrField &f : d.fields) {
            char line[64];
            std::snprintf(line, sizeof line, "%-4s %02X  ", f.name.c_str(), f.value);
            text += kIndent + std::string(line) + f.meaning + "\n";
            char value[4];
            std::snprintf(value, sizeof value, "%02X", f.value);
            JsonObject field;
            field.add("name", f.name).add("offset", static_cast<int64_t>(f.offset)).add("value", value);
            fields.push_back(field.add("meaning", f.meaning));
        }
        const std::string historicalText = decode::printable(d.historical);
        if (!d.historical.empty()) {
            text += kIndent + std::string("historical bytes ") + emu::hex(d.historical) + "  \"" + historicalText +
                    "\"\n";
        }
        for (const std::string &p : d.problems) {
            text += kIndent + std::string("problem: ") + p + "\n";
        }
        const std::vector<std::string> names = decode::cardNames(atr, o_.atrList);
        for (const std::string &n : names) {
            text += kIndent + std::string("card: ") + escaped(n) + "\n";
        }
        o.add("atr", toPlainHex(atr.data(), atr.size())).add("atr_fields", fields);
        o.add("historical", toPlainHex(d.historical.data(), d.historical.size())).add("historical_text", historicalText);
        o.add("tck", !d.tckPresent ? "absent" : d.tckCorrect ? "correct" : "wrong");
        o.add("atr_problems", d.problems).add("card_names", names);
        return text;
    }

    const Options &o_;
    uint32_t port_;
    Output &out_;
    rwtool::Progress &progress_;
    std::string device_;
    const rwtool::LineRelay *relay_;
    bool open_ = false;
};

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

// What a command needs before anything is sent; a usage error ends the program.
std::vector<rwtool::ScriptStep> prepare(const Options &o)
{
    static const char *const commands[] = {"info", "sense", "activate", "apdu", "script",
                                           "deactivate", "eject", "session"};
    bool known = false;
    for (const char *c : commands) {
        known = known || o.command == c;
    }
    if (!known) {
        std::fprintf(stderr, "rwtool: unknown command '%s'\n", escaped(o.command).c_str());
        usage(stderr);
        std::exit(EXIT_USAGE);
    }
    std::vector<rwtool::ScriptStep> steps;
    if (o.command == "apdu" || o.command == "script") {
        if (o.argument.empty()) {
            usageError(o.command + " needs an argument");
        }
        std::string error;
        if (o.command == "apdu") {
            auto bytes = parseHex(o.argument, &error);
            if (!bytes) {
                usageError("bad APDU '" + escaped(o.argument) + "': " + error + "; nothing was sent");
            }
            steps.push_back({rwtool::ScriptStep::Kind::Apdu, *bytes, 0});
        } else {
            auto script = rwtool::readScript(o.argument, &error);
            if (!script) {
                usageError(error);
            }
            steps = *script;
        }
    } else if (!o.argument.empty()) {
        usageError(o.command + " takes no argument");
    }
    return steps;
}

bool runSteps(Session &s, const std::vector<rwtool::ScriptStep> &steps, Output &out)
{
    if (!s.activate()) {
        return false;
    }
    for (const rwtool::ScriptStep &step : steps) {
        switch (step.kind) {
        case rwtool::ScriptStep::Kind::Apdu:
            if (s.apdu(step.apdu) != Session::Sent::Ok) {
                return false;
            }
            break;
        case rwtool::ScriptStep::Kind::Reset:
            if (!s.deactivate() || !s.activate()) {
                return false;
            }
            break;
        case rwtool::ScriptStep::Kind::Exit: {
            JsonObject o;
            o.add("event", "exit").add("line", step.line);
            out.result("exit       the script ends at line " + std::to_string(step.line) + "\n", o);
            return true;
        }
        }
    }
    return true;
}

bool runCommand(const Options &o, const std::vector<rwtool::ScriptStep> &steps, Output &out,
                rwtool::Progress &progress, const std::string &device, const rwtool::LineRelay *relay)
{
    Session s(o, out, progress, device, relay);
    if (!s.open()) {
        return false;
    }
    bool ok = true;
    if (o.command == "session") {
        ok = s.sense() && s.activate();
        if (ok) {
            for (const auto &apdu : tourApdus()) {
                ok = s.apdu(apdu) == Session::Sent::Ok && ok;
            }
            ok = s.deactivate() && ok;
        }
    } else if (o.command == "info") {
        ok = s.info();
        uint32_t word = 0;
        ok = s.sense(&word, true) && ok;
        if (word != 0 && s.activate()) {
            ok = s.deactivate() && ok;
        } else if (word != 0) {
            ok = false;
        }
    } else if (o.command == "sense") {
        ok = s.sense();
    } else if (o.command == "activate") {
        ok = s.activate();
    } else if (o.command == "deactivate") {
        ok = s.deactivate();
    } else if (o.command == "eject") {
        ok = s.eject();
    } else {
        ok = runSteps(s, steps, out);
    }
    return s.close() && ok;
}

// The device the port opens when nothing else is said.
std::string portDevice(const Options &o)
{
    if (!o.device.empty()) {
        return o.device;
    }
    const std::string name = "RW_COM" + std::to_string(o.port);
    const char *bound = std::getenv(name.c_str());
    return bound != nullptr ? bound : "/dev/ttyS" + std::to_string(o.port - 1);
}

}  // namespace

int main(int argc, char **argv)
{
    const auto options = parseOptions(argc, argv);
    if (!options) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const Options o = *options;
    const std::vector<rwtool::ScriptStep> steps = prepare(o);
    const int port = static_cast<int>(o.port);
    Output out(o.json);
    rwtool::Progress progress(STDERR_FILENO);

    if (!o.emulate) {
        const std::string device = portDevice(o);
        rwtool::LineRelay relay;
        bool relaying = false;
        if (o.trace) {
            std::string error;
            relaying = relay.open(device, &error);
            if (!relaying) {
                out.note("rwtool: no trace: " + escaped(error));
            }
        }
        const std::string libraryDevice = relaying ? relay.libraryPath() : device;
        if (!RW_BindDevice(o.port, libraryDevice.c_str())) {
            std::fprintf(stderr, "rwtool: device path too long\n");
            return EXIT_USAGE;
        }
        if (relaying) {
            out.note("rwtool: tracing the line of " + escaped(device));
            relay.start([&out, decoder = decode::LineDecoder(), n = int64_t{0}](const line::TimedFrame &frame) mutable {
                decode::TimedFrame numbered = frame;
                numbered.n = ++n;
                showFrame(out, numbered, decoder.decode(frame.bytes, frame.fromHost));
            });
        }
        const bool ok = runCommand(o, steps, out, progress, device, relaying ? &relay : nullptr);
        relay.stop();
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
    bool ok = true;
    for (const std::string &card : cards) {
        rwtool::EmulatedReader reader(card == "t0", o.pace);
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
            decode::LineDecoder decoder;
            int64_t n = 0;
            for (const emu::TraceEntry &e : reader.trace()) {
                decode::TimedFrame frame;
                frame.n = ++n;
                frame.fromHost = e.direction == emu::Direction::HostToReader;
                frame.startUs = frame.endUs = e.atMs * 1000;
                frame.bytes = e.bytes;
                decode::LineDecoder::Frame f = decoder.decode(e.bytes, frame.fromHost);
                f.summary = e.text;   // the emulator's own words (faults it made included)
                showFrame(out, frame, f);
            }
        }
    }
    return ok ? 0 : EXIT_FAILED;
}
