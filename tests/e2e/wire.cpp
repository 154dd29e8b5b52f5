// SPDX-License-Identifier: BSD-3-Clause
#include "wire.h"

#include <cctype>
#include <stdexcept>

namespace e2e {

// Entries that aren't one complete block are skipped, so a block's index in the result can differ
// from its index in the trace.
std::vector<Block> blocksOf(const std::vector<emu::TraceEntry> &trace)
{
    std::vector<Block> out;
    for (const emu::TraceEntry &e : trace) {
        const Bytes &b = e.bytes;
        // The size test comes first so that b[2], the length byte, exists. The 4 covers NAD, PCB,
        // length and a one-byte checksum: a length of 2 needs exactly 6 bytes.
        if (b.size() < 4 || b.size() != b[2] + 4u) {
            continue;
        }
        Block block;
        block.fromHost = e.direction == emu::Direction::HostToReader;
        block.atMs = e.atMs;
        block.nad = b[0];
        block.pcb = b[1];
        block.inf.assign(b.begin() + 3, b.end() - 1);
        block.text = e.text;
        out.push_back(std::move(block));
    }
    return out;
}

std::vector<Bytes> hostMessages(const std::vector<Block> &blocks, uint8_t nad)
{
    std::vector<Bytes> out;
    Bytes chain;
    bool inChain = false;
    for (const Block &b : blocks) {
        // R-blocks, S-blocks and traffic for other addresses may fall between two chained I-blocks
        // without ending the chain.
        if (!b.fromHost || b.nad != nad || !b.isI()) {
            continue;
        }
        chain.insert(chain.end(), b.inf.begin(), b.inf.end());
        inChain = b.more();
        if (!inChain) {
            out.push_back(chain);
            chain.clear();
        }
    }
    // A trace that stops in mid-chain still yields the part sent so far, as the last message.
    if (inChain) {
        out.push_back(chain);
    }
    return out;
}

std::vector<Bytes> readerCommands(const std::vector<Block> &blocks)
{
    std::vector<Bytes> out;
    for (const Bytes &m : hostMessages(blocks, NAD_TO_READER)) {
        if (m.size() >= 2 && m[0] == 0xD0) {
            out.push_back(m);
        }
    }
    return out;
}

std::vector<Bytes> t0Tpdus(const std::vector<Block> &blocks)
{
    std::vector<Bytes> out;
    for (const Bytes &m : readerCommands(blocks)) {
        // readerCommands passes only messages of two or more bytes, so m[1] exists; a bare D0 23
        // gives an empty TPDU.
        if (m[1] == 0x23) {
            out.emplace_back(m.begin() + 2, m.end());
        }
    }
    return out;
}

Bytes hex(const std::string &text)
{
    Bytes out;
    // Negative means no digit is pending, since 0 is a valid first digit.
    int high = -1;
    for (char c : text) {
        // Whitespace is skipped even between the two digits of a byte. The cast matters because a
        // negative char is undefined behaviour here.
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("not hex: " + text);
        }
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
        if (high < 0) {
            high = v;
        } else {
            // For "A4", high is 10 and v is 4, giving 0xA4.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd hex: " + text);
    }
    return out;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string show(const Bytes &bytes) { return decode::hex(bytes); }

std::string show(const std::vector<Block> &blocks)
{
    std::string out;
    for (const Block &b : blocks) {
        out += "  [" + std::to_string(b.atMs) + " ms] " + b.text + "\n";
    }
    return out;
}

}  // namespace e2e
