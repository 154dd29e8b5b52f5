// The PC/SC reader driver: the resource manager's reader-driver interface
// (IFD handler, version 3) on top of the eight exports and the core's query
// interface.
//
// The resource manager may call from several threads at once, one per reader;
// one lock serialises every IFDH function. A reader (a Lun, slot 0) is a
// channel of the table below and owns one port of the core.
#pragma once

#include <array>
#include <cstdint>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>  // the resource manager's attribute tags
}

#include "interface/query.h"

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
// The IFD code of an export's result code on a port, given after the call: a
// port without a link is a reader that is no more; a communication failure is
// a time-out when the port's last exchange met silence.
RESPONSECODE PCSC_MapResult(int32_t port, uint32_t result);

// The IFD code of RW_Activate's result and the core's record of how the
// activation ended. Success needs a card that is up with its ATR: a reader
// status that the export counts as success (a failed PPS after which the
// card was powered down, a reply without ATR) is no powered card.
RESPONSECODE PCSC_MapActivation(int32_t port, uint32_t result, RwActivation activation);
