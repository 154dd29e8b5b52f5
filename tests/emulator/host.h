// SPDX-License-Identifier: BSD-3-Clause
// A hand-driven host for the reader model: builds blocks itself (not with the
// driver's code) and keeps virtual time moving with the reader's delays.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator/reader_model.h"
#include "wire_vocabulary.h"

namespace emutest {

using namespace wire;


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
        for (const emu::ReaderAnswer &out : model.onBlock(block, now)) {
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
        int &ns = nad == NAD_CARD ? cardNs : readerNs;
        int &nr = nad == NAD_CARD ? cardNr : readerNr;
        const uint8_t replyNad = nad == NAD_CARD ? NAD_CARD : NAD_FROM_READER;
        size_t offset = 0;
        Bytes answer;
        for (;;) {
            const size_t n = std::min(ifs, message.size() - offset);
            const bool more = offset + n < message.size();
            answer = one(block(nad, pcbI(ns, more),
                               Bytes(message.begin() + static_cast<long>(offset),
                                     message.begin() + static_cast<long>(offset + n))));
            offset += n;
            ns ^= 1;
            if (!more) {
                break;
            }
            EXPECT_EQ(answer, block(replyNad, pcbR(ns))) << "chain acknowledgement\n" << trace();
        }
        Bytes reply;
        int blocks = 0;
        for (;;) {
            EXPECT_TRUE(lrcOk(answer)) << trace();
            if (answer.size() < 4 || answer[0] != replyNad || !isI(answer[1]) || ((answer[1] >> 6) & 1) != nr) {
                ADD_FAILURE() << "expected I-block with N(S) " << nr << "\n" << trace();
                return reply;
            }
            nr ^= 1;
            reply = cat(reply, infOf(answer));
            ++blocks;
            if (!hasMore(answer[1])) {
                break;
            }
            answer = one(block(nad, pcbR(nr)));
        }
        if (replyBlocks) {
            *replyBlocks = blocks;
        }
        return reply;
    }

    Bytes command(const Bytes &inf) { return exchange(NAD_TO_READER, inf, 254); }

    void resynch(uint8_t nad)
    {
        EXPECT_EQ(one(block(nad, S_RESYNCH_REQUEST)),
                  block(nad == NAD_CARD ? NAD_CARD : NAD_FROM_READER, S_RESYNCH_RESPONSE));
        (nad == NAD_CARD ? cardNs : readerNs) = 0;
        (nad == NAD_CARD ? cardNr : readerNr) = 0;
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
