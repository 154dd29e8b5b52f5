// SPDX-License-Identifier: BSD-3-Clause
// RW_Transmit and the routing of a command APDU by the card's protocol.
#include <algorithm>
#include <array>

#include "apdu/apdu.h"
#include "rwdriver.h"

namespace {

constexpr uint8_t T0_CASE4_MAX_LC = 0xFF;

bool fitsT0(std::span<const uint8_t> command, int32_t n)
{
    return n <= APDU_MAX_COMMAND_T0 || (n == APDU_MAX_COMMAND_T0_CASE4 && command[4] == T0_CASE4_MAX_LC);
}

// How many bytes of a reported length can be copied into capacity.
size_t boundedLength(int32_t length, size_t capacity)
{
    return length <= 0 ? 0 : std::min(static_cast<size_t>(length), capacity);
}

}  // namespace

uint32_t APDU_ResultCode(int32_t status)
{
    switch (status) {
    case 0:
        return RW_OK;
    case STATUS_PORT:
        return RW_ERR_NO_LINK;
    case STATUS_CARD_MUTE:  // also the reader's T=0 statuses 0xAB and 0xAD
        return RW_ERR_CARD_STATE;
    default:
        return RW_ERR_COMMUNICATION;
    }
}

int32_t APDU_Route(int32_t port, int32_t *length, std::span<uint8_t> buffer)
{
    if (!PORT_IsValid(port)) {
        return static_cast<int32_t>(RW_ERR_PORT);
    }
    const int32_t n = *length;
    if (n < APDU_MIN_COMMAND || n > APDU_MAX_COMMAND_T1 || buffer.empty() ||
        static_cast<size_t>(n) > buffer.size()) {
        return STATUS_ARGUMENT;
    }
    const bool t0 = PortTable[static_cast<size_t>(port)].protocol == 0;
    if (t0 && !fitsT0(buffer, n)) {
        return STATUS_ARGUMENT;
    }
    std::array<uint8_t, COMMAND_BUFFER_SIZE> &CommandBuffer = RD_PortOf(port).CommandBuffer;
    std::copy_n(buffer.begin(), n, CommandBuffer.begin());

    // The CommandBuffer holds a few bytes more than any reply may have: the
    // exchange gets only as much as the caller can take back, at most 8192.
    const size_t capacity = std::min(buffer.size(), static_cast<size_t>(APDU_WORK_BUFFER_SIZE));
    const std::span<uint8_t> exchange = std::span(CommandBuffer).first(capacity);
    const int32_t status = t0 ? T0_Exchange(port, length, exchange) : T1_Exchange(port, length, exchange, ROUTE_CARD);

    std::copy_n(CommandBuffer.begin(), boundedLength(*length, capacity), buffer.begin());
    return status;
}

uint32_t RW_API RW_Transmit(uint32_t port, uint32_t slot, uint32_t card, int32_t commandLength,
                            const uint8_t *command, uint32_t *replyLength, uint8_t *reply)
{
    const auto portNumber = static_cast<int32_t>(port & 0xFF);
    if (!PORT_IsValid(portNumber)) {
        return RW_ERR_PORT;
    }
    if ((slot & 0xFF) != 1) {
        return RW_ERR_SLOT;
    }
    if ((card & 0xFF) != 1) {
        return RW_ERR_CARD;
    }
    if (commandLength < 0 || commandLength > APDU_WORK_BUFFER_SIZE) {
        if (replyLength != nullptr) {
            *replyLength = 0;
        }
        return RW_ERR_COMMUNICATION;
    }
    // A null pointer that would be used is an argument error too: nothing is
    // sent and nothing written. A command of length 0 is never read.
    if ((command == nullptr && commandLength > 0) || replyLength == nullptr || reply == nullptr) {
        return RW_ERR_COMMUNICATION;
    }
    const PortCall call(portNumber);
    if (!call.held()) {
        *replyLength = 0;
        return RW_ERR_PORT_BUSY;
    }
    std::array<uint8_t, APDU_WORK_BUFFER_SIZE> work{};
    if (commandLength > 0) {
        std::copy_n(command, commandLength, work.begin());
    }
    int32_t length = commandLength;
    const int32_t status = RD_NoteResult(portNumber, APDU_Route(portNumber, &length, work));

    const size_t back = boundedLength(length, work.size());
    *replyLength = static_cast<uint32_t>(back);
    std::copy_n(work.begin(), back, reply);
    return APDU_ResultCode(status);
}
