// SPDX-License-Identifier: BSD-3-Clause
// Frames of a line as JSON, one object a line: the lines of a capture of
// rwsniff and the frames of rwtool --json --trace are the same objects, with
// the same keys (docs/json.md describes them).
//
//   {"version":2,"event":"capture","program":"rwsniff","device":"/dev/ttyUSB0","link":"/tmp/reader","gap_ms":100}
//   {"version":2,"event":"frame","n":1,"dir":"host","t":212.418,"end":212.418,"bytes":"120002D0C000",
//    "frame":true,"text":"host->reader I(0,0) D0 C0 identify","nad":"12",...,"details":[...]}
//   {"version":2,"event":"device-gone","t":5001.25,"text":"device ... hung up: ..."}
//
// Captures of version 1 (no "version"; bytes with spaces; events as text
// alone) are read as well.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/frame_decode.h"
#include "decode/timed_frame.h"

namespace decode {


// The version of the objects below; a capture of a later one is refused.
inline constexpr int kLineJsonVersion = 2;

// One frame: when and from which side it came, its bytes (hex without
// spaces), whether it formed a block, and what it says.
nlohmann::ordered_json frameObject(const TimedFrame &frame, const LineDecoder::Frame &decoded);

// A frame decoded as the trace shows it: a whole frame by the decoder,
// bytes cut short by silence as no part of any message.
LineDecoder::Frame decodeFrame(LineDecoder &decoder, const TimedFrame &frame);

// startUnixUs: the wall-clock time of line time 0, in microseconds since
// 1970 (-1: not known, not written); redacted: the frames went through --redact.
std::string captureHeader(const std::string &device, const std::string &link, int64_t gapMs,
                          int64_t startUnixUs = -1, bool redacted = false);
std::string captureLine(const TimedFrame &frame, const LineDecoder::Frame &decoded);
// A frame known only by its words (bytes that form no frame, for one).
std::string captureLine(const TimedFrame &frame, const std::string &text, const std::vector<std::string> &details);
// Something that happened around the line: a code for programs ("device-gone")
// beside its text for people.
std::string captureEvent(int64_t atUs, const std::string &code, const std::string &text,
                         const nlohmann::ordered_json &more = nlohmann::ordered_json::object());

// The frames of a capture in the order they began on the line. Throws
// std::runtime_error naming the line that is not a capture's.
std::vector<TimedFrame> readCapture(std::istream &in);

// All of a capture: what its header says, its frames (in the order they
// began), and its events (in the order written).
struct CaptureEvent {
    int64_t atUs = 0;
    std::string code;   // "device-gone"; "event" for a capture of version 1
    std::string text;
};
struct CaptureContents {
    std::string device;         // as the header says
    std::string link;
    int64_t gapMs = 100;
    int64_t startUnixUs = -1;   // -1: the header does not say (captures before it did)
    bool redacted = false;
    std::vector<TimedFrame> frames;
    std::vector<CaptureEvent> events;
};
CaptureContents readCaptureContents(std::istream &in);

}  // namespace decode
