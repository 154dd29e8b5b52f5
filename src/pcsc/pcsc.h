// The PC/SC reader driver: the resource manager's reader-driver interface
// (IFD handler, version 3) on top of the eight exports and the core.
//
// The resource manager may call from several threads at once, one per reader,
// while the core allows no two calls to overlap, not even for different ports:
// one lock serialises every IFDH function. A reader (a Lun, slot 0) is a
// channel of the table below and owns one port of the core.
#pragma once

#include <array>
#include <cstdint>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>  // the resource manager's attribute tags
}

// One channel per port of the core.
inline constexpr int PCSC_CHANNEL_COUNT = 4;
inline constexpr int PCSC_SLOT_COUNT = 1;
// Lun: reader number in the upper 16 bits, slot number in the lower.
inline constexpr DWORD PCSC_SLOT_MASK = 0xFFFF;

struct PcscChannel {
    bool used;
    DWORD lun;
    int32_t port;  // 1 to 4
    bool bound;    // the port was bound to the reader's device path
    bool powered;  // powered up here and not taken down or pulled out since
};

extern std::array<PcscChannel, PCSC_CHANNEL_COUNT> PcscChannels;

// Back to no channels; the ports themselves are not touched.
void PCSC_Reset();

// The channel of a Lun; nullptr for an unknown Lun or a slot other than 0.
PcscChannel *PCSC_ChannelOf(DWORD lun);

// ---- Result codes ------------------------------------------------------------
// The block exchange that has just ended met silence: no answer in time
// (after which a resynchronisation succeeded), or three resynchronisations
// without an answer.
bool PCSC_IsTimeout(int32_t status);
// What the last block exchange of the core ended with, and a way to forget it
// before a call, so that a failure found before any exchange is not taken for
// the silence of an earlier one.
int32_t PCSC_LastExchangeStatus();
void PCSC_ForgetExchange();

// The IFD code of an export's result code, given after the call: a port
// without a link is a reader that is no more; a communication failure is a
// time-out when the last exchange met silence.
RESPONSECODE PCSC_MapResult(uint32_t result);

// The IFD code of a card activation's internal status; atrKept tells whether
// the activation left a fresh ATR. Success needs both a clean second status
// byte and an ATR: a reader status that the exports count as success (a
// failed PPS after which the card was powered down, a reply without ATR) is
// no powered card.
RESPONSECODE PCSC_MapActivation(int32_t status, bool atrKept);
