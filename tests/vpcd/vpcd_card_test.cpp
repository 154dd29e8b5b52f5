// SPDX-License-Identifier: BSD-3-Clause
// The vpcd card behind the reader model, with a small fake card of the
// test's own on the socket: the slot follows the connection, T=1 APDUs go
// through as they are, the T=0 front turns TPDUs into APDUs, and no way a
// card can misbehave stops the reader.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "emulator/vpcd_card.h"
#include "host.h"

namespace {

using namespace emutest;
using decode::Bytes;
using namespace decode::status_names;

// vicc's ATR: T=1, TA1 13, no TA3 (IFSC 32), 5 historical bytes, TCK.
const Bytes kAtr{0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
const Bytes kPowerOn{0xD0, 0xE6, 0x00, 0x32};
const Bytes kSense{0xD0, 0x31};

// One connection of the fake card: vpcd framing, read and written by hand.
struct Wire {
    int fd = -1;

    bool recvAll(uint8_t *to, size_t n, int timeoutMs = 5000)
    {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                return false;
            }
            const ssize_t got = ::recv(fd, to, n, 0);
            if (got <= 0) {
                return false;
            }
            to += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // The next message from the reader; false when the reader closed.
    bool receive(Bytes &message, int timeoutMs = 5000)
    {
        uint8_t length[2];
        if (!recvAll(length, 2, timeoutMs)) {
            return false;
        }
        message.resize(static_cast<size_t>(length[0]) << 8 | length[1]);
        return recvAll(message.data(), message.size(), timeoutMs);
    }
    void raw(const Bytes &bytes) const { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void send(const Bytes &message) const
    {
        raw(cat({static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())}, message));
    }
    // True when the reader closed this connection within timeoutMs.
    bool closedByReader(int timeoutMs = 2000) const
    {
        pollfd p{fd, POLLIN, 0};
        uint8_t b;
        return ::poll(&p, 1, timeoutMs) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
};

// What the fake card does with a command APDU: answers (true) or has done
// something else with the wire (false: it answers nothing).
using Behaviour = std::function<bool(Wire &, const Bytes &apdu, Bytes &response)>;

// A card that connects to the reader's port and serves until the reader closes.
class FakeCard {
public:
    FakeCard(uint16_t port, Behaviour behaviour, Bytes atr = kAtr, bool answerAtr = true)
        : behaviour_(std::move(behaviour)), atr_(std::move(atr)), answerAtr_(answerAtr)
    {
        wire_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(wire_.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCard()
    {
        stop_ = true;
        thread_.join();
        ::close(wire_.fd);
    }
    // The card leaves: the connection is closed from this end.
    void close() const { ::shutdown(wire_.fd, SHUT_RDWR); }
    bool connected() const { return connected_; }
    std::vector<Bytes> received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve()
    {
        Bytes m;
        while (!stop_ && connected_) {
            pollfd p{wire_.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            if (!wire_.receive(m)) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(m);
            }
            if (m.size() == 1) {
                if (m[0] == 4 && answerAtr_) {
                    wire_.send(atr_);
                }
                continue;
            }
            Bytes response;
            if (behaviour_(wire_, m, response)) {
                wire_.send(response);
            }
        }
    }

    Wire wire_;
    Behaviour behaviour_;
    Bytes atr_;
    bool answerAtr_;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

// Echoes the APDU's header back as data, then 90 00.
bool echo(Wire &, const Bytes &apdu, Bytes &response)
{
    response = cat(Bytes(apdu.begin(), apdu.begin() + 4), {0x90, 0x00});
    return true;
}

struct Slot {
    explicit Slot(int64_t timeoutMs = 300, bool asT0 = false)
    {
        emu::VpcdOptions options;
        options.port = 0;
        options.timeoutMs = timeoutMs;
        options.asT0 = asT0;
        card = std::make_shared<emu::VpcdCard>(options);
        emu::Config config;
        config.slotCard = card;
        host = std::make_unique<Host>(config);
    }
    // Waits until the slot shows `present` (the watcher takes the card in
    // on its own thread).
    bool waitPresent(bool present)
    {
        for (int i = 0; i < 300; ++i) {
            if (card->present() == present) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    uint8_t sense() { return host->command(kSense).back(); }
    Bytes apdu(const Bytes &apdu) { return host->exchange(NAD_CARD, apdu, 32); }

    std::shared_ptr<emu::VpcdCard> card;
    std::unique_ptr<Host> host;
};

const Bytes kReplyOk{0xA5, 0x5A, 0x00, 0x00};

TEST(VpcdCard, TheSlotFollowsTheConnectionAndTheReaderTakesTheCardsAtr)
{
    Slot slot;
    EXPECT_EQ(slot.sense(), 0x00) << "no card connected";
    EXPECT_EQ(slot.host->command(kPowerOn), (Bytes{0xA5, 0x5A, 0x00, kStatusNoCard}));
    {
        FakeCard card(slot.card->port(), echo);
        ASSERT_TRUE(slot.waitPresent(true));
        EXPECT_EQ(slot.sense(), 0xF8) << "a T=1 card, unpowered";
        EXPECT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, kAtr));
        EXPECT_EQ(slot.sense(), 0xF9);
        // The reader power-cycled the card through the controls, and asked for the ATR.
        const auto got = card.received();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[0], Bytes{4});
        EXPECT_EQ(got[1], Bytes{1});
        EXPECT_EQ(got[2], Bytes{4});
        // The APDU goes through as it is; the reply comes back as the card gave it.
        EXPECT_EQ(slot.apdu({0x00, 0xB0, 0x81, 0x02, 0x10}), (Bytes{0x00, 0xB0, 0x81, 0x02, 0x90, 0x00}));
        EXPECT_EQ(card.received().back(), (Bytes{0x00, 0xB0, 0x81, 0x02, 0x10}));
        card.close();
        ASSERT_TRUE(slot.waitPresent(false));
    }
    EXPECT_EQ(slot.sense(), 0x00) << "the card closed: the slot is empty, and not powered";
}

TEST(VpcdCard, ALongApduIsReassembledAndChainedAtTheCardsOwnIfsc)
{
    Slot slot;
    FakeCard card(slot.card->port(), echo);
    ASSERT_TRUE(slot.waitPresent(true));
    ASSERT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, kAtr));
    Bytes update{0x00, 0xD6, 0x00, 0x00, 200};
    for (int i = 0; i < 200; ++i) {
        update.push_back(static_cast<uint8_t>(i));
    }
    // No TA3: IFSC 32. A block of 33 is turned away, 32 are taken.
    const auto big = slot.host->one(block(NAD_CARD, pcbI(0, true), Bytes(33, 0x00)));
    EXPECT_EQ(big, block(NAD_CARD, pcbR(0, 2))) << slot.host->trace();
    EXPECT_EQ(slot.host->exchange(NAD_CARD, update, 32), (Bytes{0x00, 0xD6, 0x00, 0x00, 0x90, 0x00}));
    EXPECT_EQ(card.received().back(), update);
}

TEST(VpcdCard, ASecondCardIsRefusedWhileOneIsInTheSlot)
{
    Slot slot;
    FakeCard first(slot.card->port(), echo);
    ASSERT_TRUE(slot.waitPresent(true));
    Wire second;
    second.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(slot.card->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(second.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    EXPECT_TRUE(second.closedByReader()) << "the second card is closed at once, unasked";
    ::close(second.fd);
    EXPECT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, kAtr)) << "the first card stays";
    EXPECT_EQ(slot.apdu({0x00, 0x84, 0x00, 0x00, 0x08}), (Bytes{0x00, 0x84, 0x00, 0x00, 0x90, 0x00}));
}

// The ways a card can fail an APDU, and what the slot shows after them.
struct Misbehaviour {
    const char *name;
    Behaviour behaviour;
    bool stays;   // the card is still in the slot (mute), or it has been ended
};

TEST(VpcdCard, ACardThatMisbehavesNeverStopsTheReader)
{
    const Misbehaviour cases[] = {
        {"mute", [](Wire &, const Bytes &, Bytes &) { return false; }, true},
        {"length field larger than any APDU",
         [](Wire &w, const Bytes &, Bytes &) {
             w.raw({0x20, 0x01, 0x90, 0x00});   // 8193 bytes announced
             return false;
         },
         false},
        {"length field FFFF",
         [](Wire &w, const Bytes &, Bytes &) {
             w.raw({0xFF, 0xFF, 0x90, 0x00});
             return false;
         },
         false},
        {"message cut short",
         [](Wire &w, const Bytes &, Bytes &) {
             w.raw({0x00, 0x0A, 0x01, 0x02, 0x03});
             return false;
         },
         false},
        {"connection closed mid-message",
         [](Wire &w, const Bytes &, Bytes &) {
             w.raw({0x00, 0x0A, 0x01, 0x02, 0x03});
             ::shutdown(w.fd, SHUT_RDWR);
             return false;
         },
         false},
        {"connection closed instead of an answer",
         [](Wire &w, const Bytes &, Bytes &) {
             ::shutdown(w.fd, SHUT_RDWR);
             return false;
         },
         false},
        {"garbage: a response without status bytes",
         [](Wire &, const Bytes &, Bytes &r) {
             r = {0x90};
             return true;
         },
         false},
        {"garbage: an empty message",
         [](Wire &w, const Bytes &, Bytes &) {
             w.raw({0x00, 0x00});
             return false;
         },
         false},
    };
    for (const Misbehaviour &c : cases) {
        SCOPED_TRACE(c.name);
        Slot slot(500);
        {
            FakeCard bad(slot.card->port(), c.behaviour);
            ASSERT_TRUE(slot.waitPresent(true));
            ASSERT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, kAtr));
            // The reader answers for the card, from its own address.
            EXPECT_EQ(slot.host->one(block(NAD_CARD, pcbI(0), {0x00, 0xB0, 0x00, 0x00, 0x04})),
                      block(NAD_FROM_READER, 0x82))
                << slot.host->trace();
            EXPECT_EQ(slot.waitPresent(c.stays), true);
            EXPECT_EQ(slot.sense(), c.stays ? 0xF8 : 0x00) << "present or not; not powered either way";
            if (!c.stays) {
                EXPECT_EQ(slot.host->command(kPowerOn), (Bytes{0xA5, 0x5A, 0x00, kStatusNoCard}));
            }
        }
        // The slot takes the next card, which works.
        ASSERT_TRUE(slot.waitPresent(false));
        FakeCard good(slot.card->port(), echo);
        ASSERT_TRUE(slot.waitPresent(true));
        ASSERT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, kAtr));
        slot.host->cardNs = slot.host->cardNr = 0;
        EXPECT_EQ(slot.apdu({0x00, 0xB0, 0x00, 0x07, 0x01}), (Bytes{0x00, 0xB0, 0x00, 0x07, 0x90, 0x00}));
    }
}

