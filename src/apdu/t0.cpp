// SPDX-License-Identifier: BSD-3-Clause
// The T=0 exchange completed on the host: one TPDU per reader command D0 23,
// the length correction after 6C xx and the GET RESPONSE collection.
#include <algorithm>
#include <array>

#include "apdu/apdu.h"

namespace {

// A second status byte of a D0 23 reply and the internal status it means.
struct TransferStatusRow {
    uint8_t code;
    int32_t status;
};

// Second status byte of a D0 23 reply; 0xD3 is decided by the reply length.
constexpr std::array<TransferStatusRow, 11> TRANSFER_STATUSES = {{
    {RDS_OK, STATUS_OK},
    {RDS_REFUSED, STATUS_REFUSED},
    {RDS_T0_WRONG_PROTOCOL, STATUS_CARD_MUTE},
    {RDS_NO_CARD, STATUS_CARD_MUTE},
    {RDS_T0_D4, STATUS_T0_D4},
    {RDS_T0_D5, STATUS_EDC_OR_SILENCE},
    {RDS_T0_D6, STATUS_BAD_BLOCK},
    {RDS_T0_D7, STATUS_T0_D7},
    {RDS_T0_D8, STATUS_T0_D8},
    {RDS_T0_D9, STATUS_T0_D9},
    {RDS_T0_DE, STATUS_T0_DE},
}};

int32_t transferStatus(uint8_t code, int32_t cardBytes)
{
    if (code == RDS_T0_D3) {
        return cardBytes == 2 ? 0 : STATUS_T0_D3_DATA;
    }
    for (const TransferStatusRow &entry : TRANSFER_STATUSES) {
        if (entry.code == code) {
            return entry.status;
        }
    }
    return STATUS_ARGUMENT;
}

bool goesOn(int32_t status) { return status == 0 || status == STATUS_T0_D3_DATA; }

// SW1 SW2: the last two of m card bytes (m >= 2).
uint16_t statusWord(std::span<const uint8_t> bytes, int32_t m)
{
    return static_cast<uint16_t>(bytes[static_cast<size_t>(m) - 2] << 8 | bytes[static_cast<size_t>(m) - 1]);
}

uint8_t sw1(uint16_t sw) { return static_cast<uint8_t>(sw >> 8); }
uint8_t sw2(uint16_t sw) { return static_cast<uint8_t>(sw); }

constexpr uint16_t SW_DONE = 0x9000;
constexpr uint8_t SW1_MORE = 0x61;         // SW2 bytes wait for GET RESPONSE
constexpr uint8_t SW1_MORE_ALT = 0x9F;     // the same, in the older card dialect
constexpr uint8_t SW1_WRONG_LENGTH = 0x6C;  // resend with P3 = SW2

enum class T0Case { One, Two, Three, Four };

// The command's case and what its first TPDU takes of it.
struct T0Plan {
    T0Case kind;
    int32_t tpduLength;
    uint8_t cla;  // of every GET RESPONSE
    uint8_t le;   // the Le taken off a case 4 command
};

T0Plan classify(std::span<const uint8_t> command)
{
    const auto n = static_cast<int32_t>(command.size());
    if (n == 4) {
        return {T0Case::One, 5, command[0], 0};
    }
    if (n == 5) {
        return {T0Case::Two, 5, command[0], 0};
    }
    if (command[4] + 5 < n) {
        return {T0Case::Four, n - 1, command[0], command.back()};
    }
    return {T0Case::Three, n, command[0], 0};
}

// One TPDU's outcome: its status, how many card bytes stand in the work
// buffer, and their SW1 SW2 when the exchange may go on from them.
struct T0Reply {
    int32_t status;
    int32_t cardBytes;
    bool hasSw;
    uint16_t sw;
};

T0Reply replyOf(int32_t status, std::span<const uint8_t> work, int32_t cardBytes)
{
    const bool hasSw = goesOn(status) && cardBytes >= 2;
    return {status, cardBytes, hasSw, hasSw ? statusWord(work, cardBytes) : uint16_t{0}};
}

T0Reply sendTpdu(int32_t port, std::span<uint8_t> work, int32_t tpduLength)
{
    int32_t m = tpduLength;
    const int32_t r = T0_Command(port, &m, work);  // before m is read
    return replyOf(r, work, m);
}

// The first TPDU, and for a case 2 command the one resend with the length
// its card asked for in 6C xx. The command itself stays untouched.
T0Reply sendFirst(int32_t port, const T0Plan &plan, std::span<const uint8_t> command,
                     std::span<uint8_t> work)
{
    std::copy_n(command.begin(), std::min(command.size(), static_cast<size_t>(plan.tpduLength)), work.begin());
    const T0Reply reply = sendTpdu(port, work, plan.tpduLength);
    if (plan.kind != T0Case::Two || !reply.hasSw || sw1(reply.sw) != SW1_WRONG_LENGTH) {
        return reply;
    }
    std::copy_n(command.begin(), 5, work.begin());
    work[4] = sw2(reply.sw);
    return sendTpdu(port, work, 5);
}

// Whether the reply starts a GET RESPONSE collection: only cases 2 and 4
// are followed up, on 61 xx, 9F xx and (case 4) 90 00.
bool asksForResponse(const T0Plan &plan, const T0Reply &reply)
{
    if (!reply.hasSw || plan.kind == T0Case::One || plan.kind == T0Case::Three) {
        return false;
    }
    return (plan.kind == T0Case::Four && reply.sw == SW_DONE) || sw1(reply.sw) == SW1_MORE ||
           sw1(reply.sw) == SW1_MORE_ALT;
}

// The response collected in the caller's buffer; an append that would pass
// its end is refused whole.
class CollectedResponse {
public:
    CollectedResponse(std::span<uint8_t> buffer, int32_t *length) : buffer_(buffer), length_(length)
    {
        *length_ = 0;
    }

