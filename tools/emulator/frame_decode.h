// Decoding of the frames that cross the line, in words: the one decoder of the
// emulator's trace, shared by every tool that shows a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

using Bytes = std::vector<uint8_t>;

// The name of a reader command by its code (the byte after D0).
const char *commandName(uint8_t code);

// One block in words: "I(0,1) D0 C0", "R(1,EDC)", "S(WTX req) 02", or
// "fragment ..." for fewer than three bytes.
std::string describeBlock(const Bytes &block);

// A block from the host: the addressee, the block, and either the reader
// command's name or what is wrong with the frame.
std::string describeHostBlock(const Bytes &block);

}  // namespace emu
