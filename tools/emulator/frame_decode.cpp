/*
 * Turns the raw bytes of a block into one line of text for traces. describeHostBlock judges a
 * whole frame from the host: it names the addressee, lets describeBlock word the control byte and
 * the INF, and ends with either the frame's fault or, for a sound I-block to the reader, the text
 * from commandName. No state is kept between calls.
 */
#include "frame_decode.h"

#include <algorithm>
#include <cstdio>

#include "reader_model.h"

namespace emu {

namespace {

constexpr uint8_t kReaderNad = 0x12;    // host (2) to reader (1)
constexpr uint8_t kCardNad = 0x00;

}  // namespace

const char *commandName(uint8_t code)
{
    switch (code) {
    case 0x23: return "T=0 transfer";
    case 0x30: return "start-up A";
    case 0x31: return "sense";
    case 0x32: return "closing";
    case 0x39: return "eject";
    case 0x41: return "start-up B";
    case 0xC0: return "identify";
    case 0xE1: return "power off";
    case 0xE4: return "start-up parameters";
    case 0xE6: return "power on";
    case 0xE7: return "PPS";
    default: return "unknown command";
    }
}

std::string describeBlock(const Bytes &b)
{
    if (b.size() < 3) {
        return "fragment " + hex(b);
    }
    const uint8_t pcb = b[1];
    char head[48];
    if ((pcb & 0x80) == 0) {
        std::snprintf(head, sizeof head, "I(%d,%d)", (pcb >> 6) & 1, (pcb >> 5) & 1);
    } else if ((pcb & 0xC0) == 0x80) {
        static const char *const errors[] = {"", ",EDC", ",other", ",err3"};
        std::snprintf(head, sizeof head, "R(%d%s)", (pcb >> 4) & 1, errors[pcb & 3]);
    } else {
        static const char *const types[] = {"RESYNCH", "IFS", "ABORT", "WTX"};
        const char *type = (pcb & 0x1F) < 4 ? types[pcb & 0x1F] : "?";
        std::snprintf(head, sizeof head, "S(%s %s)", type, (pcb & 0x20) ? "resp" : "req");
    }
    std::string text = head;
    if (b.size() > 3 && b[2] > 0) {
        // LEN is what the sender claims, so the last byte, held to be the LRC, limits it: six
        // bytes with LEN 5 show only b[3] and b[4].
        const Bytes inf(b.begin() + 3, b.begin() + std::min<size_t>(b.size() - 1, 3u + b[2]));
        text += ' ';
        text += hex(inf, 16);
    }
    return text;
}

std::string describeHostBlock(const Bytes &block)
{
    const int nad = block.empty() ? -1 : block[0];
    // The size test comes first because block[2] and back() need bytes to read. NAD, PCB, LEN and
    // LRC make the 4 added to LEN.
    const bool sound = block.size() >= 4 && block.size() == block[2] + 4u &&
                       lrc(block, block.size() - 1) == block.back();
    std::string text = nad == kReaderNad ? "reader " : nad == kCardNad ? "card " : "? ";
    text += describeBlock(block);
    if (!sound) {
        text += block.size() >= 3 && block.size() != block[2] + 4u ? " [wrong length]" : " [bad LRC]";
    } else if (nad == kReaderNad && (block[1] & 0x80) == 0 && block.size() > 5 && block[3] == 0xD0) {
        text += std::string(" ") + commandName(block[4]);
    }
    return text;
}

}  // namespace emu
