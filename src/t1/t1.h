// The T=1 block protocol engine: block builder and checker, the table-driven
// exchange state machine, and the exchange driver with its S-block requests.
// Everything the library says to the reader, and through it to a T=1 card,
// goes through T1_Exchange or T1_Control.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/link.h"

// ---- What the library relies on from the reader ---------------------------
// The reader is a T=1 peer with node address 1 (PortContext.nodeAddress); the
// library is host address 2, so blocks for the reader carry NAD 0x12 and the
// reader answers with 0x21 (0x00 is accepted too). Blocks with NAD 0x00 pass
// through to the card.
inline constexpr uint8_t T1_HOST_ADDRESS = 2;
inline constexpr uint8_t T1_NAD_CARD = 0x00;
inline constexpr int32_t T1_READER_TOTAL_MS = 2000;       // route 0 and S-block requests
inline constexpr int32_t T1_READER_LONG_TOTAL_MS = 5000;  // T=0 transfer through the reader
inline constexpr int32_t T1_INTERVAL_MS = 100;            // between bytes, and the floor for cwtMs

inline constexpr int T1_BLOCK_BUFFER_SIZE = 272;

enum T1Kind : int32_t { KIND_MESSAGE = 0, KIND_RESYNCH = 1, KIND_IFS = 2, KIND_ABORT = 3 };
enum T1Route : int32_t { ROUTE_READER = 0, ROUTE_READER_LONG = 1, ROUTE_CARD = 2 };
enum T1Request : int32_t { REQ_RESYNCH = 0, REQ_IFS = 1, REQ_ABORT = 2 };

// The engine's entry points:
//
// T1_Exchange sends the message of *length bytes at the start of buffer and
// leaves the reply there, *length its length. buffer.size() is the capacity
// replies are bounded by.
int32_t T1_Exchange(int32_t port, int32_t *length, std::span<uint8_t> buffer, int32_t route);
// One S-block request (REQ_*) to the card (nad 0 to 15) or the reader (16 to 255).
int32_t T1_Control(int32_t port, int32_t nad, int32_t request, int32_t ifs);
