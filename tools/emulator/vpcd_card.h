// SPDX-License-Identifier: BSD-3-Clause
// A card on a vpcd socket: any virtual card that speaks the vpcd protocol
// connects over TCP and sits in the slot until it closes the connection.
//
// The protocol: every message, both ways, is a 2-byte big-endian length and
// the message. A 1-byte message from the reader is a control (0 power off,
// 1 power on, 2 reset, 4 get ATR; only 4 is answered, with the ATR); a
// longer one is a command APDU, answered with the response APDU.
//
// Such a card takes APDUs only. For a T=0 reader the card gets a thin TPDU
// front: a TPDU with data goes as a case 3 APDU and the card's response
// data is held and announced with 61 xx for GET RESPONSE; a TPDU without
// data has P3 as Le, and a shorter answer is met with 6C xx.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "emulator/card.h"

namespace emu {

struct VpcdOptions {
    std::string host = "127.0.0.1";  // the address to listen on
    uint16_t port = 35963;           // 0: any free port (see VpcdCard::port)
    int64_t timeoutMs = 10000;       // a card silent this long is mute
    bool asT0 = false;               // present a T=1 card as a T=0 card
    std::function<void(const std::string &)> log;  // what happens to the slot
};

class VpcdCard : public Card {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    explicit VpcdCard(VpcdOptions options);
    ~VpcdCard() override;
    VpcdCard(const VpcdCard &) = delete;
    VpcdCard &operator=(const VpcdCard &) = delete;

    uint16_t port() const;   // the port listened on
    // Ends every wait for the card at once (the emulator is stopping); the
    // card is ended. Safe from any thread.
    void stop();

    bool present() override;
    decode::Bytes atr() override;
    CardAnswer powerOn() override;
    void powerOff() override;
    CardAnswer t1Apdu(const decode::Bytes &apdu) override;
    CardAnswer t0Tpdu(const decode::Bytes &tpdu) override;
    void eject() override;

    // The largest message accepted from a card: the longest response the
    // host takes through the reader (data and status words), which is also
    // the longest command it sends. Extended-length answers up to it pass.
    static constexpr size_t kMaxMessage = 8192;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
