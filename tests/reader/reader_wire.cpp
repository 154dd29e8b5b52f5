// SPDX-License-Identifier: BSD-3-Clause
#include "reader_wire.h"

#include <algorithm>

namespace rdtest {

// Builds the scripted exchanges for reader and card, and counts commands among the frames written.
// ReaderWire keeps one sequence bit that moves when a step is built, not when it is played, so
// steps must be built in sending order.
Bytes reply(uint8_t sw1, uint8_t sw2, const Bytes &data)
{
    Bytes r{0x00, 0x00, sw1, sw2};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Step ReaderWire::resynch()
{
    seq_ = 0;
    return {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)};
}

Step ReaderWire::command(const Bytes &command, const Bytes &answer, int64_t delayMs)
{
    const uint8_t pcb = pcbI(seq_);
    // Both blocks use the bit read before the toggle; the next step gets the other one.
    seq_ ^= 1;
    return {block(NAD_TO_READER, pcb, command), block(NAD_FROM_READER, pcb, answer), delayMs};
}

Step ReaderWire::lost(const Bytes &command)
{
    // No toggle here, so a repeated command expects the same bit.
    return {block(NAD_TO_READER, pcbI(seq_), command), {}};
}

Step cardResynch() { return {block(NAD_CARD, S_RESYNCH_REQUEST), block(NAD_CARD, S_RESYNCH_RESPONSE)}; }
Step cardIfs() { return {block(NAD_CARD, S_IFS_REQUEST, {0xFE}), block(NAD_CARD, S_IFS_RESPONSE, {0xFE})}; }

std::vector<Step> openingSteps(ReaderWire &wire, const Bytes &identification)
{
    std::vector<Step> steps{wire.resynch(), wire.command({0xD0, 0xC0}, reply(0, 0, identification))};
    const Bytes model = text("K-273T");
    // The size check comes first because std::equal would read past a shorter identification.
    if (identification.size() >= model.size() && std::equal(model.begin(), model.end(), identification.begin())) {
        steps.push_back(wire.command({0xD0, 0x30}, reply(0, 0)));
        steps.push_back(wire.command({0xD0, 0x41}, reply(0, 0)));
        steps.push_back(wire.command({0xD0, 0xE4, 0x00, 0x00}, reply(0, 0)));
    }
    return steps;
}

int countCommand(int port, const Bytes &command)
{
    int n = 0;
    for (const Bytes &frame : sim::written(port)) {
        // The LEN byte must equal the frame size less NAD, PCB, LEN and one check byte: D0 E1
        // travels in 6 bytes with LEN 2.
        if (frame.size() >= 3 + command.size() && frame[2] == frame.size() - 4 &&
            std::equal(command.begin(), command.end(), frame.begin() + 3)) {
            ++n;
        }
    }
    return n;
}

}  // namespace rdtest
