// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>

#include "platform/platform.h"
#include "reader/reader.h"

namespace {
// The reply status with its second byte replaced.
constexpr int32_t withSecondByte(int32_t status, uint8_t secondByte)
{
    // The second byte is the low one: 0x1234 with 0x00 becomes 0x1200. Bits above the low sixteen
    // are lost, sign included, so negative statuses must be handled before this.
    return (status & 0xFF00) | secondByte;
}
}  // namespace

int32_t RD_PowerOn(int32_t port, int32_t mode)
{
    if (!PORT_IsValid(port)) {
        return static_cast<int32_t>(RW_ERR_PORT);
    }
    const std::array<uint8_t, 2> parameters{static_cast<uint8_t>(mode), RD_POWER_ON_CONSTANT};
    int32_t length = 0;
    const int32_t status = RD_Command(port, RDC_POWER_ON, parameters, &length);
    if (RD_ReplyHas(status, RDS_POWER_FAULT_E0) || RD_ReplyHas(status, RDS_POWER_FAULT_E2)) {
        (void)RD_PowerOff(port);
    } else if (RD_ReplyHas(status, RDS_OK) || RD_ReplyHas(status, RDS_ATR_DELIVERED)) {
        // An ATR has at most 33 bytes; the rest of a longer reply is dropped.
        ReaderPort &reader = RD_PortOf(port);
        CardRecord &card = reader.card;
        // ATR_Interpret gets the whole fixed-size buffer and no length, so the bytes behind a
        // short ATR must be zero, not left from an earlier card.
        card.atr.fill(0);
        const size_t n = std::min(static_cast<size_t>(length - RD_REPLY_HEAD), card.atr.size());
        std::copy_n(reader.CommandBuffer.begin() + RD_REPLY_HEAD, n, card.atr.begin());
        card.atrLength = static_cast<int32_t>(n);
        // Fills the port's protocol, fi, di and waiting times, which CARD_BuildPps and
        // CARD_Activate read afterwards.
        ATR_Interpret(port, card.atr);
    }
    return status;
}

// `*length` goes in as the request's length and comes out as the response's. On other statuses
// than the two handled below, it and `bytes` stay as they were.
int32_t RD_Pps(int32_t port, int32_t *length, std::span<uint8_t> bytes)
{
    if (!PORT_IsValid(port)) {
        return static_cast<int32_t>(RW_ERR_PORT);
    }
    if (*length < 0 || static_cast<size_t>(*length) > bytes.size()) {
        return STATUS_ARGUMENT;
    }
    int32_t replyLength = 0;
    const int32_t status =
        RD_Command(port, RDC_PPS, bytes.first(static_cast<size_t>(*length)), &replyLength);
    if (status == 0 || RD_ReplyHas(status, RDS_PPS_FAILED)) {
        // The response replaces the request; a longer one is cut to its buffer.
        const size_t n = std::min(static_cast<size_t>(replyLength - RD_REPLY_HEAD), bytes.size());
        // Copied out before the power-off below sends another command on this port.
        std::copy_n(RD_PortOf(port).CommandBuffer.begin() + RD_REPLY_HEAD, n, bytes.begin());
        *length = static_cast<int32_t>(n);
        if (RD_ReplyHas(status, RDS_PPS_FAILED)) {
            (void)RD_PowerOff(port);
        }
    }
    return status;
}

