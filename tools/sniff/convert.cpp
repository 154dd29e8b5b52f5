// SPDX-License-Identifier: BSD-3-Clause
#include "convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "decode/capture.h"
#include "decode/pcapng.h"
#include "decode/redact.h"

namespace sniff {

namespace {

class Converter {
public:
    explicit Converter(const SniffOptions &options) : options_(options) {}
    ~Converter()
    {
        if (json_ != nullptr) {
            std::fclose(json_);
        }
    }

    bool open(const decode::CaptureContents &capture)
    {
        // Before the first frame of a capture that does not say when it
        // began: 1970-01-01 00:00:00 UTC, the line's own times kept.
        start_ = capture.startUnixUs >= 0 ? capture.startUnixUs : 0;
        if (!options_.pcapng.empty() && !pcapng_.open(options_.pcapng, std::string("rwsniff ") + RW_VERSION)) {
            return fail(pcapng_.error());
        }
        if (!options_.capture.empty()) {
            const int fd = ::open(options_.capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            json_ = fd < 0 ? nullptr : fdopen(fd, "w");
            if (json_ == nullptr) {
                return fail(options_.capture + ": " + std::strerror(errno));
            }
        }
        return line(decode::captureHeader(capture.device, capture.link, capture.gapMs, capture.startUnixUs,
                                          capture.redacted || options_.redact));
    }

    bool frame(decode::TimedFrame f)
    {
        if (options_.redact) {
            (void)redactor_.redact(f);
        }
        const decode::LineDecoder::Frame decoded = decode::decodeFrame(decoder_, f);
        return packets(decode::framePackets(start_, f, decoded)) && line(decode::captureLine(f, decoded));
    }

    bool event(const decode::CaptureEvent &e)
    {
        if (e.code == "device-gone" || e.code == "program-closed") {
            decoder_ = decode::LineDecoder{};   // as rwsniff did: the next session starts afresh
            redactor_ = decode::Redactor{};
        }
        return packets({decode::eventPacket(start_, e.atUs, e.code, e.text)}) &&
               line(decode::captureEvent(e.atUs, e.code, e.text));
    }

    bool close()
    {
        if (json_ != nullptr) {
            const bool closed = std::fclose(json_) == 0;
            json_ = nullptr;
            if (!closed) {
                return fail(options_.capture + ": " + std::strerror(errno));
            }
        }
        return pcapng_.close() || fail(pcapng_.error());
    }

private:
    bool fail(const std::string &why)
    {
        std::fprintf(stderr, "rwsniff: %s\n", why.c_str());
        return false;
    }
    bool packets(const std::vector<decode::Bytes> &p) { return !pcapng_.isOpen() || pcapng_.write(p) || fail(pcapng_.error()); }
    bool line(const std::string &text)
    {
        if (json_ != nullptr && std::fprintf(json_, "%s\n", text.c_str()) < 0) {
            return fail("capture " + options_.capture + ": " + std::strerror(errno));
        }
        return true;
    }

    SniffOptions options_;
    decode::LineDecoder decoder_;
    decode::Redactor redactor_;
    decode::PcapngFile pcapng_;
    std::FILE *json_ = nullptr;
    int64_t start_ = 0;
};

}  // namespace

int convertCapture(const std::string &file, const SniffOptions &options)
{
    decode::CaptureContents capture;
    try {
        std::ifstream in(file);
        if (!in) {
            throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
        }
        capture = decode::readCaptureContents(in);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rwsniff: %s: %s\n", file.c_str(), e.what());
        return 1;
    }
    Converter out(options);
    if (!out.open(capture)) {
        return 1;
    }
    // Frames and events in the order of their times; an event after the
    // frames that began with it.
    size_t e = 0;
    for (const decode::TimedFrame &f : capture.frames) {
        for (; e < capture.events.size() && capture.events[e].atUs < f.startUs; ++e) {
            if (!out.event(capture.events[e])) {
                return 1;
            }
        }
        if (!out.frame(f)) {
            return 1;
        }
    }
    for (; e < capture.events.size(); ++e) {
        if (!out.event(capture.events[e])) {
            return 1;
        }
    }
    return out.close() ? 0 : 1;
}

}  // namespace sniff
