// SPDX-License-Identifier: BSD-3-Clause
// The parts the tools' relays share: frames cut with their times, and bytes
// kept for a descriptor that has no room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "line/frame_cutter.h"
#include "line/line_relay.h"
#include "wire_vocabulary.h"

namespace linetest {
namespace {

using namespace wire;

// Feeds byte pieces with made-up times to the frame cutter, and drives the outbox over real pipes.
// The cutter has its clock from the caller: feed() and expire() are given microseconds, so no test
// has to wait. Its constructor takes the side that each frame later reports as fromHost, and the
// longest silence in milliseconds. Frames are appended to the caller's vector, so they pile up
// over several calls unless a test clears it. The outbox tests need non-blocking pipes, because a
// write to a full blocking pipe would hang.
TEST(FrameCutter, CutsBlocksAcrossArbitraryReads)
{
    // The blocks take 6, 204 and 4 bytes, 214 in all. Pieces of 1 to 20 bytes cover 210 of them,
    // and the 21st holds the last 4.
    const Bytes a = block(NAD_TO_READER, I_NS0, {0xD0, 0xC0});
    const Bytes b = block(NAD_TO_READER, I_NS1, Bytes(200, 0x5A));
    const Bytes c = block(NAD_TO_READER, S_RESYNCH_REQUEST);
    const Bytes stream = cat(cat(a, b), c);
    line::FrameCutter cutter(true, 50);
    std::vector<decode::TimedFrame> frames;
    // Pieces of 1, 2, 3, ... bytes, all at the same moment.
    size_t at = 0;
    for (size_t n = 1; at < stream.size(); ++n) {
        // Without the limit the last piece would read past the end of the stream: 21 bytes wanted,
        // 4 left.
        const size_t take = std::min(n, stream.size() - at);
        cutter.feed(stream.data() + at, take, 10000, frames);
        at += take;
    }
    std::vector<Bytes> got;
    for (const decode::TimedFrame &f : frames) {
        EXPECT_TRUE(f.complete);
        got.push_back(f.bytes);
    }
    EXPECT_EQ(got, (std::vector<Bytes>{a, b, c}));
    // With no frame begun there is nothing to time out, which the deadline shows as -1.
    EXPECT_EQ(cutter.pending(), 0u);
    EXPECT_EQ(cutter.deadlineUs(), -1);
}

TEST(FrameCutter, SilenceInsideABlockEndsItAndResynchronises)
{
    line::FrameCutter cutter(true, 50);
    const Bytes good = block(NAD_TO_READER, I_NS0, {0xD0, 0x30});
    std::vector<decode::TimedFrame> frames;
    // The third byte announces nine data bytes, so the block would need 13 bytes with its check
    // byte. Four have come, and the cutter has to wait for more.
    const Bytes stale{0x12, 0x00, 0x09, 0xD0};
    cutter.feed(stale.data(), stale.size(), 100000, frames);
    EXPECT_TRUE(frames.empty());
    // The last byte came at 100000, the gap is 50 ms or 50000 us, and one more microsecond makes
    // the silence longer than the gap.
    EXPECT_EQ(cutter.deadlineUs(), 150001);
    cutter.expire(150000, frames);
    EXPECT_TRUE(frames.empty()) << "not silent long enough yet";
    // The next byte after the gap starts a fresh block; the stale one comes out cut short.
    cutter.feed(good.data(), good.size(), 150001, frames);
    // One feed() gives two frames, because it ends the overdue one itself before taking the new
    // bytes; no expire() is needed in between.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[0].complete);
    EXPECT_EQ(frames[0].bytes, stale);
    EXPECT_TRUE(frames[1].complete);
    EXPECT_EQ(frames[1].bytes, good);
    // Garbage left alone expires by itself.
    frames.clear();
    const uint8_t garbage = 0xFF;
    cutter.feed(&garbage, 1, 200000, frames);
    EXPECT_TRUE(frames.empty());
    cutter.expire(250001, frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, Bytes{0xFF});
}

TEST(FrameCutter, EachFrameHasTheArrivalOfItsFirstAndLastByte)
{
    const Bytes a = block(NAD_TO_READER, I_NS0, {0xD0, 0xC0});
    const Bytes b = block(NAD_TO_READER, S_RESYNCH_REQUEST);
    line::FrameCutter cutter(true, 50);
    std::vector<decode::TimedFrame> out;
    cutter.feed(a.data(), 2, 1000, out);
    EXPECT_TRUE(out.empty());
    // The rest of a and all of b in one read: b begins when that read came.
    const Bytes rest = cat(Bytes(a.begin() + 2, a.end()), b);
    // The 2500 us since the first read are well under the 50 ms gap, so these bytes continue the
    // same frame.
    cutter.feed(rest.data(), rest.size(), 3500, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, a);
    EXPECT_EQ(out[0].startUs, 1000);
    EXPECT_EQ(out[0].endUs, 3500);
    EXPECT_TRUE(out[0].complete);
    EXPECT_TRUE(out[0].fromHost);
    EXPECT_EQ(out[1].bytes, b);
    EXPECT_EQ(out[1].startUs, 3500);
    EXPECT_EQ(out[1].endUs, 3500);
    EXPECT_TRUE(out[1].complete);
    EXPECT_EQ(cutter.deadlineUs(), -1) << "nothing in progress";
}

TEST(FrameCutter, SilenceEndsAFrameInProgressAtItsDeadline)
{
    // Length 4 calls for eight bytes in all, so this frame is half there.
    const Bytes partial = {0x21, 0x00, 0x04, 0xA5};
    line::FrameCutter cutter(false, 50);
    std::vector<decode::TimedFrame> out;
    cutter.feed(partial.data(), partial.size(), 10000, out);
    EXPECT_TRUE(out.empty());
    const int64_t deadline = cutter.deadlineUs();
    EXPECT_EQ(deadline, 60001) << "the gap after the last byte, and one microsecond more";
    cutter.expire(deadline - 1, out);
    EXPECT_TRUE(out.empty()) << "not before its deadline";
    cutter.expire(deadline, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, partial);
    EXPECT_FALSE(out[0].complete);
    EXPECT_FALSE(out[0].fromHost);
    EXPECT_EQ(out[0].startUs, 10000);
    // The end is the arrival of the last byte, not the later moment at which the silence was
    // noticed.
    EXPECT_EQ(out[0].endUs, 10000);
    EXPECT_EQ(cutter.deadlineUs(), -1);
}

TEST(FrameCutter, BytesAfterALongSilenceComeAfterTheFrameItCutShort)
{
    const Bytes b = block(NAD_TO_READER, S_RESYNCH_REQUEST);
    line::FrameCutter cutter(true, 50);
    std::vector<decode::TimedFrame> out;
    const uint8_t first[] = {0x12, 0x00};
    cutter.feed(first, sizeof first, 0, out);
    // The deadline of the first two bytes was 50001, long past at 200000. Were the old bytes not
    // ended first, they would be taken as the start of this block.
    cutter.feed(b.data(), b.size(), 200000, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, Bytes(first, first + 2));
    EXPECT_FALSE(out[0].complete);
    EXPECT_EQ(out[1].bytes, b);
    EXPECT_TRUE(out[1].complete);
    EXPECT_EQ(out[1].startUs, 200000);
}

TEST(FrameCutter, CutHandsOutWhatHasComeAtOnce)
{
    line::FrameCutter cutter(true, 100);
    std::vector<decode::TimedFrame> out;
    const uint8_t some[] = {0x12, 0x00, 0x05};
    cutter.feed(some, sizeof some, 7000, out);
    // The frame's own deadline would be 107001; cut() takes no time and does not wait for it.
    cutter.cut(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Bytes(some, some + 3));
    EXPECT_FALSE(out[0].complete);
    EXPECT_EQ(out[0].endUs, 7000);
    cutter.cut(out);
    EXPECT_EQ(out.size(), 1u) << "nothing is left to cut";
}

TEST(Outbox, KeepsWhatFindsNoRoomAndPassesItOnInOrder)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    // Fill the pipe, so that the next byte finds no room.
    const uint8_t fill[512] = {};
    size_t filled = 0;
    // POSIX makes pipe writes of up to 512 bytes all or nothing, so a write puts in the whole
    // piece or fails with EAGAIN once the pipe is full.
    for (ssize_t n; (n = ::write(p[1], fill, sizeof fill)) > 0;) {
        filled += static_cast<size_t>(n);
    }
    ASSERT_EQ(errno, EAGAIN);
    line::Outbox box;
    const Bytes first = {1, 2, 3};
    const Bytes second = {4, 5};
    // True here means accepted, not written: the pipe is full, so the bytes wait in the box, and
    // the second send has to queue behind the first.
    EXPECT_TRUE(box.send(p[1], first.data(), first.size()));
    EXPECT_TRUE(box.send(p[1], second.data(), second.size()));
    EXPECT_FALSE(box.empty());
    // Make room: read what filled the pipe.
    std::vector<uint8_t> drained(filled);
    size_t got = 0;
    // Exactly the filling is taken out, so that the read after the flush finds the outbox's bytes
    // and nothing else.
    while (got < filled) {
        const ssize_t n = ::read(p[0], drained.data() + got, filled - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_TRUE(box.flush(p[1]));
    EXPECT_TRUE(box.empty());
    uint8_t after[16];
    // The buffer has room for more than the five bytes due, so bytes sent twice would show in the
    // count.
    const ssize_t n = ::read(p[0], after, sizeof after);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(Bytes(after, after + n), cat(first, second));
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Outbox, ADescriptorThatIsGoneDropsWhatWaited)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    ::close(p[0]);
    ::close(p[1]);
    line::Outbox box;
    const uint8_t bytes[] = {1, 2, 3};
    // The number in p[1] is closed, so the write fails outright instead of finding no room.
    // Opening anything before this line could reuse the number and spoil the case.
    EXPECT_FALSE(box.send(p[1], bytes, sizeof bytes));
    EXPECT_TRUE(box.empty());
}

}  // namespace
}  // namespace linetest
