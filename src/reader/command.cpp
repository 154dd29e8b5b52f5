// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>

#include "reader/reader.h"

// Builds a reader command in the port's CommandBuffer, exchanges it and folds the reply's two
// status bytes into one number. RD_Command does this work and the other functions wrap it. Request
// and reply share one buffer per port, so reply data must be copied out before the next command to
// that port.
std::array<ReaderPort, PORT_RECORDS> ReaderTable{};

int32_t RD_Command(int32_t port, uint8_t code, std::span<const uint8_t> parameters, int32_t *replyLength)
{
    if (!PORT_IsValid(port)) {
        return static_cast<int32_t>(RW_ERR_PORT);
    }
    std::array<uint8_t, COMMAND_BUFFER_SIZE> &CommandBuffer = RD_PortOf(port).CommandBuffer;
    // Class and code take two of the 8200 bytes, which leaves room for 8198 parameter bytes.
    if (parameters.size() > CommandBuffer.size() - 2) {
        return STATUS_ARGUMENT;
    }
    CommandBuffer[0] = RDC_CLASS;
    CommandBuffer[1] = code;
    std::copy(parameters.begin(), parameters.end(), CommandBuffer.begin() + 2);
    int32_t length = static_cast<int32_t>(parameters.size()) + 2;
    const int32_t result = T1_Exchange(port, &length, CommandBuffer, ROUTE_READER);
    if (result != 0) {
        return result;
    }
    // Bytes 2 and 3 of a shorter reply would be what the command or an
    // earlier exchange left there, not a status.
    if (length < RD_REPLY_HEAD) {
        return STATUS_PROTOCOL;
    }
    if (replyLength) {
        *replyLength = length;
    }
    // Bytes 0x62 and 0xA8 give 0x62A8; the sum is never negative, so it cannot be mistaken for a
    // failed exchange.
    return CommandBuffer[RD_STATUS1] * 256 + CommandBuffer[RD_STATUS2];
}

int32_t RD_Plain(int32_t port, uint8_t code) { return RD_Command(port, code, {}); }

int32_t RD_Identify(int32_t port, int32_t *dataLength, std::span<uint8_t> data)
{
    int32_t length = 0;
    const int32_t status = RD_Command(port, RDC_IDENTIFY, {}, &length);
    if (RD_ReplyHas(status, RDS_OK)) {
        // Only the start of the text matters to the caller; keep what fits.
        const size_t n = std::min(static_cast<size_t>(length - RD_REPLY_HEAD), data.size());
        std::copy_n(RD_PortOf(port).CommandBuffer.begin() + RD_REPLY_HEAD, n, data.begin());
        *dataLength = static_cast<int32_t>(n);
    }
    return status;
}

int32_t RD_StartupParam(int32_t port, uint8_t p1, uint8_t p2)
{
    const std::array<uint8_t, 2> parameters{p1, p2};
    const int32_t status = RD_Command(port, RDC_STARTUP_PARAM, parameters);
    // The first status byte is lost here: 0x62A8 becomes -12.
    return RD_ReplyHas(status, RDS_REFUSED) ? STATUS_REFUSED : status;
}
