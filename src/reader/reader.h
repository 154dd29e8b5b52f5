// SPDX-License-Identifier: BSD-3-Clause
// Reader commands and card activation: the reader command set and its reply
// layout, ATR interpretation, card power-up with PPS, and power-down.
//
// Every operation here takes a port number (1 to 4) and returns an int32:
// RW_ERR_PORT for a port outside 1 to 4 (nothing is sent), the negative
// status of a failed exchange unchanged, or the reply status (first status
// byte * 256 + second status byte), which counts as success when its second
// byte is 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "rwdriver.h"
#include "t1/t1.h"

// Reader commands and card APDUs of a port are built in its CommandBuffer,
// and their replies come back there.
inline constexpr int COMMAND_BUFFER_SIZE = 8200;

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

// Reply layout: two leading bytes the library does not read, the two status
// bytes, then the data.
inline constexpr int RD_REPLY_HEAD = 4;
inline constexpr int RD_STATUS1 = 2;
inline constexpr int RD_STATUS2 = 3;

// Second status bytes with a meaning to the library, one row each:
// X(name, value, text). The reader layer, the card control mapping and the
// T=0 path use the names; the query interface publishes the texts.
#define RD_REPLY_STATUSES(X)                                                                               \
    X(RDS_OK, 0x00, "success")                                                                             \
    X(RDS_ATR_DELIVERED, 0x01, "D0 E6: the ATR delivered; the protocol is checked instead of a PPS")       \
    X(RDS_REFUSED, 0xA8, "refused (D0 E4, or a D0 23 the reader does not take)")                          \
    X(RDS_CARD_STATE, 0xAA, "D0 E1: the card is not powered")                                             \
    X(RDS_T0_WRONG_PROTOCOL, 0xAB, "D0 23: the active card does not take T=0 transfers")                   \
    X(RDS_NO_CARD, 0xAD, "no card, or the card is not powered")                                           \
    X(RDS_BUSY, 0xB0, "D0 E1: busy powering down; send again")                                            \
    X(RDS_ACTIVATION_FAILED_B1, 0xB1, "D0 E6: the activation failed")                                     \
    X(RDS_T0_D3, 0xD3, "D0 23: the card answered with a procedure error")                                 \
    X(RDS_T0_D4, 0xD4, "D0 23: transfer status 0xD4")                                                     \
    X(RDS_T0_D5, 0xD5, "D0 23: transfer status 0xD5 (an EDC or parity error)")                            \
    X(RDS_T0_D6, 0xD6, "D0 23: transfer status 0xD6 (a damaged block)")                                   \
    X(RDS_T0_D7, 0xD7, "D0 23: transfer status 0xD7")                                                     \
    X(RDS_T0_D8, 0xD8, "D0 23: transfer status 0xD8")                                                     \
    X(RDS_T0_D9, 0xD9, "D0 23: transfer status 0xD9")                                                     \
    X(RDS_ACTIVATION_FAILED_DA, 0xDA, "D0 E6: the activation failed")                                     \
    X(RDS_T0_DE, 0xDE, "D0 23: transfer status 0xDE")                                                     \
    X(RDS_POWER_FAULT_E0, 0xE0, "D0 E6: the power-up failed; the card is powered down")                   \
    X(RDS_POWER_FAULT_E2, 0xE2, "D0 E6: the power-up failed; the card is powered down")                   \
    X(RDS_PPS_FAILED, 0xE8, "D0 E7: the PPS failed (also the activation's protocol mismatch)")            \
    X(RDS_ACCEPTED, 0xE9, "D0 E6, D0 E7: accepted; counts as success in the activation")

enum ReaderStatus : uint8_t {
#define RD_REPLY_STATUS_ENUMERATOR(name, value, text) name = value,
    RD_REPLY_STATUSES(RD_REPLY_STATUS_ENUMERATOR)
#undef RD_REPLY_STATUS_ENUMERATOR
};

constexpr uint8_t RD_SecondByte(int32_t status) { return static_cast<uint8_t>(status & 0xFF); }
// A reply status with second byte 0; a negative status never succeeds.
constexpr bool RD_Succeeded(int32_t status) { return status >= 0 && RD_SecondByte(status) == 0; }
constexpr bool RD_ReplyHas(int32_t status, uint8_t secondByte)
{
    return status >= 0 && RD_SecondByte(status) == secondByte;
}

// The common command step: D0, code and parameters into CommandBuffer, one
// exchange on the reader route. On success the reply stands in CommandBuffer
// and *replyLength (when given) holds its length, at least RD_REPLY_HEAD.
int32_t RD_Command(int32_t port, uint8_t code, std::span<const uint8_t> parameters,
                   int32_t *replyLength = nullptr);

// A command without parameters whose reply status is all that counts:
// D0 30, D0 41, D0 32 and D0 39.
int32_t RD_Plain(int32_t port, uint8_t code);
inline int32_t RD_StartupA(int32_t port) { return RD_Plain(port, RDC_STARTUP_A); }
inline int32_t RD_StartupB(int32_t port) { return RD_Plain(port, RDC_STARTUP_B); }
inline int32_t RD_Closing(int32_t port) { return RD_Plain(port, RDC_CLOSING); }