int32_t RD_PowerOff(int32_t port)
{
    if (!PORT_IsValid(port)) {
        return static_cast<int32_t>(RW_ERR_PORT);
    }
    // Two clocks bound the loop: if the wall clock is set back meanwhile, the monotonic one still
    // ends it.
    const int64_t start = PLAT_WallClockSeconds();
    const int64_t startMs = PLAT_MonotonicMs();
    int32_t count = 0;
    int32_t status = 0;
    for (;;) {
        status = RD_Plain(port, RDC_POWER_OFF);
        ++count;
        const int64_t now = PLAT_WallClockSeconds();
        const int64_t nowMs = PLAT_MonotonicMs();
        if (status < 0) {
            return status;
        }
        // Tested after the command, so at least one is sent; when a limit ends the loop, the busy
        // status is returned as it is.
        const bool limitPassed = now - start >= RD_BUSY_LIMIT_SECONDS || nowMs - startMs >= RD_BUSY_LIMIT_MS;
        if (RD_SecondByte(status) != RDS_BUSY || limitPassed) {
            break;
        }
    }
    // 0xAA after a busy phase means the card went down meanwhile.
    if (count > 1 && RD_SecondByte(status) == RDS_CARD_STATE) {
        // A count above 1 proves an earlier busy reply; the same byte on the first try is returned
        // unchanged.
        status = withSecondByte(status, RDS_OK);
    }
    return status;
}

// The port is not checked here, and the ATR must have been interpreted before, since fi, di and
// the fallback protocol come from it.
std::array<uint8_t, RD_PPS_LENGTH> CARD_BuildPps(int32_t port, int32_t requested)
{
    const PortContext &p = PortTable[static_cast<size_t>(port)];
    const int32_t protocol =
        requested == PROTOCOL_T0 || requested == PROTOCOL_T1 ? requested : p.protocol;
    const auto pps0 = static_cast<uint8_t>(PPS_PPS1_FOLLOWS | protocol);
    // fi goes in the high half and di in the low: fi 9 and di 4 give 0x94.
    const auto pps1 = static_cast<uint8_t>((p.fi << 4) | p.di);
    return {PPS_PPSS, pps0, pps1, static_cast<uint8_t>(PPS_PPSS ^ pps0 ^ pps1)};
}

int32_t CARD_Activate(int32_t port, int32_t mode, int32_t *requested)
{
    if (!PORT_IsValid(port)) {
        return static_cast<int32_t>(RW_ERR_PORT);
    }
    // A reference, so it shows what RD_PowerOn stores from the new ATR.
    const PortContext &p = PortTable[static_cast<size_t>(port)];
    CardRecord &card = RD_PortOf(port).card;
    // The record tells of this activation only, not of an earlier one.
    card = CardRecord{};
    // Set before power-on, so that a failed activation is recorded too.
    card.made = 1;

    int32_t status = RD_PowerOn(port, mode);
    if (RD_ReplyHas(status, RDS_OK)) {
        std::array<uint8_t, RD_PPS_LENGTH> pps = CARD_BuildPps(port, *requested);
        // With the default rate byte no exchange is made and the power-on status stands.
        if (pps[2] != PPS_DEFAULT_PPS1) {
            int32_t length = RD_PPS_LENGTH;
            status = RD_Pps(port, &length, pps);
            card.ppsSent = 1;
        }
        *requested = p.protocol;
    } else if (RD_ReplyHas(status, RDS_ATR_DELIVERED)) {
        // No PPS on this path: the card must already speak what was asked for.
        if (*requested == PROTOCOL_FROM_ATR || *requested == p.protocol) {
            *requested = p.protocol;
            // Lets this path pass the same RDS_OK test before the T=1 setup as the other.
            status = withSecondByte(status, RDS_OK);
        } else {
            (void)RD_PowerOff(port);
            status = withSecondByte(status, RDS_PPS_FAILED);
        }
    }
    if (RD_ReplyHas(status, RDS_ACCEPTED)) {
        status = withSecondByte(status, RDS_OK);
    }
    // By now `*requested` holds the ATR's protocol on both successful paths. The IFS request
    // follows only a resynch that returned 0.
    if (RD_ReplyHas(status, RDS_OK) && *requested == PROTOCOL_T1) {
        // Failures here are not the activation's: the card is up either way.
        if (T1_Control(port, T1_NAD_CARD, REQ_RESYNCH, 0) == 0) {
            (void)T1_Control(port, T1_NAD_CARD, REQ_IFS, CARD_IFSD);
        }
    }
    card.status = status;
    return status;
}
