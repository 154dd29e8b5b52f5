// SPDX-License-Identifier: BSD-3-Clause
#include "decode/capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "decode/bytes.h"
#include "decode/reader_codes.h"
#include "decode/redact.h"

namespace decode {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int64_t kMostFrames = 1000000000000;
// The times a capture may hold: a sniffer that ran 30 days, lines written at
// most a minute (the longest --gap-ms) out of the order their frames ended.
// Beyond them the file was made by hand or damaged, and its silences would be
// played out as such.
constexpr int64_t kLatestMs = 30LL * 86400000;
constexpr int64_t kMostOutOfOrderMs = 60000;

double milliseconds(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Text from the decoder is ASCII; a path need not be UTF-8.
std::string dump(const ordered_json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

int64_t microseconds(const json &value, const std::string &where)
{
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
        value.get<double>() > static_cast<double>(kLatestMs)) {
        throw std::runtime_error(where + ": a time is a number of ms from 0 to " + std::to_string(kLatestMs) +
                                 " (" + std::to_string(kLatestMs / 86400000) + " days), not " + value.dump());
    }
    return std::llround(value.get<double>() * 1000.0);
}

std::vector<uint8_t> bytesOf(const std::string &text, const std::string &where)
{
    std::string problem;
    std::optional<Bytes> bytes = parseHex(text, &problem);
    if (!bytes) {
        throw std::runtime_error(where + ": \"bytes\" is hex, two digits a byte (" + problem + ")");
    }
    return std::move(*bytes);
}

// [[from, length], ...] within the frame's bytes.
std::vector<ByteSpan> spansOf(const json &value, size_t size, const std::string &where)
{
    const std::string rule = where + ": \"redacted\" lists [from, length] spans within the frame's bytes";
    if (!value.is_array() || value.size() > size) {
        throw std::runtime_error(rule);
    }
    std::vector<ByteSpan> spans;
    for (const json &span : value) {
        if (!span.is_array() || span.size() != 2 || !span[0].is_number_unsigned() || !span[1].is_number_unsigned()) {
            throw std::runtime_error(rule);
        }
        const uint64_t from = span[0].get<uint64_t>();
        const uint64_t length = span[1].get<uint64_t>();
        if (from > size || length > size - from) {
            throw std::runtime_error(rule);
        }
        spans.push_back({static_cast<size_t>(from), static_cast<size_t>(length)});
    }
    return spans;
}

// The header (its start, whether it was redacted) or an event.
void readHeaderOrEvent(const json &line, const std::string &where, CaptureContents &capture)
{
    const bool header = line.value("event", json()) == "capture" || line.contains("rwsniff");
    if (header) {
        for (auto [key, field] : {std::pair{"device", &capture.device}, std::pair{"link", &capture.link}}) {
            if (line.contains(key) && line[key].is_string()) {
                *field = line[key].get<std::string>();
            }
        }
        const json gap = line.value("gap_ms", json(100));
        capture.gapMs = gap.is_number_integer() ? gap.get<int64_t>() : 100;
        if (line.contains("start_unix_us")) {
            const json &start = line["start_unix_us"];
            if (!start.is_number_integer() || start.get<int64_t>() < 0) {
                throw std::runtime_error(where + ": \"start_unix_us\" is microseconds since 1970");
            }
            capture.startUnixUs = start.get<int64_t>();
        }
        capture.redacted = line.contains("redacted") && line["redacted"].is_object();
        return;
    }
    if (!line.contains("t") || !line.contains("event") || !line["event"].is_string()) {
        return;   // neither frame nor event: left alone, as before
    }
    CaptureEvent e;
    try {
        e.atUs = microseconds(line["t"], where);
    } catch (const std::runtime_error &) {
        return;   // an event no replay needs: passed over as before, not refused
    }
    if (line.contains("text") && line["text"].is_string()) {
        e.code = line["event"].get<std::string>();
        e.text = line["text"].get<std::string>();
    } else {
        e.code = "event";   // version 1: the text alone
        e.text = line["event"].get<std::string>();
    }
    capture.events.push_back(std::move(e));
}

}  // namespace

nlohmann::ordered_json frameObject(const TimedFrame &frame, const LineDecoder::Frame &decoded)
{
    ordered_json o = {{"version", kLineJsonVersion},
                      {"event", "frame"},
                      {"n", frame.n},
                      {"dir", frame.fromHost ? "host" : "reader"},
                      {"t", milliseconds(frame.startUs)},
                      {"end", milliseconds(frame.endUs)},
                      {"bytes", plainHex(frame.bytes)},
                      {"frame", frame.complete},
                      {"text", decoded.summary}};
    const BlockFields &f = decoded.fields;
    if (frame.complete && f.prologue) {
        o["nad"] = plainHex({f.nad});
        o["pcb"] = plainHex({f.pcb});
        o["kind"] = std::string(1, f.kind);
        o["len"] = f.len;
        o["pcb_meaning"] = pcbMeaning(f);
        o["lrc_ok"] = f.lrcOk;
        if (f.kind == 'I') {
            o["chained"] = f.more;
        }
    }
    if (!decoded.message.empty()) {
        o["message"] = decoded.message;
    }
    if (!frame.redacted.empty()) {
        ordered_json spans = ordered_json::array();
        for (const ByteSpan &span : frame.redacted) {
            spans.push_back({span.from, span.length});
        }
        o["redacted"] = spans;
    }
    o["details"] = decoded.details;
    return o;
}

LineDecoder::Frame decodeFrame(LineDecoder &decoder, const TimedFrame &f)
{
    LineDecoder::Frame decoded;
    if (f.complete) {
        decoded = decoder.decode(f.bytes, f.fromHost);
    } else {
        decoded.fromHost = f.fromHost;
        decoded.summary = std::string(f.fromHost ? "host->reader" : "reader->host") + " bytes that form no frame";
        decoded.details.push_back(std::to_string(f.bytes.size()) + " bytes, then silence or the line went away");
    }
    if (!f.redacted.empty()) {
        decoded.details.push_back("redacted: secret bytes replaced by " + plainHex({kRedactMarker}) +
                                  ", the LRC made anew");
    }
    return decoded;
}

std::string captureHeader(const std::string &device, const std::string &link, int64_t gapMs, int64_t startUnixUs,
                          bool redacted)
{
    ordered_json o = {{"version", kLineJsonVersion}, {"event", "capture"}, {"program", "rwsniff"},
                      {"device", device},           {"link", link},       {"gap_ms", gapMs}};
    if (startUnixUs >= 0) {
        const time_t seconds = static_cast<time_t>(startUnixUs / 1000000);
        tm utc{};
        gmtime_r(&seconds, &utc);
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(startUnixUs % 1000000));
        o["start_unix_us"] = startUnixUs;
        o["start"] = text;
    }
    if (redacted) {
        ordered_json ins = ordered_json::array();
        for (const SecretCommand &c : kSecretCommands) {
            ins.push_back(plainHex({c.ins}));
        }
        o["redacted"] = {{"marker", plainHex({kRedactMarker})}, {"ins", ins}};
    }
    return dump(o);
}