// D0 C0. On second status byte 0 the reply data goes to data, bounded by its
// size, and *dataLength is the number of bytes copied; otherwise both stay.
int32_t RD_Identify(int32_t port, int32_t *dataLength, std::span<uint8_t> data);
// D0 E4 p1 p2; STATUS_REFUSED when the reader answers 0xA8.
int32_t RD_StartupParam(int32_t port, uint8_t p1, uint8_t p2);

// ---- ATR and card parameters ---------------------------------------------

inline constexpr int ATR_BUFFER_SIZE = 40;
using AtrBuffer = std::array<uint8_t, ATR_BUFFER_SIZE>;
inline constexpr int32_t ATR_CWI_DEFAULT = 13;
inline constexpr int32_t ATR_BWI_DEFAULT = 4;
inline constexpr int32_t ATR_READER_IFS = 254;
inline constexpr int32_t ATR_CARD_IFSC_DEFAULT = 32;

// Writes protocol, fi, di, readerIfs, cardIfsc, cwtMs and bwtMs of the port
// from the ATR (zero-filled behind its bytes). A walk that reaches the end of
// the buffer ends there.
void ATR_Interpret(int32_t port, std::span<const uint8_t, ATR_BUFFER_SIZE> atr);
int32_t ATR_CwtMs(int32_t cwi);
int32_t ATR_BwtMs(int32_t bwi, float clockMHz);

// What the last activation of a port left, for tools that show it.
struct CardRecord {
    AtrBuffer atr;       // the last interpreted ATR, zero-filled behind it
    int32_t atrLength;   // its length as kept (at most ATR_BUFFER_SIZE)
    int32_t ppsSent;     // 1 when the last activation sent D0 E7
    int32_t made;        // 1 once an activation has run
    int32_t status;      // what the last activation returned
};

// The reader's identification, the data of its D0 C0 reply as far as it fits.
inline constexpr int RD_IDENTIFICATION_SIZE = 30;

// Everything this layer keeps for one port.
struct ReaderPort {
    std::array<uint8_t, COMMAND_BUFFER_SIZE> CommandBuffer;
    CardRecord card;
    std::array<uint8_t, RD_IDENTIFICATION_SIZE> identification;  // zero-filled behind the data
    int32_t identificationLength;
    // The internal status the last export on the port made its result code
    // of, for those who ask why a call failed.
    int32_t resultStatus;
};
// Indexed by port number; only 1 to 4 are used.
extern std::array<ReaderPort, PORT_RECORDS> ReaderTable;

// The record of a port 1 to 4.
inline ReaderPort &RD_PortOf(int32_t port) { return ReaderTable[static_cast<size_t>(port)]; }

// Keeps status as the one behind the export's result, and returns it.
inline int32_t RD_NoteResult(int32_t port, int32_t status)
{
    RD_PortOf(port).resultStatus = status;
    return status;
}

// ---- Power-up, PPS, power-down -------------------------------------------

inline constexpr uint8_t RD_POWER_ON_CONSTANT = 0x32;
inline constexpr int RD_PPS_LENGTH = 4;
inline constexpr uint8_t PPS_PPSS = 0xFF;
inline constexpr uint8_t PPS_PPS1_FOLLOWS = 0x10;
inline constexpr uint8_t PPS_DEFAULT_PPS1 = 0x11;  // FI 1, DI 1: nothing to negotiate
inline constexpr int64_t RD_BUSY_LIMIT_SECONDS = 30;
inline constexpr int64_t RD_BUSY_LIMIT_MS = RD_BUSY_LIMIT_SECONDS * 1000;

// Requested protocol of CARD_Activate.
enum RequestedProtocol : int32_t { PROTOCOL_T0 = 0, PROTOCOL_T1 = 1, PROTOCOL_FROM_ATR = 2 };
inline constexpr int32_t CARD_IFSD = 254;  // announced to a T=1 card

// D0 E6 mode 32; on second byte 0x00 or 0x01 the ATR is interpreted and kept
// in CardTable; on 0xE0 or 0xE2 the card is powered down.
int32_t RD_PowerOn(int32_t port, int32_t mode);
// D0 E7 with the *length request bytes of bytes. On reply status 0 or second
// byte 0xE8 the response replaces the request, bounded by bytes.size(), and
// *length is the number of bytes copied; after 0xE8 the card is powered down.
int32_t RD_Pps(int32_t port, int32_t *length, std::span<uint8_t> bytes);
// D0 E1, sent again at once while the reader answers busy, for at most
// RD_BUSY_LIMIT_SECONDS: whichever of the wall clock and the monotonic clock
// sees them pass first ends the wait, so that a wall clock set back cannot
// stretch it. 0xAA after a busy reply counts as done.
int32_t RD_PowerOff(int32_t port);

// The PPS request for the requested protocol and the port's fi and di.
std::array<uint8_t, RD_PPS_LENGTH> CARD_BuildPps(int32_t port, int32_t requested);
// Power-up, PPS when FI/DI are not the defaults, and for a T=1 card RESYNCH
// and the IFS request. *requested becomes the card's protocol on success.
int32_t CARD_Activate(int32_t port, int32_t mode, int32_t *requested);
