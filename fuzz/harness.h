// SPDX-License-Identifier: BSD-3-Clause
// What every fuzz target shares: the input read as a tape, the peer whose
// answers come from the tape, guarded buffers and the checks that abort.
//
// Input format: the target's own parameter bytes, read when an operation
// starts, and one chunk per frame that the library writes:
//
//   kind  length  bytes...
//
// kind & 3 is the mode, kind & 4 adds 256 to the length (raw mode only),
// kind >> 3 chooses the silence before the answer from a table (0 to 60 s).
//   0  a sound reply I-block with the bytes as INF: right NAD, the N(S) a
//      well-behaved peer would use; the peer's S requests and chains of the
//      library get their correct answer instead (the bytes unused)
//   1  the bytes as they stand, raw
//   2  like 0 with the more-data bit set: a chained reply
//   3  a sound block with the first byte as PCB and the rest as INF
// When the tape is used up the line is silent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "sim.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char *what, long long value);

inline void check(bool condition, const char *what, long long value = 0)
{
    if (!condition) {
        fail(what, value);
    }
}

template <typename T>
bool oneOf(T value, std::initializer_list<T> allowed)
{
    for (T a : allowed) {
        if (a == value) {
            return true;
        }
    }
    return false;
}

// Replies of a peer that records instead of reading the tape: given the frame,
// the bytes it sends back and the silence before them.
struct LiveReply {
    Bytes bytes;
    int64_t delayMs = 0;
};
using LiveSource = std::function<LiveReply(int port, const Bytes &frame)>;

class Tape {
public:
    explicit Tape(std::span<const uint8_t> data) : data_(data) {}

    // Recording: parameter bytes come from the script, answers from live, and
    // everything taken is written to out as the input that replays it.
    Tape(std::span<const uint8_t> script, LiveSource live, Bytes *out)
        : data_(script), live_(std::move(live)), out_(out)
    {
    }

    bool empty() const { return pos_ >= data_.size(); }
    uint8_t byte();
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    // Up to n bytes (fewer at the end).
    Bytes bytes(size_t n);

    bool recording() const { return static_cast<bool>(live_); }
    LiveReply live(int port, const Bytes &frame) { return live_(port, frame); }
    void record(std::span<const uint8_t> bytes);

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    LiveSource live_;
    Bytes *out_ = nullptr;
};

// The peer of the simulated line, answering every frame with the next chunk.
class ChunkPeer : public sim::Peer {
public:
    explicit ChunkPeer(Tape &tape);
    ~ChunkPeer() override;
    void onFrame(int port, const Bytes &frame) override;

    int frames() const { return frames_; }
    // Frames written after the tape ran out: a bound on them says that the
    // library ends on a silent line.
    int framesOnSilence() const { return silentFrames_; }

private:
    Bytes cooperative(const Bytes &frame, const Bytes &data, bool chained);

    Tape &tape_;
    int frames_ = 0;
    int silentFrames_ = 0;
    std::array<uint8_t, 2> peerSeq_{};  // N(S) of the peer's next I-block: reader, card
};

// How many frames a silent line may still see before every exchange has
// ended: a silent exchange's transfers (T1_SilentTransfers), and for
// RD_PowerOff or the T=0 path a few more exchanges, each ending on its own.
inline constexpr int SILENT_FRAME_LIMIT = 64;

// A caller's buffer of a chosen capacity inside guard bytes that must not change.
class Guarded {
public:
    static constexpr size_t GUARD = 64;
    static constexpr uint8_t PATTERN = 0xA5;

    explicit Guarded(size_t capacity) : storage_(capacity + 2 * GUARD, PATTERN), capacity_(capacity) {}
    std::span<uint8_t> span() { return {storage_.data() + GUARD, capacity_}; }
    uint8_t *data() { return storage_.data() + GUARD; }
    void checkGuards() const;

private:
    Bytes storage_;
    size_t capacity_;
};

// A fresh library and line: load-time statics, device COM1, the tape's peer.
void freshLibrary();
// COM_Open(1) on the fresh line, so that the engine's layers can be called.
void openPort();
// failAt < 0xF0 fails that platform call from now on (counting every kind).
void armFailure(uint8_t failAt);
// The port is open exactly while its device handle is; no handle outlives it.
void checkPortConsistent(int port = 1);
// Sequence bits are bits, the extension is back to 1, no buffer is left behind.
void checkEngineAtRest(int port = 1);

// Statuses the block engine can end an exchange with.
bool isEngineStatus(int32_t status);

}  // namespace fuzz