std::string captureLine(const TimedFrame &frame, const LineDecoder::Frame &decoded)
{
    return dump(frameObject(frame, decoded));
}

std::string captureLine(const TimedFrame &frame, const std::string &text, const std::vector<std::string> &details)
{
    LineDecoder::Frame decoded;
    decoded.fromHost = frame.fromHost;
    decoded.summary = text;
    decoded.details = details;
    return captureLine(frame, decoded);
}

std::string captureEvent(int64_t atUs, const std::string &code, const std::string &text, const ordered_json &more)
{
    ordered_json line = {{"version", kLineJsonVersion}, {"event", code}, {"t", milliseconds(atUs)}, {"text", text}};
    for (const auto &item : more.items()) {
        line[item.key()] = item.value();
    }
    return dump(line);
}

std::vector<TimedFrame> readCapture(std::istream &in) { return readCaptureContents(in).frames; }

CaptureContents readCaptureContents(std::istream &in)
{
    CaptureContents capture;
    std::vector<TimedFrame> &frames = capture.frames;
    std::string text;
    int64_t latestEndUs = 0;
    for (int number = 1; std::getline(in, text); ++number) {
        const std::string where = "line " + std::to_string(number);
        if (text.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        const json line = json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            throw std::runtime_error(where + ": not a JSON object");
        }
        if (line.contains("version") &&
            (!line["version"].is_number_integer() || line["version"].get<int64_t>() > kLineJsonVersion)) {
            throw std::runtime_error(where + ": a capture of version " + line["version"].dump() +
                                     "; this program reads up to version " + std::to_string(kLineJsonVersion));
        }
        if (!line.contains("dir")) {
            readHeaderOrEvent(line, where, capture);
            continue;
        }
        TimedFrame f;
        const json &dir = line["dir"];
        if (dir != "host" && dir != "reader") {
            throw std::runtime_error(where + ": \"dir\" is \"host\" or \"reader\"");
        }
        f.fromHost = dir == "host";
        if (!line.contains("t") || !line.contains("bytes") || !line["bytes"].is_string()) {
            throw std::runtime_error(where + ": a frame has \"t\" and \"bytes\"");
        }
        f.startUs = microseconds(line["t"], where);
        f.endUs = line.contains("end") ? microseconds(line["end"], where) : f.startUs;
        if (f.endUs < f.startUs) {
            throw std::runtime_error(where + ": a frame ends before it begins");
        }
        // Lines come as frames end, a frame cut short once the silence after
        // it (at most 60 s) has passed: a line that ends much before one
        // above it was not written by a sniffer.
        if (f.endUs + kMostOutOfOrderMs * 1000 < latestEndUs) {
            throw std::runtime_error(where + ": the frame ends " + std::to_string((latestEndUs - f.endUs) / 1000) +
                                     " ms before a frame above it (at most " + std::to_string(kMostOutOfOrderMs) +
                                     " ms)");
        }
        latestEndUs = std::max(latestEndUs, f.endUs);
        f.bytes = bytesOf(line["bytes"].get<std::string>(), where);
        f.n = static_cast<int64_t>(frames.size()) + 1;
        if (line.contains("n")) {
            const json &n = line["n"];
            if (!n.is_number_integer() || n.get<int64_t>() < 1 || n.get<int64_t>() > kMostFrames) {
                throw std::runtime_error(where + ": \"n\" is a frame number from 1");
            }
            f.n = n.get<int64_t>();
        }
        f.complete = !line.contains("frame") || line["frame"] != false;
        if (line.contains("redacted")) {
            f.redacted = spansOf(line["redacted"], f.bytes.size(), where);
        }
        frames.push_back(std::move(f));
    }
    // Lines come as frames complete: bytes cut short by silence are written
    // after a frame of the other side that began later. On the line they
    // came first.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const TimedFrame &a, const TimedFrame &b) { return a.startUs < b.startUs; });
    return capture;
}

}  // namespace decode
