// SPDX-License-Identifier: BSD-3-Clause
#include "trace_file.h"

#include <cstdio>

#include "decode/capture.h"

namespace rwtool {

bool TraceFile::open(int64_t startUnixUs)
{
    startUnixUs_ = startUnixUs;
    return path_.empty() || file_.open(path_, std::string("rwtool ") + RW_VERSION);
}

void TraceFile::begin(int64_t startUnixUs)
{
    startUnixUs_ = startUnixUs;
    redactor_ = decode::Redactor{};
    decoder_ = decode::LineDecoder{};
}

decode::LineDecoder::Frame TraceFile::record(decode::TimedFrame &frame)
{
    if (redact_) {
        (void)redactor_.redact(frame);
    }
    decode::LineDecoder::Frame decoded = decode::decodeFrame(decoder_, frame);
    if (file_.isOpen() && !file_.write(decode::framePackets(startUnixUs_, frame, decoded))) {
        tell();
    }
    return decoded;
}

void TraceFile::tell()
{
    if (!told_) {
        told_ = true;
        std::fprintf(stderr, "rwtool: %s\n", file_.error().c_str());
    }
}

bool TraceFile::finish()
{
    if (file_.close()) {
        return true;
    }
    tell();
    return false;
}

}  // namespace rwtool