    bool append(std::span<const uint8_t> bytes)
    {
        const size_t have = static_cast<size_t>(*length_);
        if (bytes.size() > buffer_.size() - have) {
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(have));
        *length_ += static_cast<int32_t>(bytes.size());
        return true;
    }

    // Appends and returns status, or the overflow status when it does not fit.
    int32_t end(std::span<const uint8_t> bytes, int32_t status)
    {
        return append(bytes) ? status : STATUS_RESPONSE_TOO_LONG;
    }

private:
    std::span<uint8_t> buffer_;
    int32_t *length_;
};

std::span<const uint8_t> first(std::span<const uint8_t> bytes, int32_t count)
{
    return bytes.first(static_cast<size_t>(count));
}

// GET RESPONSE until the card's last status word, from the SW of the reply
// that asked for it. out already holds that reply's data.
int32_t collect(int32_t port, CollectedResponse &out, std::span<uint8_t> work, uint8_t cla, uint8_t le)
{
    for (int32_t sent = 0; sent < T0_MAX_GET_RESPONSE; ++sent) {
        int32_t m = 0;
        const int32_t r = T0_GetResponse(port, &m, work, cla, le);
        const T0Reply reply = replyOf(r, work, m);
        if (!reply.hasSw || reply.sw == SW_DONE || reply.sw == SW1_MORE << 8) {
            return out.end(first(work, m), reply.status);
        }
        if (sw1(reply.sw) == SW1_MORE || sw1(reply.sw) == SW1_MORE_ALT) {
            if (!out.append(first(work, m - 2))) {
                return STATUS_RESPONSE_TOO_LONG;
            }
        } else if (sw1(reply.sw) != SW1_WRONG_LENGTH) {
            return out.end(first(work, m), reply.status);
        }
        le = sw2(reply.sw);
    }
    return STATUS_TOO_MANY_GET_RESPONSE;
}

// Follows 61 xx and 9F xx (and 90 00 of case 4) with GET RESPONSE. After
// 90 00 that reply's bytes are dropped and the command's own Le asks for the
// response; otherwise its data open the output and SW2 is the next Le.
int32_t follow(int32_t port, CollectedResponse &out, std::span<uint8_t> work, const T0Plan &plan,
                  const T0Reply &reply)
{
    uint8_t le = plan.le;
    if (reply.sw != SW_DONE) {
        if (!out.append(first(work, reply.cardBytes - 2))) {
            return STATUS_RESPONSE_TOO_LONG;
        }
        le = sw2(reply.sw);
    }
    return collect(port, out, work, plan.cla, le);
}

}  // namespace

int32_t T0_Command(int32_t port, int32_t *length, std::span<uint8_t> buffer)
{
    const int32_t t = *length;
    if (t < 1 || t > T0_MAX_TPDU || static_cast<size_t>(t) > buffer.size()) {
        *length = 0;
        return STATUS_ARGUMENT;
    }
    std::array<uint8_t, T0_BUFFER_SIZE> message{};
    message[0] = RDC_CLASS;
    message[1] = RDC_T0_TRANSFER;
    std::copy_n(buffer.begin(), t, message.begin() + T0_HEAD_SIZE);
    int32_t messageLength = t + T0_HEAD_SIZE;

    // The reply's card bytes must fit buffer as well as the message buffer.
    const size_t capacity = std::min(message.size(), buffer.size() + T0_REPLY_HEAD);
    const int32_t status =
        T1_Exchange(port, &messageLength, std::span(message).first(capacity), ROUTE_READER_LONG);
    if (status != 0) {
        *length = 0;
        return status;
    }
    if (messageLength < T0_REPLY_HEAD) {
        *length = 0;
        return STATUS_PROTOCOL;
    }
    if (static_cast<size_t>(messageLength) > capacity) {
        *length = 0;
        return STATUS_REPLY_TOO_LONG;
    }
    const int32_t cardBytes = messageLength - T0_REPLY_HEAD;
    std::copy_n(message.begin() + T0_REPLY_HEAD, cardBytes, buffer.begin());
    *length = cardBytes;
    return transferStatus(message[3], cardBytes);
}

int32_t T0_GetResponse(int32_t port, int32_t *length, std::span<uint8_t> buffer, uint8_t cla,
                       uint8_t le)
{
    constexpr size_t GET_RESPONSE_SIZE = 5;
    if (buffer.size() < GET_RESPONSE_SIZE) {
        *length = 0;
        return STATUS_ARGUMENT;
    }
    buffer[0] = cla;
    buffer[1] = 0xC0;
    buffer[2] = 0x00;
    buffer[3] = 0x00;
    buffer[4] = le;
    *length = GET_RESPONSE_SIZE;
    return T0_Command(port, length, buffer);
}

int32_t T0_Exchange(int32_t port, int32_t *length, std::span<uint8_t> buffer)
{
    const int32_t n = *length;
    if (n < APDU_MIN_COMMAND || static_cast<size_t>(n) > buffer.size()) {
        return STATUS_ARGUMENT;
    }
    const std::span<const uint8_t> command = buffer.first(static_cast<size_t>(n));
    const T0Plan plan = classify(command);
    if (plan.tpduLength > T0_MAX_TPDU) {
        return STATUS_ARGUMENT;
    }
    std::array<uint8_t, T0_BUFFER_SIZE> work{};
    const T0Reply reply = sendFirst(port, plan, command, work);

    // Only now is the command in buffer overwritten by the response.
    CollectedResponse out(buffer, length);
    if (!asksForResponse(plan, reply)) {
        return out.end(first(work, reply.cardBytes), reply.status);
    }
    return follow(port, out, work, plan, reply);
}
