// SPDX-License-Identifier: BSD-3-Clause
// The card in the emulated reader's slot, as the reader model reaches it:
// present or not, powered on (giving its ATR) and off, a T=1 APDU, a T=0
// TPDU. The built-in cards are one kind; a card on a vpcd socket another.
//
// What the reader makes of a card (its protocol, TA1, IFSC) is read from the
// card's own ATR, by atrTraits().
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/card_app.h"

namespace emu {

struct Config;

// What became of a request to the card.
struct CardAnswer {
    enum class Status {
        Ok,       // bytes: the ATR, or the card's answer (data, SW1 SW2)
        Refused,  // the reader cannot carry the TPDU (too short, data disagree with P3)
        Mute,     // no answer in time
        Gone,     // the card left the slot (or is not the card that was powered)
    };
    Status status = Status::Ok;
    decode::Bytes bytes;

    bool ok() const { return status == Status::Ok; }
};

class Card {
public:
    virtual ~Card() = default;
    virtual bool present() = 0;
    // The ATR the card answers a power-on with, known without powering it
    // (the reader's sense reports the card's protocol); empty when absent.
    virtual decode::Bytes atr() = 0;
    virtual CardAnswer powerOn() = 0;   // a cold or warm reset
    virtual void powerOff() = 0;
    virtual CardAnswer t1Apdu(const decode::Bytes &apdu) = 0;
    virtual CardAnswer t0Tpdu(const decode::Bytes &tpdu) = 0;
    virtual void eject() = 0;           // out of the slot, at the reader's command
};

// What the reader takes from an ATR.
struct AtrTraits {
    bool valid = false;   // TS and the interface bytes are all there
    int protocol = 0;     // the first protocol a TD byte names (T=0 without TD)
    uint8_t ta1 = 0x11;   // TA1, or the default FI 1 / DI 1
    bool hasTa1 = false;
    int ifsc = 32;        // the first TAi (i >= 3) after T=1; 0 counts as 32
    decode::Bytes historical;
};

AtrTraits atrTraits(const decode::Bytes &atr);

// The T=0 ATR with the same TA1 and historical bytes (no TCK, as T=0 alone needs none).
decode::Bytes asT0Atr(const AtrTraits &traits);

// The built-in cards of the configuration: `card` says which is in the
// slot, the ATRs and the application come from the rest of it.
class BuiltInCard : public Card {
public:
    explicit BuiltInCard(Config &config);
    bool present() override;
    decode::Bytes atr() override;
    CardAnswer powerOn() override;
    void powerOff() override;
    CardAnswer t1Apdu(const decode::Bytes &apdu) override;
    CardAnswer t0Tpdu(const decode::Bytes &tpdu) override;
    void eject() override;

private:
    Config &config_;
    CardApp app_;
};

}  // namespace emu
