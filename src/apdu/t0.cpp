// SPDX-License-Identifier: BSD-3-Clause
// The T=0 exchange completed on the host: one TPDU per reader command D0 23,
// the length correction after 6C xx and the GET RESPONSE collection.
#include <algorithm>
#include <array>

#include "apdu/apdu.h"

namespace {

struct ReaderStatus {
    uint8_t code;
    int32_t status;
};

// Second status byte of a D0 23 reply; 0xD3 is decided by the reply length.
constexpr std::array<ReaderStatus, 11> READER_STATUSES = {{
    {0x00, STATUS_OK},
    {0xA8, STATUS_REFUSED},
    {0xAB, STATUS_CARD_MUTE},
    {0xAD, STATUS_CARD_MUTE},
    {0xD4, STATUS_T0_D4},
    {0xD5, STATUS_EDC},
    {0xD6, STATUS_BAD_BLOCK},
    {0xD7, STATUS_T0_D7},
    {0xD8, STATUS_T0_D8},
    {0xD9, STATUS_T0_D9},
    {0xDE, STATUS_T0_DE},
}};

int32_t readerStatus(uint8_t code, int32_t cardBytes)
{
    if (code == 0xD3) {
        return cardBytes == 2 ? 0 : STATUS_T0_D3_DATA;
    }
    for (const ReaderStatus &entry : READER_STATUSES) {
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

enum class T0Case { One, Two, Three, Four };

// The response collected in the caller's buffer; an append that would pass
// its end is refused whole.
class Output {
public:
    Output(std::span<uint8_t> buffer, int32_t *length) : buffer_(buffer), length_(length) { *length_ = 0; }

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
int32_t T0_Collect(int32_t port, Output &out, std::span<uint8_t> work, uint8_t cla, uint8_t le)
{
    for (int32_t sent = 0; sent < T0_MAX_GET_RESPONSE; ++sent) {
        int32_t m = 0;
        const int32_t r = T0_GetResponse(port, &m, work, cla, le);
        if (!goesOn(r) || m < 2) {
            return out.end(first(work, m), r);
        }
        const uint16_t sw = statusWord(work, m);
        if (sw == 0x9000 || sw == 0x6100) {
            return out.end(first(work, m), r);
        }
        if (sw1(sw) == 0x61 || sw1(sw) == 0x9F) {
            if (!out.append(first(work, m - 2))) {
                return STATUS_RESPONSE_TOO_LONG;
            }
        } else if (sw1(sw) != 0x6C) {
            return out.end(first(work, m), r);
        }
        le = sw2(sw);
    }
    return STATUS_TOO_MANY_GET_RESPONSE;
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
    return readerStatus(message[3], cardBytes);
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
    const auto at = [&](int32_t i) { return buffer[static_cast<size_t>(i)]; };

    // Classify and build the first TPDU; the command stays untouched in
    // buffer until its first reply has been examined.
    T0Case kind = T0Case::Three;
    int32_t t = n;
    uint8_t le = 0;
    if (n == 4) {
        kind = T0Case::One;
        t = 5;
    } else if (n == 5) {
        kind = T0Case::Two;
    } else if (at(4) + 5 < n) {
        kind = T0Case::Four;
        t = n - 1;
        le = at(n - 1);
    }
    if (t > T0_MAX_TPDU) {
        return STATUS_ARGUMENT;
    }
    const uint8_t cla = at(0);
    std::array<uint8_t, T0_BUFFER_SIZE> work{};
    std::copy_n(buffer.begin(), std::min(n, t), work.begin());

    int32_t m = t;
    int32_t r = T0_Command(port, &m, work);
    uint16_t sw = 0;
    bool collect = false;
    if (goesOn(r) && (kind == T0Case::Two || kind == T0Case::Four) && m >= 2) {
        sw = statusWord(work, m);
        if (kind == T0Case::Two && sw1(sw) == 0x6C) {
            // One resend, with the length the card asked for.
            std::copy_n(buffer.begin(), 5, work.begin());
            work[4] = sw2(sw);
            m = 5;
            r = T0_Command(port, &m, work);
            if (goesOn(r) && m >= 2) {
                sw = statusWord(work, m);
            }
        }
        collect = (kind == T0Case::Four && sw == 0x9000) || sw1(sw) == 0x61 || sw1(sw) == 0x9F;
    }

    Output out(buffer, length);
    if (!collect) {
        return out.end(first(work, m), r);
    }
    // After 90 00 (case 4) that reply's bytes are dropped and the command's
    // own Le asks for the response.
    if (sw != 0x9000) {
        if (!out.append(first(work, m - 2))) {
            return STATUS_RESPONSE_TOO_LONG;
        }
        le = sw2(sw);
    }
    return T0_Collect(port, out, work, cla, le);
}
