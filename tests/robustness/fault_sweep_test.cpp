// SPDX-License-Identifier: BSD-3-Clause
// A complete session against the emulated reader, run once for every platform
// call it makes, with that one call failing. Whatever fails, every export
// answers with a result it documents, the port is open exactly while its
// device handle is, RW_Close leaves no handle behind, a call that reports
// success returned what the card really said, and the next session on the
// same port and the same reader succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "emulator_peer.h"
#include "export_list.h"
#include "link/link.h"
#include "reset.h"
#include "rwdriver.h"
#include "wire_vocabulary.h"

namespace {

using namespace wire;

constexpr uint32_t PORT = 1;

enum class Export { Open, Sense, Activate, Transmit, Deactivate, Eject, Close };
// The session calls every export that touches the platform (RW_Insert does
// not): a new export fails to compile here until the sweep calls it.
constexpr std::string_view SWEPT[] = {"RW_Open",       "RW_Sense", "RW_Activate", "RW_Transmit",
                                      "RW_Deactivate", "RW_Eject", "RW_Close"};
static_assert(exports::firstWithoutRow(SWEPT, {"RW_Insert"}).empty(), "an export the sweep does not call");

// The results each export documents.
const std::vector<uint32_t> &documented(Export e)
{
    static const std::vector<uint32_t> open{RW_OK, RW_ERR_OPEN};
    static const std::vector<uint32_t> sense{RW_OK, RW_ERR_NO_LINK, RW_ERR_COMMUNICATION};
    static const std::vector<uint32_t> activate{RW_OK, RW_ERR_NO_LINK, RW_ERR_COMMUNICATION, RW_ERR_CARD,
                                                RW_ERR_ACTIVATION};
    static const std::vector<uint32_t> transmit{RW_OK, RW_ERR_NO_LINK, RW_ERR_CARD_STATE, RW_ERR_COMMUNICATION};
    static const std::vector<uint32_t> deactivate{RW_OK, RW_ERR_NO_LINK, RW_ERR_COMMUNICATION, RW_ERR_CARD_STATE};
    static const std::vector<uint32_t> close{RW_OK, RW_ERR_CLOSE, RW_ERR_NOT_OPEN};
    switch (e) {
    case Export::Open: return open;
    case Export::Sense:
    case Export::Eject: return sense;
    case Export::Activate: return activate;
    case Export::Transmit: return transmit;
    case Export::Deactivate: return deactivate;
    case Export::Close:
    default: return close;
    }
}

int totalCalls() { return static_cast<int>(sim::records().size()); }

struct Outcome {
    std::string step;
    Export what;
    uint32_t result;
    Bytes data;       // the sense word's low bytes or the APDU's response
    int firstCall;    // platform calls made before the step
    int lastCall;     // ... and after it
    bool openAfter;
    int handlesAfter;
};

// Drives the session and records every step's outcome.
class Session {
public:
    explicit Session(sim::EmulatorPeer &peer) : peer_(peer) {}

    std::vector<Outcome> run()
    {
        open();
        t1Card();
        peer_.model().insertCard(emu::CardType::T0);
        t0Card();
        step("eject", Export::Eject, [] { return RW_Eject(PORT, 1); });
        step("close", Export::Close, [] { return RW_Close(PORT); });
        return outcomes_;
    }

    void open() { step("open", Export::Open, [] { return RW_Open(PORT); }); }

private:
    template <typename F>
    void step(const std::string &name, Export what, F call, Bytes data = {})
    {
        const int before = totalCalls();
        const uint32_t result = call();
        outcomes_.push_back({name, what, result, std::move(data), before, totalCalls(), PORT_IsOpen(PORT), sim::openHandles()});
    }

    void sense()
    {
        uint32_t word = 0;
        uint32_t reserved = 0;
        const int before = totalCalls();
        const uint32_t result = RW_Sense(PORT, 1, &word, &reserved);
        outcomes_.push_back({"sense", Export::Sense, result, {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)},
                             before, totalCalls(), PORT_IsOpen(PORT), sim::openHandles()});
    }

    void transmit(const std::string &name, const Bytes &apdu)
    {
        Bytes reply(8192);
        uint32_t length = 0;
        const int before = totalCalls();
        const uint32_t result =
            RW_Transmit(PORT, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, reply.data());
        reply.resize(std::min<size_t>(length, reply.size()));
        outcomes_.push_back({name, Export::Transmit, result, reply, before, totalCalls(), PORT_IsOpen(PORT), sim::openHandles()});
    }

    void cardWork(const char *card)
    {
        const std::string c = card;
        sense();
        step(c + " activate", Export::Activate, [] { return RW_Activate(PORT, 1, 1, 0x10, 0); });
        transmit(c + " select", {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00});
        transmit(c + " select EF", {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01});
        // 256 bytes back: in chained blocks from the T=1 card, after 61 xx from the T=0 card.
        transmit(c + " read binary", {0x00, 0xB0, 0x00, 0x00, 0x00});
        step(c + " deactivate", Export::Deactivate, [] { return RW_Deactivate(PORT, 1, 1); });
    }

    void t1Card() { cardWork("T=1"); }
    void t0Card() { cardWork("T=0"); }

    sim::EmulatorPeer &peer_;
    std::vector<Outcome> outcomes_;
};

std::string describe(const std::vector<Outcome> &outcomes)
{
    std::string s;
    char line[128];
    for (const Outcome &o : outcomes) {
        std::snprintf(line, sizeof line, "  %-18s %04X  calls %d-%d%s\n", o.step.c_str(), o.result, o.firstCall,
                      o.lastCall, o.openAfter ? "  open" : "");
        s += line;
    }
    return s;
}

