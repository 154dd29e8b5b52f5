// SPDX-License-Identifier: BSD-3-Clause
#include "interface/interface.h"
#include "link/link.h"
#include "reader/reader.h"

// Checks call arguments and turns internal statuses into exported result codes. Each wider check
// runs the narrower one first, so a bad port is reported before a bad slot, and a bad slot before
// a bad card.
uint32_t RW_CheckPort(uint32_t port) { return PORT_IsValid(RW_LowByte(port)) ? 0 : RW_ERR_PORT; }

uint32_t RW_CheckPortSlot(uint32_t port, uint32_t slot)
{
    if (const uint32_t code = RW_CheckPort(port)) {
        return code;
    }
    return RW_LowByte(slot) == 1 ? 0 : RW_ERR_SLOT;
}

uint32_t RW_CheckPortSlotCard(uint32_t port, uint32_t slot, uint32_t card)
{
    if (const uint32_t code = RW_CheckPortSlot(port, slot)) {
        return code;
    }
    return RW_LowByte(card) == 1 ? 0 : RW_ERR_CARD;
}

namespace {
bool isFailure(int32_t status) { return status < 0 || status > static_cast<int32_t>(RW_STATUS_MAX); }
}  // namespace

uint32_t RW_MapCardControl(int32_t status, std::span<const StatusRow> rows)
{
    if (RD_Succeeded(status)) {
        return RW_OK;
    }
    if (status >= 0) {
        for (const StatusRow &row : rows) {
            if (RD_SecondByte(status) == row.secondByte) {
                return row.result;
            }
        }
    }
    // Tested before isFailure, which would report this negative status as a communication error.
    if (status == STATUS_PORT) {
        return RW_ERR_NO_LINK;
    }
    return isFailure(status) ? RW_ERR_COMMUNICATION : RW_OK;
}

uint32_t RW_MapOpenOrClose(int32_t port, int32_t status)
{
    if (RD_Succeeded(status)) {
        return RW_OK;
    }
    // The closing command notes its own status for the port, so the opening's status is noted
    // after it and is the one that stays.
    if (isFailure(status)) {
        (void)RW_ClosePort(port);
        (void)RD_NoteResult(port, status);
        return RW_ERR_OPEN;
    }
    (void)RD_NoteResult(port, status);
    return static_cast<uint32_t>(status);
}
