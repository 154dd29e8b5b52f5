// SPDX-License-Identifier: BSD-3-Clause
// The capture's lines read back, and the replay's answers to the host: what
// it sends, after which silence and at which pace, and where it stops.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/capture.h"
#include "emulator/replay.h"

namespace {

using decode::Bytes;
using decode::TimedFrame;

// Parses the text as if it were a file. What readCapture throws for a bad line passes through to
// the test.
std::vector<TimedFrame> read(const std::string &text)
{
    std::istringstream in(text);
    return decode::readCapture(in);
}

// Times are in microseconds here, while the lines of a capture give milliseconds: "t":10 in the
// text is 10000 here. The members n and complete keep their defaults unless a test sets them.
TimedFrame frame(bool fromHost, int64_t startUs, int64_t endUs, Bytes bytes)
{
    TimedFrame f;
    f.fromHost = fromHost;
    f.startUs = startUs;
    f.endUs = endUs;
    f.bytes = std::move(bytes);
    return f;
}

TEST(Capture, WrittenLinesReadBackAsTheFrames)
{
    // The odd microseconds matter: 500564 us is 500.564 ms, and the fraction must survive the way
    // through the text.
    TimedFrame a = frame(true, 500564, 500600, {0x12, 0xC0, 0x00, 0xD2});
    a.n = 1;
    TimedFrame b = frame(false, 501001, 501001, {0x21, 0x00});
    b.n = 2;
    b.complete = false;
    // The quotes in the link's name have to be escaped to keep the header valid JSON. Header,
    // event and the empty line between the frames must all be passed over, which leaves two
    // frames.
    const std::string text = decode::captureHeader("/dev/ttyS0", "/tmp/x \"y\"", 100) + "\n" +
                             decode::captureEvent(300307, "program-opened", "a program opened /tmp/x") + "\n" +
                             decode::captureLine(a, "host->reader S(RESYNCH req)", {"NAD 12"}) + "\n\n" +
                             decode::captureLine(b, "reader->host bytes that form no frame", {}) + "\n";
    const auto frames = read(text);
    ASSERT_EQ(frames.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const TimedFrame &want = i == 0 ? a : b;
        EXPECT_EQ(frames[i].n, want.n);
        EXPECT_EQ(frames[i].fromHost, want.fromHost);
        EXPECT_EQ(frames[i].startUs, want.startUs);
        EXPECT_EQ(frames[i].endUs, want.endUs);
        EXPECT_EQ(frames[i].bytes, want.bytes);
        EXPECT_EQ(frames[i].complete, want.complete);
    }
}

// Bytes cut short by silence are written when the silence has passed, after
// frames of the other side that began later: they are played in line order.
TEST(Capture, FramesComeInTheOrderTheyBeganOnTheLine)
{
    // Written in the order 1, 3, 2, but frame 2 began at 20 ms, before frame 3 at 150 ms, so it
    // has to move up. The hex is given both with and without spaces, and both must read alike.
    const auto frames = read(R"({"n":1,"dir":"host","t":10,"bytes":"12 C0 00 D2"}
{"n":3,"dir":"host","t":150,"bytes":"12C000D2"}
{"n":2,"dir":"reader","t":20,"end":21,"bytes":"21 E0","frame":false}
)");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].n, 1);
    EXPECT_EQ(frames[1].n, 2);
    EXPECT_FALSE(frames[1].complete);
    EXPECT_EQ(frames[2].n, 3);
    EXPECT_EQ(frames[2].bytes, (Bytes{0x12, 0xC0, 0x00, 0xD2}));
}

// A capture of a later format is refused rather than misread.
TEST(Capture, ALaterVersionIsRefused)
{
    // Version 2 is still taken, and its header line counts as no frame, so one frame remains.
    EXPECT_EQ(read(R"({"version":2,"event":"capture"}
{"version":2,"event":"frame","n":1,"dir":"host","t":1,"bytes":"12C000D2"})")
                  .size(),
              1u);
    // A version written as a string is refused as well, even where its digits would be acceptable.
    for (const char *line : {R"({"version":3,"event":"capture"})", R"({"version":"2"})"}) {
        try {
            read(line);
            // Reached only if read did not throw, which is the failure looked for.
            ADD_FAILURE() << line << " was taken";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("line 1: a capture of version"), std::string::npos) << e.what();
        }
    }
}

