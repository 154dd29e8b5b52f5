// SPDX-License-Identifier: BSD-3-Clause
// What --trace does with each frame before it is shown: --redact replaces
// the secrets of the card commands, the decoder puts it in words, and
// --pcapng writes it, with the card message it completes, for Wireshark.
#pragma once

#include <cstdint>
#include <string>

#include "decode/frame_decode.h"
#include "decode/pcapng.h"
#include "decode/redact.h"

namespace rwtool {

class TraceFile {
public:
    TraceFile(bool redact, std::string pcapng) : redact_(redact), path_(std::move(pcapng)) {}

    // Opens --pcapng (if given) for a line whose time 0 was startUnixUs;
    // false with the reason in error().
    bool open(int64_t startUnixUs);
    // A line of its own from here (the next emulated reader), its time 0 at startUnixUs.
    void begin(int64_t startUnixUs);
    // The frame redacted (in place) and decoded; written to the file.
    decode::LineDecoder::Frame record(decode::TimedFrame &frame);
    // The first failed write or close (the file is written no more), else "".
    const std::string &error() const { return file_.error(); }
    // Closes the file; false once a write failed (told on standard error
    // when it happened, or here).
    bool finish();

private:
    bool redact_;
    std::string path_;
    int64_t startUnixUs_ = 0;
    decode::Redactor redactor_;
    decode::LineDecoder decoder_;
    decode::PcapngFile file_;
    bool told_ = false;   // the failure went to standard error
    void tell();
};

}  // namespace rwtool