TEST(VpcdCard, AMuteCardsLateAnswerIsNotTakenForTheNextOne)
{
    // The late answer comes while the reader waits for the next (here: the
    // ATR of the next power-on), or while nothing is asked.
    for (const bool whileIdle : {false, true}) {
        SCOPED_TRACE(whileIdle ? "late answer while idle" : "late answer during the next command");
        Slot slot(500);
        std::atomic<int> calls{0};
        FakeCard card(slot.card->port(), [&calls](Wire &w, const Bytes &apdu, Bytes &r) {
            if (calls++ == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                r = {0xDE, 0xAD, 0x90, 0x00};   // late
                return true;
            }
            return echo(w, apdu, r);
        });
        ASSERT_TRUE(slot.waitPresent(true));
        ASSERT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, kAtr));
        EXPECT_EQ(slot.host->one(block(NAD_CARD, pcbI(0), {0x00, 0xB0, 0x00, 0x00, 0x02})), block(NAD_FROM_READER, 0x82));
        if (whileIdle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_TRUE(slot.card->present()) << "a late answer ends nothing";
        }
        ASSERT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, kAtr));
        slot.host->cardNs = slot.host->cardNr = 0;
        EXPECT_EQ(slot.apdu({0x00, 0xB0, 0x00, 0x09, 0x01}), (Bytes{0x00, 0xB0, 0x00, 0x09, 0x90, 0x00}));
    }
}

