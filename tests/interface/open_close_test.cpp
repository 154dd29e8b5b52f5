// SPDX-License-Identifier: BSD-3-Clause
// Opening and closing a port, and the entry point's load and unload.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "interface/interface.h"
#include "reader/reader.h"
#include "reader_wire.h"
#include "reset.h"

using namespace rdtest;
using sim::Bytes;
using sim::operator+;
using sim::Step;

namespace {

const Bytes IDENTIFY{0xD0, 0xC0};
const Bytes STARTUP_A{0xD0, 0x30};
const Bytes STARTUP_B{0xD0, 0x41};
const Bytes STARTUP_PARAM{0xD0, 0xE4, 0x00, 0x00};
const Bytes CLOSING{0xD0, 0x32};
// Six characters decide whether the start-up commands follow the identification. The tests below
// show the comparison from both sides: "K-273T rev 4" is this model, "K-273" is one byte short and
// is not.
const Bytes MODEL = text("K-273T");

// Gives each test a library in its initial state with a device on port 1 and no reader answering
// yet; a test brings its own scripted peer. The wire member makes the blocks of one session and
// numbers them as it goes, so steps must be made in the order in which they will be sent.
class Opening : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetLibraryState();
        sim::addDevice(1);
    }
    ReaderWire wire;
};

TEST_F(Opening, ModelReaderGetsItsStartupCommandsAfterTheSettleTime)
{
    // The blocks are written out in full to pin the numbering: after the resynchronisation the
    // send number starts at 0 and alternates, so the four commands carry 0, 1, 0, 1 and each
    // answer carries the number of its command.
    sim::ScriptedPeer peer({
        {block(NAD_TO_READER, S_RESYNCH_REQUEST), block(NAD_FROM_READER, S_RESYNCH_RESPONSE)},
        {block(NAD_TO_READER, I_NS0, IDENTIFY), block(NAD_FROM_READER, I_NS0, reply(0, 0, text("K-273T rev 4")))},
        {block(NAD_TO_READER, I_NS1, STARTUP_A), block(NAD_FROM_READER, I_NS1, reply(0, 0))},
        {block(NAD_TO_READER, I_NS0, STARTUP_B), block(NAD_FROM_READER, I_NS0, reply(0, 0))},
        {block(NAD_TO_READER, I_NS1, STARTUP_PARAM), block(NAD_FROM_READER, I_NS1, reply(0, 0))},
    });
    EXPECT_EQ(RW_Open(1), 0u);
    EXPECT_TRUE(peer.done()) << peer.report();
    EXPECT_TRUE(PORT_IsOpen(1));
    // The device opens at 0; the first block leaves 200 ms later.
    const auto &records = sim::records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().call, sim::Call::Open);
    EXPECT_EQ(records.front().atMs, 0);
    const auto firstWrite = std::find_if(records.begin(), records.end(),
                                         [](const sim::Record &r) { return r.call == sim::Call::Write; });
    ASSERT_NE(firstWrite, records.end());
    EXPECT_EQ(firstWrite->atMs, 200);
}

// One way the opening can go. The reader's second status byte decides: 62 00 and F0 00 count as
// success, 00 B1 is returned as 0x00B1 with the port left open, and F1 05 ends in RW_ERR_OPEN with
// the port closed again.
struct OpenCase {
    const char *name;
    // A function and not a ready list, because the steps have to be made with the wire of the
    // running case, after its resynchronisation.
    std::function<std::vector<Step>(ReaderWire &)> script;  // after the RESYNCH
    uint32_t result;
    bool openAfter;
};

// The identification answered 00 00 with the model text, then the start-up
// commands up to the one answered otherwise.
std::vector<Step> modelUntil(ReaderWire &w, const Bytes &failing, const Bytes &answer)
{
    std::vector<Step> steps{w.command(IDENTIFY, reply(0, 0, MODEL))};
    for (const Bytes &command : {STARTUP_A, STARTUP_B, STARTUP_PARAM}) {
        steps.push_back(w.command(command, command == failing ? answer : reply(0, 0)));
        // The library stops at the first start-up command not answered with success, so the script
        // must stop there too; a further step would stay unused and done() would be false. With
        // STARTUP_B failing the script has three steps: identification, STARTUP_A, STARTUP_B.
        if (command == failing) {
            break;
        }
    }
    return steps;
}

