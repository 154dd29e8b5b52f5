// SPDX-License-Identifier: BSD-3-Clause
#include "sniffer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "decode/bytes.h"
#include "decode/capture.h"
#include "decode/frame_decode.h"
#include "decode/pcapng.h"
#include "decode/redact.h"
#include "line/diagnose.h"
#include "line/line_relay.h"
#include "line/pty_link.h"
#include "line/reader_device.h"

namespace sniff {

namespace {

constexpr int64_t kReopenEveryUs = 100000;

class Sniffer {
public:
    explicit Sniffer(const SniffOptions &options);
    ~Sniffer() { close(); }

    bool start();
    int run();

private:
    void show(decode::TimedFrame &frame);
    void event(int64_t atUs, const std::string &code, const std::string &text,
               const nlohmann::ordered_json &more = nlohmann::ordered_json::object());
    void output(const std::string &text, const std::string &jsonLine, const std::vector<decode::Bytes> &packets);
    void deviceGone(int64_t atUs, const std::string &why);
    bool tryReopen(int64_t atUs);
    bool watchProgram(int64_t atUs);
    void close();

    SniffOptions options_;
    line::RelayLoop loop_;
    decode::LineDecoder decoder_;
    decode::Redactor redactor_;
    decode::PcapngFile pcapng_;
    int64_t startUnixUs_ = 0;   // the wall-clock time of the relay's time 0
    line::Pty pty_;
    bool linked_ = false;
    int opens_ = 0;   // the program's opens of the slave, less its closes
    int64_t reopenAtUs_ = -1;
    int signals_ = -1;
    int watch_ = -1;
    std::FILE *capture_ = nullptr;
    std::string failed_;   // a write that failed: the relay ends
    int64_t frames_ = 0;
    int64_t lastEndUs_ = -1;
    uint64_t dropped_ = 0;
};

Sniffer::Sniffer(const SniffOptions &options)
    : options_(options),
      loop_(options.gapMs, line::RelayLoop::Hooks{
                               [this](decode::TimedFrame &f) { show(f); },
                               [this](int64_t at, const std::string &why) { deviceGone(at, why); },
                               [this](int64_t at, size_t bytes) {
                                   // Said once per overrun, not once per read.
                                   if (dropped_ == 0) {
                                       event(at, "overrun", "the program does not read: bytes beyond a serial device's " +
                                                     std::to_string(line::kTtyInputBytes) +
                                                     "-byte input buffer are dropped");
                                   }
                                   dropped_ += bytes;
                               },
                               {},
                               [this] { return loop_.device() < 0 ? reopenAtUs_ : -1; },
                               [this](int64_t at) {
                                   if (loop_.device() < 0 && at >= reopenAtUs_) {
                                       (void)tryReopen(at);
                                   }
                                   return failed_.empty();
                               }})
{
}

bool Sniffer::start()
{
    std::string error;
    const int device = line::openReaderDevice(options_.device, error);
    if (device < 0) {
        std::fprintf(stderr, "rwsniff: %s", line::openFailureText(options_.device, error, "rwsniff: ").c_str());
        return false;
    }
    loop_.attachDevice(device);
    try {
        // The slave is kept open: it tells how much the program has not read.
        pty_ = line::openPty(true);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rwsniff: %s\n", e.what());
        return false;
    }
    loop_.attachProgram(pty_.master, pty_.slave);
    // The program's opening and closing of the slave, from its file events
    // (our own open came before the watch).
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, pty_.slavePath.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        std::fprintf(stderr, "rwsniff: inotify: %s\n", std::strerror(errno));
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_ < 0) {
        std::fprintf(stderr, "rwsniff: signalfd: %s\n", std::strerror(errno));
        return false;
    }
    if (!options_.capture.empty()) {
        // Only for its owner: the line carries PINs and keys as well.
        const int fd = ::open(options_.capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        capture_ = fd < 0 ? nullptr : fdopen(fd, "w");
        if (capture_ == nullptr) {
            std::fprintf(stderr, "rwsniff: %s: %s\n", options_.capture.c_str(), std::strerror(errno));
            return false;
        }
    }
    startUnixUs_ = decode::unixNowUs() - loop_.nowUs();
    if (!options_.pcapng.empty() && !pcapng_.open(options_.pcapng, std::string("rwsniff ") + RW_VERSION)) {
        std::fprintf(stderr, "rwsniff: %s\n", pcapng_.error().c_str());
        return false;
    }
    const std::string header =
        decode::captureHeader(options_.device, options_.link, options_.gapMs, startUnixUs_, options_.redact);
    if (capture_ != nullptr && (std::fprintf(capture_, "%s\n", header.c_str()) < 0 || std::fflush(capture_) != 0)) {
        std::fprintf(stderr, "rwsniff: capture %s: %s\n", options_.capture.c_str(), std::strerror(errno));
        return false;
    }
    if (options_.json && (std::printf("%s\n", header.c_str()) < 0 || std::fflush(stdout) != 0)) {
        std::fprintf(stderr, "rwsniff: standard output: %s\n", std::strerror(errno));
        return false;
    }
    // The link last: once it exists, everything behind it is in place.
    try {
        line::makeLink(options_.link, pty_.slavePath, false);
        linked_ = true;
    } catch (const std::exception &e) {
        const bool there = std::string(e.what()).find(" exists") != std::string::npos;
        std::fprintf(stderr, "rwsniff: %s%s\n", e.what(),
                     there ? " (PATH must not exist: rwsniff makes it and removes it)" : "");
        return false;
    }
    std::fprintf(stderr, "rwsniff: %s -> %s, relaying to %s\n", options_.link.c_str(), pty_.slavePath.c_str(),
                 options_.device.c_str());
    return true;
}

void Sniffer::output(const std::string &text, const std::string &jsonLine, const std::vector<decode::Bytes> &packets)
{
    if (!failed_.empty()) {
        return;
    }
    if (pcapng_.isOpen() && !pcapng_.write(packets)) {
        failed_ = pcapng_.error();
        return;
    }
    if (capture_ != nullptr && (std::fprintf(capture_, "%s\n", jsonLine.c_str()) < 0 || std::fflush(capture_) != 0)) {
        failed_ = "capture " + options_.capture + ": " + std::strerror(errno);
        return;
    }
    if (std::printf("%s\n", options_.json ? jsonLine.c_str() : text.c_str()) < 0 || std::fflush(stdout) != 0) {
        failed_ = std::string("standard output: ") + std::strerror(errno);
    }
}

void Sniffer::show(decode::TimedFrame &f)
{
    f.n = ++frames_;
    if (options_.redact) {
        (void)redactor_.redact(f);
    }
    decode::LineDecoder::Frame decoded = decode::decodeFrame(decoder_, f);
    char stamp[64];
    if (lastEndUs_ < 0) {
        std::snprintf(stamp, sizeof stamp, "[%11.3f ms          ] ", f.startUs / 1000.0);
    } else {
        std::snprintf(stamp, sizeof stamp, "[%11.3f ms %+9.3f] ", f.startUs / 1000.0, (f.startUs - lastEndUs_) / 1000.0);
    }
    lastEndUs_ = f.endUs;
    const std::string indent(std::strlen(stamp), ' ');
    std::string text = stamp + decoded.summary + "\n" + indent + decode::hex(f.bytes);
    for (const std::string &d : decoded.details) {
        text += "\n" + indent + d;
    }
    output(text, decode::captureLine(f, decoded), decode::framePackets(startUnixUs_, f, decoded));
}

void Sniffer::event(int64_t atUs, const std::string &code, const std::string &text, const nlohmann::ordered_json &more)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%11.3f ms          ] -- ", atUs / 1000.0);
    output(stamp + text, decode::captureEvent(atUs, code, text, more),
           {decode::eventPacket(startUnixUs_, atUs, code, text)});
}