TEST(Capture, LinesThatAreNoCaptureNameTheirLine)
{
    struct Case {
        const char *line;
        const char *problem;
    };
    const Case cases[] = {
        {"not json", "line 2: not a JSON object"},
        {"[1, 2]", "line 2: not a JSON object"},
        {R"({"dir":"card","t":1,"bytes":"00"})", "line 2: \"dir\""},
        {R"({"dir":"host","bytes":"00"})", "line 2: a frame has \"t\" and \"bytes\""},
        {R"({"dir":"host","t":1,"bytes":7})", "line 2: a frame has \"t\" and \"bytes\""},
        {R"({"dir":"host","t":1,"bytes":""})", "line 2: \"bytes\" is hex"},
        {R"({"dir":"host","t":1,"bytes":"1 2"})", "line 2: \"bytes\" is hex"},
        {R"({"dir":"host","t":1,"bytes":"12 C"})", "line 2: \"bytes\" is hex"},
        {R"({"dir":"host","t":1,"bytes":"GG"})", "line 2: \"bytes\" is hex"},
        {R"({"dir":"host","t":-1,"bytes":"00"})", "line 2: a time"},
        {R"({"dir":"host","t":"1","bytes":"00"})", "line 2: a time"},
        {R"({"dir":"host","t":1e300,"bytes":"00"})", "line 2: a time"},
        {R"({"dir":"reader","t":1e12,"bytes":"00"})", "line 2: a time is a number of ms from 0 to 2592000000 (30 days)"},
        {R"({"dir":"reader","t":2592000000.5,"bytes":"00"})", "line 2: a time is a number of ms from 0"},
        {"{\"dir\":\"host\",\"t\":100000,\"bytes\":\"00\"}\n{\"dir\":\"reader\",\"t\":39000,\"bytes\":\"00\"}",
         "line 3: the frame ends 61000 ms before a frame above it (at most 60000 ms)"},
        {R"({"dir":"host","t":5,"end":4,"bytes":"00"})", "line 2: a frame ends before it begins"},
        {R"({"n":0,"dir":"host","t":5,"bytes":"00"})", "line 2: \"n\""},
        {R"({"n":9223372036854775807,"dir":"host","t":5,"bytes":"00"})", "line 2: \"n\""},
    };
    for (const Case &c : cases) {
        try {
            read(std::string(R"({"rwsniff":1})") + "\n" + c.line + "\n");
            ADD_FAILURE() << c.line << " was taken";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << c.line << ": " << e.what();
        }
    }
    // The bounds themselves are taken: a frame cut short, written a minute late.
    EXPECT_EQ(read(R"({"dir":"host","t":100000,"bytes":"00"}
{"dir":"reader","t":40000,"bytes":"00"}
{"dir":"reader","t":2592000000,"bytes":"00"})")
                  .size(),
              3u);
}

// Host frame 1 ends at 100 ms; the reader's 5 bytes came from 105 to 110 ms,
// and 3 more after 2 ms of silence, all at once.
std::vector<TimedFrame> exchange()
{
    std::vector<TimedFrame> frames = {
        frame(true, 99000, 100000, {0x12, 0x00, 0x01, 0x31, 0x22}),
        frame(false, 105000, 110000, {0x21, 0x00, 0x01, 0x00, 0x20}),
        frame(false, 112000, 112000, {0xAA, 0xBB, 0xCC}),
        frame(true, 300000, 300000, {0x12, 0xC0, 0x00, 0xD2}),
        frame(false, 300500, 300500, {0x21, 0xE0, 0x00, 0xC1}),
    };
    // Numbered from 1 as in a capture, since the replay's messages name frames by these numbers.
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].n = static_cast<int64_t>(i) + 1;
    }
    return frames;
}

