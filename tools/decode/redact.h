// SPDX-License-Identifier: BSD-3-Clause
// Captures safe to send: the data field of the card commands that carry a
// PIN, a key or what proves knowledge of one is replaced by a marker of the
// same length before a frame is shown, captured or written as pcapng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/timed_frame.h"

namespace decode {

// What stands in each replaced byte.
inline constexpr uint8_t kRedactMarker = 0x2A;

// The instructions whose command data is replaced, with their names; the
// list the documents and the capture header give.
struct SecretCommand {
    uint8_t ins;
    const char *name;
};
inline constexpr SecretCommand kSecretCommands[] = {
    {0x20, "VERIFY"},
    {0x21, "VERIFY"},
    {0x24, "CHANGE REFERENCE DATA"},
    {0x25, "CHANGE REFERENCE DATA"},
    {0x26, "DISABLE VERIFICATION REQUIREMENT"},
    {0x28, "ENABLE VERIFICATION REQUIREMENT"},
    {0x2C, "RESET RETRY COUNTER"},
    {0x2D, "RESET RETRY COUNTER"},
    {0x82, "EXTERNAL AUTHENTICATE"},
    {0x86, "GENERAL AUTHENTICATE"},
    {0x87, "GENERAL AUTHENTICATE"},
    {0xDA, "PUT DATA"},
    {0xDB, "PUT DATA"},
};

bool isSecretInstruction(uint8_t ins);

// Follows the host's blocks of both links (the card's I-blocks and the
// reader's T=0 transfers), through chains and blocks sent again, and
// replaces the secret bytes of each frame in place. A sound block whose
// bytes change gets its LRC made anew; one whose LRC was wrong keeps a
// wrong one. The reader's frames carry no command data and pass unchanged.
class Redactor {
public:
    // Returns whether the frame changed; frame.redacted lists what did.
    bool redact(TimedFrame &frame);
    // One APDU (CLA INS P1 P2 ...) as it would be redacted.
    static std::vector<uint8_t> apdu(std::vector<uint8_t> command);

private:
    // Where a link's message stands: its bytes so far and the command data.
    struct Message {
        size_t offset = 0;        // bytes of the message before this block
        bool apdu = true;         // false: a reader command other than a T=0 transfer
        uint8_t head[7] = {};     // CLA INS P1 P2 and the one or three bytes of Lc
        size_t dataFrom = 0;      // the command data, as offsets in the APDU
        size_t dataEnd = 0;
        bool secret = false;
    };
    struct Link {
        Message message;
        std::vector<uint8_t> lastIn;   // the last sound block as it came, to tell it sent again
        TimedFrame lastOut;            // ... and as it went out
    };
    static bool hide(Message &m, size_t prefix, uint8_t byte);
    Link links_[2];   // [0] the card's, [1] the reader's
};

}  // namespace decode
