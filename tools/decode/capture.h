// SPDX-License-Identifier: BSD-3-Clause
// Captures of a line: the frames that crossed it, one JSON object a line.
//
//   {"rwsniff":1,"device":"/dev/ttyUSB0","link":"/tmp/reader","gap_ms":100}
//   {"n":1,"dir":"host","t":212.418,"end":212.418,"bytes":"12 00 02 D0 C0 00","frame":true,
//    "text":"host->reader I(0,0) D0 C0 identify","details":["NAD 12 (host to reader), ...", ...]}
//   {"t":5001.250,"event":"device hung up: ..."}
//
// "dir" is "host" (host to reader) or "reader" (reader to host); "t" and "end"
// are the arrival of the first and of the last byte, in ms since the capture
// began; "frame" is false for bytes that form no frame (cut short by silence,
// or the line went away). "text" and "details" are the frame decoded, for the
// reader of the file only. Lines without "dir" (the header, events) carry no frame.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "decode/timed_frame.h"

namespace decode {


std::string captureHeader(const std::string &device, const std::string &link, int64_t gapMs);
std::string captureLine(const TimedFrame &frame, const std::string &text, const std::vector<std::string> &details);
std::string captureEvent(int64_t atUs, const std::string &event);

// The frames of a capture in the order they began on the line. Throws
// std::runtime_error naming the line that is not a capture's.
std::vector<TimedFrame> readCapture(std::istream &in);

}  // namespace decode
