// A hand-driven host for the reader model: builds blocks itself (not with the
// driver's code) and keeps virtual time moving with the reader's delays.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reader_model.h"

namespace emutest {

using Bytes = std::vector<uint8_t>;

inline Bytes blk(uint8_t nad, uint8_t pcb, const Bytes &inf = {})
{
    Bytes b{nad, pcb, static_cast<uint8_t>(inf.size())};
    b.insert(b.end(), inf.begin(), inf.end());
    uint8_t x = 0;
    for (uint8_t v : b) {
        x ^= v;
    }
    b.push_back(x);
    return b;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes infOf(const Bytes &block) { return Bytes(block.begin() + 3, block.end() - 1); }

inline bool lrcOk(const Bytes &b)
{
    uint8_t x = 0;
    for (uint8_t v : b) {
        x ^= v;
    }
    return b.size() >= 4 && x == 0;
}

constexpr uint8_t kToReader = 0x12, kFromReader = 0x21, kCard = 0x00;

struct Host {
    explicit Host(emu::Config config = {}) : model(std::move(config)) {}

    emu::ReaderModel model;
    int64_t now = 0;
    int64_t lastDelay = 0;
    int readerNs = 0;   // the host's N(S) towards the reader
    int readerNr = 0;   // N(S) the host expects from the reader
    int cardNs = 0;
    int cardNr = 0;

    // Sends one block; returns every block the reader sends back and moves
    // time past them.
    std::vector<Bytes> send(const Bytes &block)
    {
        std::vector<Bytes> answers;
        lastDelay = 0;
        for (const emu::Output &out : model.onBlock(block, now)) {
            lastDelay += out.delayMs;
            now += out.delayMs;
            answers.push_back(out.bytes);
        }
        return answers;
    }

    // Exactly one answer block, or a test failure.
    Bytes one(const Bytes &block)
    {
        auto answers = send(block);
        EXPECT_EQ(answers.size(), 1u) << trace();
        return answers.empty() ? Bytes{} : answers.front();
    }

    // Sends a message in I-blocks of at most ifs bytes, then collects the
    // reply, acknowledging every chained block as the host does; checks the
    // sequence bits of both sides on the way.
    Bytes exchange(uint8_t nad, const Bytes &message, size_t ifs, int *replyBlocks = nullptr)
    {
        int &ns = nad == kCard ? cardNs : readerNs;
        int &nr = nad == kCard ? cardNr : readerNr;
        const uint8_t replyNad = nad == kCard ? kCard : kFromReader;
        size_t offset = 0;
        Bytes answer;
        for (;;) {
            const size_t n = std::min(ifs, message.size() - offset);
            const bool more = offset + n < message.size();
            answer = one(blk(nad, static_cast<uint8_t>(ns << 6 | (more ? 0x20 : 0x00)),
                             Bytes(message.begin() + static_cast<long>(offset),
                                   message.begin() + static_cast<long>(offset + n))));
            offset += n;
            ns ^= 1;
            if (!more) {
                break;
            }
            EXPECT_EQ(answer, blk(replyNad, static_cast<uint8_t>(0x80 | ns << 4))) << "chain acknowledgement\n" << trace();
        }
        Bytes reply;
        int blocks = 0;
        for (;;) {
            EXPECT_TRUE(lrcOk(answer)) << trace();
            if (answer.size() < 4 || answer[0] != replyNad || (answer[1] & 0x80) != 0 ||
                ((answer[1] >> 6) & 1) != nr) {
                ADD_FAILURE() << "expected I-block with N(S) " << nr << "\n" << trace();
                return reply;
            }
            nr ^= 1;
            reply = cat(reply, infOf(answer));
            ++blocks;
            if (!(answer[1] & 0x20)) {
                break;
            }
            answer = one(blk(nad, static_cast<uint8_t>(0x80 | nr << 4)));
        }
        if (replyBlocks) {
            *replyBlocks = blocks;
        }
        return reply;
    }

    Bytes command(const Bytes &inf) { return exchange(kToReader, inf, 254); }

    void resynch(uint8_t nad)
    {
        EXPECT_EQ(one(blk(nad, 0xC0)), blk(nad == kCard ? kCard : kFromReader, 0xE0));
        (nad == kCard ? cardNs : readerNs) = 0;
        (nad == kCard ? cardNr : readerNr) = 0;
    }

    std::string trace() const
    {
        std::string t;
        for (const auto &e : model.trace()) {
            t += emu::toText(e) + "\n";
        }
        return t;
    }
};

}  // namespace emutest