void Sniffer::deviceGone(int64_t atUs, const std::string &why)
{
    decoder_ = decode::LineDecoder{};   // the next session starts afresh
    redactor_ = decode::Redactor{};
    reopenAtUs_ = atUs + kReopenEveryUs;
    event(atUs, "device-gone", "device " + options_.device + " hung up (" + why + "); " + options_.link +
                    " stays, waiting for the device to come back");
}

bool Sniffer::tryReopen(int64_t atUs)
{
    std::string error;
    const int device = line::openReaderDevice(options_.device, error);
    if (device < 0) {
        reopenAtUs_ = atUs + kReopenEveryUs;
        return false;
    }
    loop_.attachDevice(device);
    event(atUs, "device-back", "device " + options_.device + " is back");
    return true;
}

bool Sniffer::watchProgram(int64_t atUs)
{
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch_, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events + at);
            opens_ += (e->mask & IN_OPEN) ? 1 : 0;
            opens_ -= (e->mask & IN_CLOSE) ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    const bool open = opens_ > 0;
    if (open && !loop_.programPresent()) {
        loop_.setProgramPresent(true, atUs);
        dropped_ = 0;
        event(atUs, "program-opened", "a program opened " + options_.link);
    } else if (!open && loop_.programPresent()) {
        loop_.setProgramPresent(false, atUs);
        decoder_ = decode::LineDecoder{};
        redactor_ = decode::Redactor{};
        event(atUs, "program-closed", "the program closed " + options_.link + "; waiting for the next open");
    }
    if (opens_ < 0) {
        opens_ = 0;
    }
    return true;
}

int Sniffer::run()
{
    loop_.setProgramPresent(false, 0);
    loop_.addWatch({signals_, [](int64_t) { return false; }});
    loop_.addWatch({watch_, [this](int64_t at) { return watchProgram(at); }});
    (void)watchProgram(loop_.nowUs());
    if (options_.serving) {
        options_.serving();
    }
    loop_.run();
    // The keys of rwtool's "stopped"; no status word stops a sniffer.
    event(loop_.nowUs(), "stopped", "stopped", {{"sw", ""}, {"sw_meaning", ""}});
    if (!failed_.empty()) {
        std::fprintf(stderr, "rwsniff: %s; stopped\n", failed_.c_str());
        return 1;
    }
    return 0;
}

void Sniffer::close()
{
    if (linked_) {
        line::removeLink(options_.link, pty_.slavePath);
        linked_ = false;
    }
    line::closePty(pty_);
    for (int *fd : {&signals_, &watch_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    if (capture_ != nullptr) {
        std::fclose(capture_);
        capture_ = nullptr;
    }
    (void)pcapng_.close();
}

}  // namespace

int runSniffer(const SniffOptions &options)
{
    Sniffer sniffer(options);
    if (!sniffer.start()) {
        return 1;
    }
    return sniffer.run();
}

}  // namespace sniff