// The frame of the transfer that platform call n belongs to: a transfer sets
// the line up, purges, writes its frame and reads the answer.
const Bytes &frameOfCall(const std::vector<sim::Record> &calls, const std::vector<Bytes> &frames, int n)
{
    static const Bytes none;
    int writes = 0;
    for (int i = 0; i < n; ++i) {
        writes += calls[static_cast<size_t>(i)].call == sim::Call::Write ? 1 : 0;
    }
    // A read belongs to the write before it, any other call to the next one.
    const int index = calls[static_cast<size_t>(n)].call == sim::Call::Read ? writes - 1 : writes;
    return index >= 0 && static_cast<size_t>(index) < frames.size() ? frames[static_cast<size_t>(index)] : none;
}

class FaultSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetLibraryState();
        sim::addDevice(static_cast<int>(PORT));
    }
    void TearDown() override
    {
        sim::setPeer(nullptr);
        sim::resetLibraryState();
    }
};

TEST_F(FaultSweep, TheSessionWithoutFaultsSucceedsThroughout)
{
    sim::EmulatorPeer peer;
    sim::setPeer(&peer);
    const std::vector<Outcome> outcomes = Session(peer).run();
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.result, RW_OK) << o.step << "\n" << peer.traceText();
    }
    EXPECT_EQ(sim::openHandles(), 0);
    // Both cards answered the reads with the file's 256 bytes and 90 00.
    for (const Outcome &o : outcomes) {
        if (o.step.find("read binary") != std::string::npos) {
            ASSERT_EQ(o.data.size(), 258u) << o.step;
            EXPECT_EQ(o.data[256], 0x90);
            EXPECT_EQ(o.data[257], 0x00);
        }
    }
}

TEST_F(FaultSweep, EveryFailingPlatformCallEndsInADocumentedResultAndTheNextSessionSucceeds)
{
    std::vector<Outcome> baseline;
    int calls = 0;
    {
        sim::EmulatorPeer peer;
        sim::setPeer(&peer);
        baseline = Session(peer).run();
        calls = totalCalls();
        sim::setPeer(nullptr);
    }
    ASSERT_GT(calls, 100);
    const std::vector<sim::Record> calls0 = sim::records();
    const std::vector<Bytes> frames0 = sim::written(static_cast<int>(PORT));

    int reported = 0;
    for (int n = 0; n < calls; ++n) {
        sim::resetLibraryState();
        sim::addDevice(static_cast<int>(PORT));
        sim::EmulatorPeer peer;
        sim::setPeer(&peer);
        sim::failNthCall(n);
        const std::vector<Outcome> outcomes = Session(peer).run();
        ASSERT_GT(totalCalls(), n) << "call " << n << " never came";
        const sim::Call failed = sim::records()[static_cast<size_t>(n)].call;
        const std::string context = "failing call " + std::to_string(n) + " (" + sim::callName(failed) + ")\n" +
                                    describe(outcomes);

        ASSERT_EQ(outcomes.size(), baseline.size());
        bool differs = false;
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const Outcome &o = outcomes[i];
            const std::vector<uint32_t> &allowed = documented(o.what);
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), o.result), allowed.end())
                << o.step << " returned " << std::hex << o.result << "\n" << context;
            // A call that reports success returned what the card said, up to
            // the first reported failure (after it the card may rightly
            // answer otherwise: a SELECT that never reached it).
            if (o.result == RW_OK && !differs) {
                EXPECT_EQ(o.data, baseline[i].data) << o.step << "\n" << context;
            }
            if (o.result != baseline[i].result) {
                differs = true;
            }
            EXPECT_EQ(o.handlesAfter, o.openAfter ? 1 : 0) << "after " << o.step << "\n" << context;
            if (o.what == Export::Open && o.result == RW_ERR_OPEN) {
                EXPECT_FALSE(o.openAfter) << context;
            }
        }
        reported += differs ? 1 : 0;
        // The step that made the failing call reports it, unless the driver
        // ignores that call's result, or the call belongs to the RESYNCH or
        // IFS request to a T=1 card at the end of an activation, whose
        // failures leave the activation as it stands.
        const auto step = std::find_if(outcomes.begin(), outcomes.end(),
                                       [n](const Outcome &o) { return o.firstCall <= n && n < o.lastCall; });
        ASSERT_NE(step, outcomes.end()) << context;
        const bool ignored = failed == sim::Call::ClearErrors || failed == sim::Call::Escape ||
                             failed == sim::Call::Purge;
        const Bytes &frame = frameOfCall(calls0, frames0, n);
        const bool cardRequest = step->what == Export::Activate && frame.size() >= 2 && frame[0] == NAD_CARD &&
                                 (frame[1] == S_RESYNCH_REQUEST || frame[1] == S_IFS_REQUEST);
        if (ignored || cardRequest) {
            EXPECT_EQ(step->result, RW_OK) << context;
        } else {
            EXPECT_NE(step->result, RW_OK) << "a failure reported as success\n" << context;
        }
        // Whatever RW_Close reported, the port is closed and no handle is left.
        EXPECT_FALSE(PORT_IsOpen(PORT)) << context;
        EXPECT_EQ(sim::openHandles(), 0) << context;

        // The next session on the same port, with the same reader (its card
        // put back), and no fault.
        peer.model().insertCard(emu::CardType::T1);
        const std::vector<Outcome> fresh = Session(peer).run();
        for (const Outcome &o : fresh) {
            EXPECT_EQ(o.result, RW_OK) << "next session, " << o.step << "\n" << context << "next:\n"
                                       << describe(fresh);
        }
        EXPECT_EQ(sim::openHandles(), 0) << context;
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "%s", peer.traceText().c_str());
            break;
        }
    }
    std::printf("%d platform calls failed one at a time; %d sessions reported it\n", calls, reported);
}

}  // namespace