TEST(Replay, AnswersWithTheFramesThatFollowedAfterTheirSilencesAndAtTheirPace)
{
    emu::Replay replay(exchange());
    std::vector<emu::TraceEntry> trace;
    // The host's frame is taken to end at 7000000 us, and the recorded gaps are counted from
    // there. The call returns what to send and adds both sides' frames to the trace.
    const auto outs = replay.answer({0x12, 0x00, 0x01, 0x31, 0x22}, 7000000, trace);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].bytes, (Bytes{0x21, 0x00, 0x01, 0x00, 0x20}));
    // A byte every 1.25 ms; the first one 5 ms after the host's last.
    EXPECT_EQ(outs[0].byteNs, 1250000);
    // Five bytes from 105 to 110 ms have four gaps, 5000 us / 4 = 1250 us each. The delay leaves
    // out the first byte's own time, so it is 3750 us, and 3750 + 1250 gives the 5 ms of silence.
    EXPECT_EQ(outs[0].delayUs * 1000 + outs[0].byteNs, 5000000);
    EXPECT_EQ(outs[1].bytes, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(outs[1].byteNs, 0);
    // Counted from the end of the answer before it, 112000 - 110000 us, and not from the host's
    // frame.
    EXPECT_EQ(outs[1].delayUs, 2000);
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].direction, emu::Direction::HostToReader);
    // The trace gives the moment an answer begins: 105 - 100 ms after the host's frame at 7000 ms,
    // and 112 - 100 ms for the next entry.
    EXPECT_EQ(trace[1].atMs, 7005);
    EXPECT_EQ(trace[2].atMs, 7012);
    EXPECT_TRUE(replay.difference().empty());
    // The host's second frame is still to come, so the capture is not played out yet.
    EXPECT_FALSE(replay.finished());

    trace.clear();
    EXPECT_EQ(replay.answer({0x12, 0xC0, 0x00, 0xD2}, 9000000, trace).size(), 1u);
    EXPECT_TRUE(replay.finished());
    EXPECT_TRUE(replay.difference().empty());

    // Past the end of the capture: reported, and nothing more is answered.
    EXPECT_TRUE(replay.answer({0x12, 0xC0, 0x00, 0xD2}, 9500000, trace).empty());
    // The capture holds five frames, so the one too many is reported as frame 6.
    EXPECT_EQ(replay.difference(),
              "frame 6: expected the end of the capture, got host->reader S(RESYNCH req) (12 C0 00 D2)");
}

TEST(Replay, TheFirstFrameThatDiffersIsNamedAndNothingIsAnsweredAfterIt)
{
    emu::Replay replay(exchange());
    std::vector<emu::TraceEntry> trace;
    // 0x32 in place of 0x31 changes the LRC as well, so bytes 3 and 4 both differ. The message
    // names the first, counted from 0.
    EXPECT_TRUE(replay.answer({0x12, 0x00, 0x01, 0x32, 0x21}, 1000, trace).empty());
    EXPECT_EQ(replay.difference(),
              "frame 1: expected host->reader I(0,0) 31 (12 00 01 31 22), got host->reader I(0,0) 32 "
              "(12 00 01 32 21), first difference at byte 3");
    // Not even the frame that was expected.
    EXPECT_TRUE(replay.answer({0x12, 0x00, 0x01, 0x31, 0x22}, 2000, trace).empty());
    // Frames that get no answer are still traced, so the log shows what the host went on to send.
    EXPECT_EQ(trace.size(), 2u);
    EXPECT_NE(trace[1].text.find("(replay stopped)"), std::string::npos) << trace[1].text;
}

// What the reader sent before the host's first frame answers nothing.
TEST(Replay, ReaderFramesBeforeTheFirstHostFrameAreLeftOut)
{
    std::vector<TimedFrame> frames = exchange();
    frames.insert(frames.begin(), frame(false, 1000, 1000, {0xFF}));
    emu::Replay replay(frames);
    std::vector<emu::TraceEntry> trace;
    // Two answers and not three: the lone FF from 1 ms belongs to no host frame and must not be
    // sent with the first answer.
    EXPECT_EQ(replay.answer({0x12, 0x00, 0x01, 0x31, 0x22}, 0, trace).size(), 2u);
}

}  // namespace