// The steps, then the closing command answered 00 00.
std::vector<Step> thenClosing(ReaderWire &w, std::vector<Step> steps)
{
    // The steps passed in were made before this body runs, so the closing command gets the next
    // number on the wire.
    steps.push_back(w.command(CLOSING, reply(0, 0)));
    return steps;
}

TEST_F(Opening, OutcomesOfTheOpeningSteps)
{
    const std::vector<OpenCase> cases = {
        {"other reader", [](ReaderWire &w) { return std::vector{w.command(IDENTIFY, reply(0, 0, text("XR-9000")))}; },
         0, true},
        {"fewer than 6 bytes", [](ReaderWire &w) { return std::vector{w.command(IDENTIFY, reply(0, 0, text("K-273")))}; },
         0, true},
        {"zero byte in the model",
         [](ReaderWire &w) { return std::vector{w.command(IDENTIFY, reply(0, 0, Bytes{'K', '-', 0, '7', '3', 'T'}))}; },
         0, true},
        {"first status byte is no failure",
         [](ReaderWire &w) {
             auto s = std::vector{w.command(IDENTIFY, reply(0x62, 0x00, MODEL))};
             for (const Bytes &c : {STARTUP_A, STARTUP_B, STARTUP_PARAM}) s.push_back(w.command(c, reply(0, 0)));
             return s;
         },
         0, true},
        {"identification of 50 bytes",
         [](ReaderWire &w) {
             // 6 bytes of model and 44 of filler make the 50. The text after the model does not
             // keep the start-up commands from being sent, and their answer F0 00 lets the opening
             // go on as 00 00 would.
             auto s = std::vector{w.command(IDENTIFY, reply(0, 0, MODEL + sim::repeat('x', 44)))};
             for (const Bytes &c : {STARTUP_A, STARTUP_B, STARTUP_PARAM}) s.push_back(w.command(c, reply(0xF0, 0)));
             return s;
         },
         0, true},
        {"D0 C0 answered 00 01", [](ReaderWire &w) { return std::vector{w.command(IDENTIFY, reply(0, 0x01, MODEL))}; },
         0x0001, true},
        {"D0 C0 answered F1 05",
         [](ReaderWire &w) {
             // The elements of a braced list are evaluated from left to right, so the
             // identification takes its number before the closing command does.
             return std::vector{w.command(IDENTIFY, reply(0xF1, 0x05)), w.command(CLOSING, reply(0, 0))};
         },
         RW_ERR_OPEN, false},
        {"D0 C0 reply of 3 bytes",
         [](ReaderWire &w) { return std::vector{w.command(IDENTIFY, {0, 0, 0}), w.command(CLOSING, reply(0, 0))}; },
         RW_ERR_OPEN, false},
        {"D0 30 answered 00 B1", [](ReaderWire &w) { return modelUntil(w, STARTUP_A, reply(0, 0xB1)); }, 0x00B1, true},
        {"D0 30 answered F1 05",
         [](ReaderWire &w) { return thenClosing(w, modelUntil(w, STARTUP_A, reply(0xF1, 0x05))); },
         RW_ERR_OPEN, false},
        {"D0 41 answered 00 B1", [](ReaderWire &w) { return modelUntil(w, STARTUP_B, reply(0, 0xB1)); }, 0x00B1, true},
        {"D0 41 answered F0 01",
         [](ReaderWire &w) { return thenClosing(w, modelUntil(w, STARTUP_B, reply(0xF0, 0x01))); },
         RW_ERR_OPEN, false},
        {"D0 E4 answered 12 A8",
         [](ReaderWire &w) { return thenClosing(w, modelUntil(w, STARTUP_PARAM, reply(0x12, 0xA8))); },
         RW_ERR_OPEN, false},
        {"D0 E4 answered 00 07", [](ReaderWire &w) { return modelUntil(w, STARTUP_PARAM, reply(0, 0x07)); }, 0x0007, true},
        {"D0 E4 answered F0 00 with data", [](ReaderWire &w) { return modelUntil(w, STARTUP_PARAM, reply(0xF0, 0x00, {5})); }, 0,
         true},
    };
    for (const OpenCase &c : cases) {
        // The framework runs SetUp once for the whole test. Each case needs it again, because the
        // previous one may have left port 1 open, and a fresh wire as well, because the numbering
        // restarts with every opening.
        SetUp();
        wire = ReaderWire{};
        sim::ScriptedPeer peer({wire.resynch()});
        for (const Step &step : c.script(wire)) {
            peer.add(step);
        }
        EXPECT_EQ(RW_Open(1), c.result) << c.name;
        EXPECT_EQ(PORT_IsOpen(1), c.openAfter) << c.name;
        // Counts the device handles themselves: a port marked closed whose handle had stayed open
        // would pass the check above but not this one.
        EXPECT_EQ(sim::openHandles(), c.openAfter ? 1 : 0) << c.name;
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

// A reader may answer the identification with any status, A9 03 too, which
// RW_Open passes on with the port open. The busy code is none of these: it
// always means that nothing was done.
TEST_F(Opening, BusyCannotBeMistakenForAReplyStatus)
{
    // The first status byte is the high one, so A9 03 comes back as 0xA903. No start-up command is
    // scripted, since this status ends the opening early with the port open.
    sim::ScriptedPeer peer({wire.resynch(), wire.command(IDENTIFY, reply(0xA9, 0x03))});
    EXPECT_EQ(RW_Open(1), 0xA903u);
    EXPECT_TRUE(PORT_IsOpen(1));
    EXPECT_TRUE(peer.done()) << peer.report();

    const size_t frames = sim::written(1).size();
    {
        // Holds port 1 until the end of the block, as a call running in another thread would. Both
        // exports must then return at once; the frame count taken before shows that neither wrote
        // to the line.
        const PortCall running(1);
        EXPECT_EQ(RW_Open(1), RW_ERR_PORT_BUSY);
        EXPECT_EQ(RW_Close(1), RW_ERR_PORT_BUSY);
    }
    EXPECT_NE(RW_ERR_PORT_BUSY, 0xA903u);
    EXPECT_GT(RW_ERR_PORT_BUSY, RW_STATUS_MAX) << "inside the reply statuses RW_Open passes on";
    EXPECT_LE(RW_ERR_PORT_BUSY, 0xFFFFu);
    EXPECT_EQ(sim::written(1).size(), frames);
    EXPECT_TRUE(PORT_IsOpen(1));
}

TEST_F(Opening, ALineFailureDuringOpeningClosesThePortAfterAClosingCommand)
{
    // The D0 C0 write fails; the closing command then resynchronises first.
    sim::ScriptedPeer peer({wire.resynch()});
    // The 1 lets one write pass, the resynchronisation, and fails the one after it. The
    // identification is missing from the script because its block never reaches the peer.
    sim::failNext(sim::Call::Write, 1);
    peer.add(wire.resynch());
    peer.add(wire.command(CLOSING, reply(0, 0)));
    EXPECT_EQ(RW_Open(1), RW_ERR_OPEN);
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_TRUE(peer.done()) << peer.report();
}

TEST_F(Opening, AReaderThatDoesNotAnswerTheResynchIsClosedWithoutClosingCommand)
{
    // No peer has been set, so the resynchronisation meets silence. That the closing command is
    // left out shows in the frames: all of them are the RESYNCH request.
    EXPECT_EQ(RW_Open(1), RW_ERR_OPEN);
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(sim::openHandles(), 0);
    const auto frames = sim::written(1);
    // Without this check an opening that sent nothing at all would pass the loop below.
    ASSERT_FALSE(frames.empty());
    for (const Bytes &frame : frames) {
        EXPECT_EQ(frame, block(NAD_TO_READER, S_RESYNCH_REQUEST));
    }
}

TEST_F(Opening, AMissingDeviceFailsAndASecondOpenTriesAgain)
{
    sim::removeDevice(1);
    EXPECT_EQ(RW_Open(1), RW_ERR_OPEN);
    EXPECT_FALSE(PORT_IsOpen(1));
    sim::addDevice(1);
    // The text is not the model's, so the script is just the resynchronisation and the
    // identification. Reaching its end shows that the failed opening left nothing behind that
    // blocks a new one.
    sim::ScriptedPeer peer(openingSteps(wire, text("other")));
    EXPECT_EQ(RW_Open(1), 0u);
    EXPECT_TRUE(peer.done()) << peer.report();
}

TEST_F(Opening, OpeningAnOpenPortSendsNothing)
{
    sim::ScriptedPeer peer(openingSteps(wire, MODEL));
    EXPECT_EQ(RW_Open(0x301), 0u);  // the low byte is the port
    EXPECT_TRUE(peer.done()) << peer.report();
    const size_t frames = sim::written(1).size();
    EXPECT_EQ(RW_Open(1), RW_ERR_ALREADY_OPEN);
    EXPECT_EQ(sim::written(1).size(), frames);
    EXPECT_TRUE(PORT_IsOpen(1));
}

// ---- Closing --------------------------------------------------------------

struct CloseCase {
    const char *name;
    std::function<Step(ReaderWire &)> closing;
    bool closeFails;
    uint32_t result;
};

TEST_F(Opening, ClosingResults)
{
    // As in the opening, the second status byte decides: F1 00 is accepted, 00 05 is refused, and
    // a reply of two zero bytes is too short to count as success. Whatever the result, the port
    // and its handle must be closed afterwards.
    const std::vector<CloseCase> cases = {
        {"accepted", [](ReaderWire &w) { return w.command(CLOSING, reply(0, 0)); }, false, 0},
        {"first byte only", [](ReaderWire &w) { return w.command(CLOSING, reply(0xF1, 0)); }, false, 0},
        {"refused", [](ReaderWire &w) { return w.command(CLOSING, reply(0, 0x05)); }, false, RW_ERR_CLOSE},
        {"short reply", [](ReaderWire &w) { return w.command(CLOSING, {0, 0}); }, false, RW_ERR_CLOSE},
        {"device fails to close", [](ReaderWire &w) { return w.command(CLOSING, reply(0, 0)); }, true, RW_ERR_CLOSE},
    };
    for (const CloseCase &c : cases) {
        SetUp();
        wire = ReaderWire{};
        sim::ScriptedPeer peer(openingSteps(wire, text("other")));
        ASSERT_EQ(RW_Open(1), 0u) << c.name;
        // The closing step is made only now, when the wire has numbered the opening. The device
        // failure below is likewise set after RW_Open, so that it strikes the close made by
        // RW_Close.
        peer.add(c.closing(wire));
        if (c.closeFails) {
            sim::failNext(sim::Call::Close);
        }
        EXPECT_EQ(RW_Close(0x101), c.result) << c.name;
        EXPECT_FALSE(PORT_IsOpen(1)) << c.name;
        EXPECT_EQ(sim::openHandles(), 0) << c.name;
        EXPECT_TRUE(peer.done()) << c.name << ": " << peer.report();
    }
}

TEST_F(Opening, ClosingAReaderThatNoLongerAnswers)
{
    sim::ScriptedPeer peer(openingSteps(wire, text("other")));
    ASSERT_EQ(RW_Open(1), 0u);
    sim::setPeer(nullptr);
    // Drops the frames of the opening, so that the count below covers the closing alone. The
    // command goes out once, even though no answer comes.
    sim::clearWritten();
    EXPECT_EQ(RW_Close(1), RW_ERR_CLOSE);
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(countCommand(1, CLOSING), 1);
}

TEST_F(Opening, ClosingAPortThatIsNotOpenSendsNothing)
{
    // Port 1 is a valid number with nothing open, while 0 and 5 lie outside 1 to 4; the two
    // situations have different result codes.
    EXPECT_EQ(RW_Close(1), RW_ERR_NOT_OPEN);
    EXPECT_EQ(RW_Close(0), RW_ERR_PORT);
    EXPECT_EQ(RW_Close(5), RW_ERR_PORT);
    EXPECT_EQ(sim::callCount(sim::Call::Write), 0);
    EXPECT_EQ(sim::callCount(sim::Call::Close), 0);
}

// ---- Entry point ----------------------------------------------------------

// Hands each frame to the scripted peer of its port.
class PortsPeer : public sim::Peer {
public:
    // Takes over the line on construction and gives it up on destruction. The scripted peers are
    // not owned and must outlive this object.
    explicit PortsPeer(std::map<int, sim::ScriptedPeer *> peers) : peers_(std::move(peers)) { sim::setPeer(this); }
    ~PortsPeer() override { sim::setPeer(nullptr); }
    void onFrame(int port, const Bytes &frame) override
    {
        ports.push_back(port);
        // A frame on a port without a script makes at() throw, which fails the test instead of
        // passing unnoticed.
        peers_.at(port)->onFrame(port, frame);
    }
    std::vector<int> ports;  // the port of every frame, in order

private:
    std::map<int, sim::ScriptedPeer *> peers_;
};

TEST(EntryPoint, UnloadClosesTheOpenPortsInPortOrder)
{
    sim::resetLibraryState();
    for (int port = 1; port <= 4; ++port) {
        sim::addDevice(port);
    }
    ReaderWire wire2;
    ReaderWire wire3;
    sim::ScriptedPeer peer2(openingSteps(wire2, text("other")), 2);
    sim::ScriptedPeer peer3(openingSteps(wire3, text("other")), 3);
    PortsPeer peers({{2, &peer2}, {3, &peer3}});
    // Port 3 is opened before port 2, so that the order 2, 3 seen at the unload can only be port
    // order and not the order of opening.
    ASSERT_EQ(RW_Open(3), 0u);
    ASSERT_EQ(RW_Open(2), 0u);
    peer2.add(wire2.command(CLOSING, reply(0, 0)));
    peer3.add(wire3.command(CLOSING, reply(0, 0)));
    // Forgets the frames of the two openings; what remains to be compared is one closing command
    // for each open port.
    peers.ports.clear();

    EXPECT_EQ(RW_EntryPoint(ENTRY_PROCESS_DETACH), 1);
    EXPECT_EQ(peers.ports, (std::vector<int>{2, 3}));
    EXPECT_TRUE(peer2.done()) << peer2.report();
    EXPECT_TRUE(peer3.done()) << peer3.report();
    EXPECT_EQ(sim::openHandles(), 0);
    for (int port = 1; port <= 4; ++port) {
        EXPECT_FALSE(PORT_IsOpen(port)) << port;
    }
}

// Readers that went silent while their ports were open: the unload waits out
// each closing command, a silent exchange of the reader route, port after
// port, and closes every port all the same.
TEST(EntryPoint, UnloadWaitsOutTheClosingCommandOfEverySilentReader)
{
    sim::resetLibraryState();
    // Indexed by port number, so slot 0 is unused and 1 to 4 need five entries.
    std::vector<ReaderWire> wires(5);
    // The peers are held by pointer because byPort keeps their addresses, which must not move when
    // this vector grows.
    std::vector<std::unique_ptr<sim::ScriptedPeer>> scripted;
    std::map<int, sim::ScriptedPeer *> byPort;
    for (int port = 1; port <= 4; ++port) {
        sim::addDevice(port);
        scripted.push_back(std::make_unique<sim::ScriptedPeer>(openingSteps(wires[static_cast<size_t>(port)], text("other")), port));
        byPort[port] = scripted.back().get();
    }
    {
        // The inner scope ends the routing peer before the silent one is set; its destructor
        // clears the line's peer and would otherwise undo that.
        PortsPeer peers(byPort);
        for (uint32_t port = 1; port <= 4; ++port) {
            ASSERT_EQ(RW_Open(port), 0u);
        }
    }
    struct Silent : sim::Peer {
        void onFrame(int, const Bytes &) override {}
    } silent;
    sim::setPeer(&silent);
    const int64_t start = sim::nowMs();
    EXPECT_EQ(RW_EntryPoint(ENTRY_PROCESS_DETACH), 1);
    // The waits add up, as the ports are closed one after the other. If the policy were 3 silent
    // transfers of 1000 ms each, the unload would take 4 * 3 * 1000 = 12000 ms.
    EXPECT_EQ(sim::nowMs() - start, 4 * T1_SilentTransfers() * T1_READER_TOTAL_MS);
    EXPECT_EQ(sim::openHandles(), 0);
    sim::setPeer(nullptr);
}

// A child of fork() inherits the open port but counts it as not open: it
// sends nothing, closes and unlocks nothing, and its unload leaves the port
// alone. Back in the parent the session goes on with its sequence bits.
TEST_F(Opening, InAChildOfForkTheInheritedPortIsNotOpen)
{
    sim::ScriptedPeer peer(openingSteps(wire, text("other reader")));
    ASSERT_EQ(RW_Open(1), 0u);
    ASSERT_TRUE(peer.done()) << peer.report();
    const int opens = sim::callCount(sim::Call::Open);
    const int escapes = sim::callCount(sim::Call::Escape);

    // Stands in for fork(): the library now sees another process id than the one that opened the
    // port, while its memory, the port table included, is unchanged.
    sim::setProcessId(4242);
    // Filled with a value other than 0, so that the check after RW_Sense shows the word is cleared
    // even when the call fails.
    uint32_t word = 0xFFFF;
    uint32_t reserved = 0xFFFF;
    EXPECT_FALSE(PORT_IsOpen(1));
    EXPECT_EQ(RW_Sense(1, 1, &word, &reserved), RW_ERR_NO_LINK);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(RW_Eject(1, 1), RW_ERR_NO_LINK);
    EXPECT_EQ(RW_Close(1), RW_ERR_NOT_OPEN);
    EXPECT_EQ(RW_Open(1), RW_ERR_OPEN) << "the device is still the parent's";
    EXPECT_EQ(RW_EntryPoint(ENTRY_PROCESS_DETACH), 1);
    // The two frames are the resynchronisation and the identification sent before the process id
    // changed.
    EXPECT_EQ(sim::written(1).size(), 2u) << "only the parent's opening";
    EXPECT_EQ(sim::callCount(sim::Call::Close), 0);
    EXPECT_EQ(sim::callCount(sim::Call::Escape), escapes) << "DTR and RTS stay up";
    // RW_Open in the child does try the device, which accounts for the one extra open call; it
    // gets no handle, so the count of open handles stays at the parent's one.
    EXPECT_EQ(sim::callCount(sim::Call::Open), opens + 1);
    EXPECT_EQ(sim::openHandles(), 1);

    // A thread of the parent was in a call when the child was made: in the
    // child that call does not exist, and the port is not busy there either.
    {
        // Taken while the id is still 4242, so that for process 4343, set two lines below, this is
        // a call of its parent.
        const PortCall parentsCall(1);
        ASSERT_TRUE(parentsCall.held());
        sim::setProcessId(4343);
        EXPECT_EQ(RW_Sense(1, 1, &word, &reserved), RW_ERR_NO_LINK);
        EXPECT_EQ(RW_Close(1), RW_ERR_NOT_OPEN);
        EXPECT_EQ(RW_Open(1), RW_ERR_OPEN) << "the device is still the parent's";
        // Its own calls hold the port as any call does.
        const PortCall childsCall(1);
        EXPECT_TRUE(childsCall.held());
        EXPECT_EQ(RW_Close(1), RW_ERR_PORT_BUSY);
        sim::setProcessId(0);
    }
    EXPECT_EQ(sim::written(1).size(), 2u) << "only the parent's opening";

    sim::setProcessId(0);
    EXPECT_TRUE(PORT_IsOpen(1));
    // Made with the same wire as the opening, so it expects the number that follows the
    // identification. Had the child's calls touched the session, the parent's next block would not
    // match.
    peer.add(wire.command({0xD0, 0x31}, reply(0, 0, {0xF8})));
    peer.add(wire.command(CLOSING, reply(0, 0)));
    EXPECT_EQ(RW_Sense(1, 1, &word, &reserved), RW_OK);
    EXPECT_EQ(word, 0xD200u);
    EXPECT_EQ(RW_Close(1), RW_OK);
    EXPECT_TRUE(peer.done()) << peer.report();
}

TEST(EntryPoint, LoadMarksThePortsClosedAndThreadNotificationsDoNothing)
{
    sim::resetLibraryState();
    for (int port = 0; port < PORT_TABLE_SIZE; ++port) {
        // Marks the slots open directly, without a device behind them. The values differ from slot
        // to slot, so a reset slot can be told from one left alone.
        PortTable[static_cast<size_t>(port)].openPort = port;
    }
    EXPECT_EQ(RW_EntryPoint(ENTRY_THREAD_ATTACH), 1);
    EXPECT_EQ(RW_EntryPoint(ENTRY_THREAD_DETACH), 1);
    EXPECT_TRUE(PORT_IsOpen(2));
    EXPECT_EQ(RW_EntryPoint(ENTRY_PROCESS_ATTACH), 1);
    for (int port = 1; port <= 4; ++port) {
        EXPECT_EQ(PortTable[static_cast<size_t>(port)].openPort, 0) << port;
    }
    EXPECT_EQ(PortTable[5].openPort, 5);  // only ports 1 to 4 are the entry point's
    // The load changes the table and nothing else: no device was opened, closed or written to,
    // even though the ports were marked open.
    EXPECT_EQ(sim::records().size(), 0u);
}

}  // namespace
