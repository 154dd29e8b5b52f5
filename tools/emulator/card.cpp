// SPDX-License-Identifier: BSD-3-Clause
#include "emulator/card.h"

#include <bit>

#include "emulator/reader_model.h"

namespace emu {

using decode::Bytes;

// Reads from a card's ATR what a reader needs to know, builds a plain T=0 ATR from the result, and
// gives the built-in cards their slot behaviour. The ATR is walked group by group, each TD byte
// saying which interface bytes follow and for which protocol; fields met before a cut-off are
// kept, so callers must look at valid first. BuiltInCard looks up presence and ATR in the shared
// configuration at each call, while its CardApp holds the file selection and any waiting response,
// which powerOn() and powerOff() reset.
AtrTraits atrTraits(const Bytes &atr)
{
    AtrTraits t;
    if (atr.size() < 2 || (atr[0] != 0x3B && atr[0] != 0x3F)) {
        return t;
    }
    size_t at = 1;
    uint8_t y = atr[1] >> 4;
    const size_t k = atr[1] & 0x0F;
    ++at;
    bool firstTd = true;
    bool afterT1 = false;    // the bytes of this group follow a TD that named T=1
    bool ifscSeen = false;
    for (int i = 1;; ++i) {
        // Counting all interface bytes of the group at once covers each read below, the TD byte
        // included. The loop ends because another round costs one more TD byte.
        const size_t need = static_cast<size_t>(std::popcount(static_cast<unsigned>(y)));
        if (at + need > atr.size()) {
            return t;
        }
        if (y & 0x1) {
            if (i == 1) {
                t.ta1 = atr[at];
                t.hasTa1 = true;
            } else if (i >= 3 && afterT1 && !ifscSeen) {
                t.ifsc = atr[at] == 0 ? 32 : atr[at];
                ifscSeen = true;
            }
            ++at;
        }
        at += (y & 0x2 ? 1 : 0) + (y & 0x4 ? 1 : 0);
        if ((y & 0x8) == 0) {
            break;
        }
        const uint8_t td = atr[at++];
        const int protocol = td & 0x0F;
        if (firstTd) {
            // The first protocol offered is the one a reader without PPS uses.
            t.protocol = protocol == 1 ? 1 : 0;
            firstTd = false;
        }
        afterT1 = protocol == 1;
        y = td >> 4;
    }
    // Only the historical bytes must fit; a TCK after them is neither required nor checked.
    if (at + k > atr.size()) {
        return t;
    }
    t.historical.assign(atr.begin() + static_cast<long>(at), atr.begin() + static_cast<long>(at + k));
    t.valid = true;
    return t;
}

Bytes asT0Atr(const AtrTraits &traits)
{
    // With TA1 0x95 and three historical bytes this starts 3B 13 95. The count has four bits, so
    // at most 15 historical bytes can be announced.
    Bytes atr{0x3B, static_cast<uint8_t>((traits.hasTa1 ? 0x10 : 0x00) | (traits.historical.size() & 0x0F))};
    if (traits.hasTa1) {
        atr.push_back(traits.ta1);
    }
    atr.insert(atr.end(), traits.historical.begin(), traits.historical.end());
    return atr;
}

// The configuration is held by reference and must outlive the card. The seed is handed over only
// here.
BuiltInCard::BuiltInCard(Config &config) : config_(config), app_(config.challengeSeed) {}

bool BuiltInCard::present() { return config_.card != CardType::None; }

Bytes BuiltInCard::atr()
{
    switch (config_.card) {
    case CardType::T1:
        return t1Atr(config_);
    case CardType::T0:
        return t0Atr(config_);
    default:
        return {};
    }
}

CardAnswer BuiltInCard::powerOn()
{
    if (!present()) {
        return {CardAnswer::Status::Gone, {}};
    }
    app_.reset();
    return {CardAnswer::Status::Ok, atr()};
}

void BuiltInCard::powerOff() { app_.reset(); }

CardAnswer BuiltInCard::t1Apdu(const Bytes &apdu) { return {CardAnswer::Status::Ok, app_.t1Apdu(apdu)}; }

CardAnswer BuiltInCard::t0Tpdu(const Bytes &tpdu)
{
    auto answer = app_.t0Tpdu(tpdu, config_.t0Use9F ? 0x9F : 0x61, config_.t0HoldOutgoing);
    if (!answer) {
        return {CardAnswer::Status::Refused, {}};
    }
    return {CardAnswer::Status::Ok, std::move(*answer)};
}

// This writes to the shared configuration, so from then on present() is false and powerOn()
// answers Gone.
void BuiltInCard::eject() { config_.card = CardType::None; }

}  // namespace emu
