// SPDX-License-Identifier: BSD-3-Clause
// Card APDU exchange: RW_Transmit (declared in rwdriver.h), routing by the
// card's protocol, and the T=0 exchange completed on the host.
#pragma once

#include <cstdint>
#include <span>

#include "reader/reader.h"

// ---- Limits ----------------------------------------------------------------
inline constexpr int32_t APDU_WORK_BUFFER_SIZE = 8192;  // RW_Transmit's buffer, and the longest reply
inline constexpr int32_t APDU_MIN_COMMAND = 4;          // CLA INS P1 P2
inline constexpr int32_t APDU_MAX_COMMAND_T1 = 8192;
inline constexpr int32_t APDU_MAX_COMMAND_T0 = 260;     // header, P3 and 255 data bytes
// One byte more is a case 4 command with 255 data bytes and its Le: P3 is 0xFF.
inline constexpr int32_t APDU_MAX_COMMAND_T0_CASE4 = 261;

// The T=0 path's message buffer (D0 23 head and TPDU out, the reader's reply
// back) and its work buffer (TPDU out, the card's bytes back).
inline constexpr int32_t T0_BUFFER_SIZE = 264;
inline constexpr int32_t T0_HEAD_SIZE = 2;     // D0 23
inline constexpr int32_t T0_REPLY_HEAD = 4;    // two leading bytes and the two status bytes
inline constexpr int32_t T0_MAX_TPDU = T0_BUFFER_SIZE - T0_HEAD_SIZE;

// A full 8192-byte response takes 32 GET RESPONSE commands of 256 bytes; the
// limit leaves room for a 6C length correction in front of each of them. A
// card still asking for more after that is not going to stop.
inline constexpr int32_t T0_MAX_GET_RESPONSE = 64;

// ---- Operations --------------------------------------------------------------
// Every buffer's capacity is its span's size; no copy passes it.

// One D0 23 exchange. In: the TPDU of *length bytes at the start of buffer.
// Out: the card's bytes there and their number in *length (0 and buffer
// untouched when the block exchange fails or the reply is malformed). A reply
// whose card bytes would not fit buffer is refused by the engine. A TPDU of 0
// bytes, or longer than T0_MAX_TPDU or buffer, gives -11 and sends nothing.
int32_t T0_Command(int32_t port, int32_t *length, std::span<uint8_t> buffer);

// GET RESPONSE (cla C0 00 00 le) through T0_Command; buffer holds at least 5
// bytes and receives the card's bytes.
int32_t T0_GetResponse(int32_t port, int32_t *length, std::span<uint8_t> buffer, uint8_t cla,
                       uint8_t le);

// One command APDU of *length bytes in buffer to a T=0 card. On return buffer
// holds the collected response, *length its length (never above buffer.size()).
int32_t T0_Exchange(int32_t port, int32_t *length, std::span<uint8_t> buffer);

// Checks the command of *length bytes in buffer against the card's protocol,
// sends it from the CommandBuffer and copies the reply back into buffer,
// whose size is the capacity. Replies are bounded by min(capacity, 8192).
int32_t APDU_Route(int32_t port, int32_t *length, std::span<uint8_t> buffer);

// The exported result code of an APDU exchange's internal status.
uint32_t APDU_ResultCode(int32_t status);
