// SPDX-License-Identifier: BSD-3-Clause
#include <array>

#include "interface/interface.h"
#include "link/link.h"
#include "reader/reader.h"

namespace {

constexpr std::array<StatusRow, 1> EJECT_ROWS{{{RDS_NO_CARD, RW_OK}}};
constexpr std::array<StatusRow, 5> ACTIVATE_ROWS{{
    {RDS_NO_CARD, RW_ERR_CARD},
    {RDS_ACTIVATION_FAILED_B1, RW_ERR_ACTIVATION},
    {RDS_ACTIVATION_FAILED_DA, RW_ERR_ACTIVATION},
    {RDS_POWER_FAULT_E0, RW_ERR_ACTIVATION},
    {RDS_POWER_FAULT_E2, RW_ERR_ACTIVATION},
}};
constexpr std::array<StatusRow, 1> DEACTIVATE_ROWS{{{RDS_CARD_STATE, RW_ERR_CARD_STATE}}};

inline constexpr uint8_t SENSE_CARD = 0x40;       // bit 6
inline constexpr uint8_t SENSE_GROUP = 0xF8;      // bits 3 to 7
inline constexpr uint8_t SENSE_GROUP_T1 = 0xF8;
inline constexpr uint8_t SENSE_GROUP_T0 = 0x78;
inline constexpr uint32_t SENSE_WORD_CARD = 0x8000;
inline constexpr uint32_t SENSE_WORD_T1 = 0xD200;
inline constexpr uint32_t SENSE_WORD_T0 = 0xC200;
inline constexpr uint8_t ACTIVATE_OPTION = 0x10;

// The sense word of a sense data byte; records the protocol it names.
uint32_t decodeSense(int32_t port, uint8_t b)
{
    if ((b & SENSE_CARD) == 0) {
        return 0;
    }
    PortContext &p = PortTable[static_cast<size_t>(port)];
    if ((b & SENSE_GROUP) == SENSE_GROUP_T1) {
        p.protocol = 1;
        return SENSE_WORD_T1;
    }
    if ((b & SENSE_GROUP) == SENSE_GROUP_T0) {
        p.protocol = 0;
        return SENSE_WORD_T0;
    }
    return SENSE_WORD_CARD;
}

}  // namespace

uint32_t RW_API RW_Eject(uint32_t portArgument, uint32_t slot)
{
    if (const uint32_t code = RW_CheckPortSlot(portArgument, slot)) {
        return code;
    }
    return RW_OnPort(RW_LowByte(portArgument),
                     [](int32_t port) { return RW_MapCardControl(RD_NoteResult(port, RD_Plain(port, RDC_EJECT)), EJECT_ROWS); });
}

uint32_t RW_API RW_Sense(uint32_t portArgument, uint32_t slot, uint32_t *senseWord,
                         uint32_t *reservedWord)
{
    // Both words are cleared before any test, as far as they can be.
    if (reservedWord != nullptr) {
        *reservedWord = 0;
    }
    if (senseWord != nullptr) {
        *senseWord = 0;
    }
    if (const uint32_t code = RW_CheckPortSlot(portArgument, slot)) {
        return code;
    }
    // A pointer that cannot take the answer is an argument error, like a
    // length out of range elsewhere: nothing is sent.
    if (senseWord == nullptr || reservedWord == nullptr) {
        return RW_ERR_COMMUNICATION;
    }
    return RW_OnPort(RW_LowByte(portArgument), [senseWord](int32_t port) {
        int32_t length = 0;
        const int32_t status = RD_Command(port, RDC_SENSE, {}, &length);
        // A reply without a data byte says nothing about the slot.
        if (RD_ReplyHas(status, RDS_OK) && length > RD_REPLY_HEAD) {
            *senseWord = decodeSense(port, RD_PortOf(port).CommandBuffer[RD_REPLY_HEAD]);
        }
        return RW_MapCardControl(RD_NoteResult(port, status), {});
    });
}

uint32_t RW_API RW_Activate(uint32_t portArgument, uint32_t slot, uint32_t card, uint32_t option,
                            uint32_t reserved)
{
    (void)reserved;
    if (const uint32_t code = RW_CheckPortSlotCard(portArgument, slot, card)) {
        return code;
    }
    if (RW_LowByte(option) != ACTIVATE_OPTION) {
        return RW_ERR_OPTION;
    }
    return RW_OnPort(RW_LowByte(portArgument), [](int32_t port) {
        int32_t requested = PROTOCOL_FROM_ATR;
        return RW_MapCardControl(RD_NoteResult(port, CARD_Activate(port, 0, &requested)), ACTIVATE_ROWS);
    });
}

uint32_t RW_API RW_Deactivate(uint32_t portArgument, uint32_t slot, uint32_t card)
{
    if (const uint32_t code = RW_CheckPortSlotCard(portArgument, slot, card)) {
        return code;
    }
    return RW_OnPort(RW_LowByte(portArgument),
                     [](int32_t port) { return RW_MapCardControl(RD_NoteResult(port, RD_PowerOff(port)), DEACTIVATE_ROWS); });
}

uint32_t RW_API RW_Insert(uint32_t port, uint32_t slot)
{
    // Its own order: a bad slot outranks a bad port.
    uint32_t result = RW_OK;
    if (!PORT_IsValid(RW_LowByte(port))) {
        result = RW_ERR_PORT;
    }
    if (RW_LowByte(slot) != 1) {
        result = RW_ERR_SLOT;
    }
    return result;
}