TEST(VpcdCard, ACardWithoutAnAtrNeverEntersTheSlot)
{
    struct Case {
        const char *name;
        Bytes atr;
        bool answer;
    };
    for (const Case &c : {Case{"no ATR in time", kAtr, false}, Case{"not an ATR", {0x12, 0x34}, true},
                          Case{"ATR cut short", {0x3B, 0x95, 0x13}, true}}) {
        SCOPED_TRACE(c.name);
        Slot slot(300);
        FakeCard card(slot.card->port(), echo, c.atr, c.answer);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_FALSE(slot.card->present());
        EXPECT_EQ(slot.sense(), 0x00);
    }
}

// The T=0 front: TPDUs in D0 23, APDUs to the card.
struct FrontCase {
    const char *name;
    std::vector<Bytes> tpdus;     // sent in turn; the last one's answer is checked
    Bytes cardAnswer;             // what the card answers every APDU
    Bytes expected;               // the card's bytes in the reader's reply
    Bytes cardGot;                // the last APDU the card received (empty: not checked)
};

TEST(VpcdCard, TheT0FrontTurnsTpdusIntoApdus)
{
    const Bytes data{0x11, 0x22, 0x33, 0x44, 0x55};
    const FrontCase cases[] = {
        {"data in, answer with data: held, announced with 61 xx",
         {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x01}}, cat(data, {0x90, 0x00}), {0x61, 0x05},
         {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x01}},
        {"GET RESPONSE of all the data held: the data and the card's status",
         {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x01}, {0x00, 0xC0, 0x00, 0x00, 0x05}}, cat(data, {0x62, 0x83}),
         cat(data, {0x62, 0x83}), {}},
        {"GET RESPONSE of a part: 61 for the rest",
         {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x01}, {0x00, 0xC0, 0x00, 0x00, 0x03}}, cat(data, {0x90, 0x00}),
         {0x11, 0x22, 0x33, 0x61, 0x02}, {}},
        {"GET RESPONSE of more than is held: 6C xx",
         {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x01}, {0x00, 0xC0, 0x00, 0x00, 0x09}}, cat(data, {0x90, 0x00}),
         {0x6C, 0x05}, {}},
        {"data in, status only: passed on", {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x0B, 0xAD}}, {0x6A, 0x82},
         {0x6A, 0x82}, {}},
        {"no data in: P3 is Le, an answer of that length passes", {{0x00, 0xB0, 0x00, 0x00, 0x05}},
         cat(data, {0x90, 0x00}), cat(data, {0x90, 0x00}), {0x00, 0xB0, 0x00, 0x00, 0x05}},
        {"no data in: a shorter answer is 6C xx", {{0x00, 0xB0, 0x00, 0x00, 0x10}}, cat(data, {0x62, 0x82}),
         {0x6C, 0x05}, {}},
        {"no data in, P3 0 is Le 256", {{0x00, 0xB0, 0x00, 0x00, 0x00}}, cat(data, {0x90, 0x00}), {0x6C, 0x05},
         {}},
        {"GET RESPONSE with nothing held goes to the card", {{0x00, 0xC0, 0x00, 0x00, 0x05}},
         cat(data, {0x90, 0x00}), cat(data, {0x90, 0x00}), {0x00, 0xC0, 0x00, 0x00, 0x05}},
    };
    for (const FrontCase &c : cases) {
        SCOPED_TRACE(c.name);
        Slot slot(2000, true);
        FakeCard card(slot.card->port(), [&c](Wire &, const Bytes &, Bytes &r) {
            r = c.cardAnswer;
            return true;
        });
        ASSERT_TRUE(slot.waitPresent(true));
        EXPECT_EQ(slot.sense(), 0x78) << "presented as a T=0 card";
        // The same TA1 and historical bytes, in a T=0 ATR.
        ASSERT_EQ(slot.host->command(kPowerOn), cat(kReplyOk, {0x3B, 0x15, 0x13, 0x80, 0x73, 0xFF, 0x01, 0x00}));
        EXPECT_EQ(slot.host->command({0xD0, 0xE7, 0xFF, 0x10, 0x13, 0xFC}), cat(kReplyOk, {0xFF, 0x10, 0x13, 0xFC}))
            << "TA1 13 is the card's own";
        Bytes reply;
        for (const Bytes &tpdu : c.tpdus) {
            reply = slot.host->command(cat({0xD0, 0x23}, tpdu));
        }
        EXPECT_EQ(reply, cat(kReplyOk, c.expected));
        if (!c.cardGot.empty()) {
            EXPECT_EQ(card.received().back(), c.cardGot);
        }
    }
}

TEST(VpcdCard, ATpduTheReaderCannotCarryIsRefused)
{
    Slot slot(2000, true);
    FakeCard card(slot.card->port(), echo);
    ASSERT_TRUE(slot.waitPresent(true));
    ASSERT_EQ(slot.host->command(kPowerOn).size(), 4u + 8u);
    const auto before = card.received().size();
    EXPECT_EQ(slot.host->command({0xD0, 0x23, 0x00, 0xA4, 0x00, 0x00, 0x03, 0x3F, 0x00}),
              (Bytes{0xA5, 0x5A, 0x00, kStatusRefused}));
    EXPECT_EQ(slot.host->command({0xD0, 0x23, 0x00, 0xA4, 0x00}), (Bytes{0xA5, 0x5A, 0x00, kStatusRefused}));
    EXPECT_EQ(card.received().size(), before) << "nothing reached the card";
}

}  // namespace
