// SPDX-License-Identifier: BSD-3-Clause
// The replies to opening, sensing, activation, power-down, ejecting and
// closing, through the exported functions in any order: every result is one
// that export documents, the port is open exactly when it should be, and
// after the last RW_Close no device handle is left.
//
// Tape: failAt, then selectors (one per call after the first RW_Open), each
// followed by the chunks that call's exchanges take. selector % 8:
// 0 RW_Sense, 1 RW_Activate, 2 RW_Deactivate, 3 RW_Eject, 4 RW_Transmit
// (a short APDU), 5 RW_Close, 6 RW_Open, 7 RW_Activate. The library is then
// unloaded, which closes the port.
#include <string_view>

#include "export_list.h"
#include "harness.h"
#include "interface/interface.h"
#include "link/link.h"
#include "rwdriver.h"

namespace fuzz {
namespace {

// The exports a selector chooses (RW_Insert sends nothing and changes nothing):
// a new export fails to compile here until the session can call it.
constexpr std::string_view SELECTED[] = {"RW_Sense", "RW_Activate", "RW_Deactivate", "RW_Eject",
                                         "RW_Transmit", "RW_Close", "RW_Open"};
static_assert(exports::firstWithoutRow(SELECTED, {"RW_Insert"}).empty(), "an export the session never calls");

constexpr int MAX_CALLS = 10;
constexpr int PORT = 1;

bool isOpenResult(uint32_t r) { return r == RW_OK || r == RW_ERR_OPEN || (r >= 1 && r <= 0xF000); }

void checkOpen(uint32_t result, bool wasOpen)
{
    if (wasOpen) {
        check(result == RW_ERR_ALREADY_OPEN && PORT_IsOpen(PORT), "RW_Open on an open port", result);
        return;
    }
    check(isOpenResult(result), "RW_Open result", result);
    // A reply status other than success leaves the port open for the caller.
    // (A reader status of A0 02 reads like RW_ERR_OPEN, so that one may be either.)
    check(result == RW_ERR_OPEN || PORT_IsOpen(PORT), "RW_Open leaves the port open unless it failed", result);
}

void checkClose(uint32_t result, bool wasOpen)
{
    check(wasOpen ? oneOf(result, {RW_OK, RW_ERR_CLOSE}) : result == RW_ERR_NOT_OPEN, "RW_Close result", result);
    check(!PORT_IsOpen(PORT) && sim::openHandles() == 0, "RW_Close closes the port whatever it reports");
}

// A card-control call on a closed port finds no link; on an open one its own results.
void checkCardControl(uint32_t result, bool wasOpen, std::initializer_list<uint32_t> own)
{
    if (!wasOpen) {
        check(result == RW_ERR_NO_LINK, "a call on a closed port", result);
        return;
    }
    check(oneOf(result, {RW_OK, RW_ERR_NO_LINK, RW_ERR_COMMUNICATION}) || oneOf(result, own),
          "card-control result", result);
}

void sense(bool wasOpen)
{
    uint32_t word = 0xFFFFFFFF;
    uint32_t reserved = 0xFFFFFFFF;
    const uint32_t result = RW_Sense(PORT, 1, &word, &reserved);
    checkCardControl(result, wasOpen, {});
    check(reserved == 0, "reserved word", reserved);
    check(oneOf(word, {0u, 0x8000u, 0xC200u, 0xD200u}), "sense word", word);
    check(result == RW_OK || word == 0, "a sense word only on success", word);
}

void transmit(bool wasOpen)
{
    static constexpr uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    Guarded reply(8192);
    uint32_t length = 0xFFFFFFFF;
    const uint32_t result = RW_Transmit(PORT, 1, 1, sizeof apdu, apdu, &length, reply.data());
    checkCardControl(result, wasOpen, {RW_ERR_CARD_STATE});
    check(length <= 8192, "reply length", length);
    reply.checkGuards();
}

void call(uint8_t selector)
{
    const bool wasOpen = PORT_IsOpen(PORT);
    switch (selector % 8) {
    case 0: sense(wasOpen); break;
    case 1:
    case 7: checkCardControl(RW_Activate(PORT, 1, 1, 0x10, 0), wasOpen, {RW_ERR_CARD, RW_ERR_ACTIVATION}); break;
    case 2: checkCardControl(RW_Deactivate(PORT, 1, 1), wasOpen, {RW_ERR_CARD_STATE}); break;
    case 3: checkCardControl(RW_Eject(PORT, 1), wasOpen, {}); break;
    case 4: transmit(wasOpen); break;
    case 5: checkClose(RW_Close(PORT), wasOpen); break;
    case 6:
    default: checkOpen(RW_Open(PORT), wasOpen); break;
    }
    checkEngineAtRest();
    checkPortConsistent();
}

}  // namespace

void runSession(Tape &tape)
{
    freshLibrary();
    ChunkPeer peer(tape);
    armFailure(tape.byte());
    checkOpen(RW_Open(PORT), false);
    checkEngineAtRest();
    checkPortConsistent();
    for (int i = 0; i < MAX_CALLS && !tape.empty(); ++i) {
        call(tape.byte());
    }
    // Unloading closes whatever is still open, whatever the reader answers.
    (void)RW_EntryPoint(ENTRY_PROCESS_DETACH);
    check(!PORT_IsOpen(PORT) && sim::openHandles() == 0, "unloading leaves the port open");
    check(peer.framesOnSilence() <= SILENT_FRAME_LIMIT, "frames on a silent line", peer.framesOnSilence());
}

}  // namespace fuzz
