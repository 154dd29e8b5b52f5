// Reader commands and card activation: the reader command set and its reply
// layout, ATR interpretation, card power-up with PPS, and power-down.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "t1/t1.h"

// Reader commands and card APDUs are built here and replies come back here.
inline constexpr int COMMAND_BUFFER_SIZE = 8200;
extern std::array<uint8_t, COMMAND_BUFFER_SIZE> CommandBuffer;

inline constexpr uint8_t RDC_CLASS = 0xD0;
enum ReaderCommand : uint8_t {
    RDC_T0_TRANSFER = 0x23,
    RDC_STARTUP_A = 0x30,
    RDC_SENSE = 0x31,
    RDC_CLOSING = 0x32,
    RDC_EJECT = 0x39,
    RDC_STARTUP_B = 0x41,
    RDC_IDENTIFY = 0xC0,
    RDC_POWER_OFF = 0xE1,
    RDC_STARTUP_PARAM = 0xE4,
    RDC_POWER_ON = 0xE6,
    RDC_PPS = 0xE7,
};
