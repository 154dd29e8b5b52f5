// SPDX-License-Identifier: BSD-3-Clause
// Decoding of the frames that cross the line, in words: the one decoder of the
// emulator's trace, shared by every tool that shows a line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace decode {

using Bytes = std::vector<uint8_t>;

// The name of a reader command by its code (the byte after D0).
const char *commandName(uint8_t code);

// One block in words: "I(0,1) D0 C0", "R(1,EDC)", "S(WTX req) 02", or
// "fragment ..." for fewer than three bytes.
std::string describeBlock(const Bytes &block);

// A block from the host: the addressee, the block, and either the reader
// command's name or what is wrong with the frame.
std::string describeHostBlock(const Bytes &block);

// The fields of one block as they stand on the line, checked.
struct BlockFields {
    bool prologue = false;     // NAD PCB LEN arrived
    uint8_t nad = 0;
    uint8_t pcb = 0;
    uint8_t len = 0;
    bool lengthOk = false;     // the frame is LEN + 4 bytes long
    bool lrcOk = false;        // ... and its last byte is the LRC of the others
    uint8_t lrc = 0;           // the last byte as received
    uint8_t lrcExpected = 0;   // the LRC of the bytes before it
    char kind = '?';           // 'I', 'R' or 'S'
    int sequence = 0;          // I: N(S); R: N(R)
    bool more = false;         // I: the M bit, more blocks of the message follow
    int error = 0;             // R: 0 none, 1 EDC or parity error, 2 other error
    int sType = 0;             // S: 0 RESYNCH, 1 IFS, 2 ABORT, 3 WTX
    bool sResponse = false;    // S: a response rather than a request
    Bytes inf;                 // as much of INF as arrived, at most LEN bytes
};

BlockFields parseBlock(const Bytes &block);

// "host to reader" for NAD 12, "reader to host" for 21, "card" for 00.
std::string nadMeaning(uint8_t nad);
// "I-block, N(S) 0, last block of its message", "S-block: WTX request (multiplier 2)".
std::string pcbMeaning(const BlockFields &fields);
// The meaning of a reader reply's second status byte for a command code.
std::string readerStatusMeaning(uint8_t command, uint8_t status2);
// A reader command message (D0 cc ...) in words: "D0 E6 power on, mode 00, 32".
std::string describeReaderCommand(const Bytes &message);
// A reader's reply message to the command with the code, in words.
std::string describeReaderReply(uint8_t command, const Bytes &reply);

// Decodes a line frame by frame in both directions and keeps what the words
// need from earlier frames: the chains of I-blocks being put together and the
// reader command whose reply is due.
class LineDecoder {
public:
    // The longest message a chain can carry to or from the library: its
    // command buffer, an APDU or reply of 8192 bytes with a reader command's
    // header. A longer chain is not kept ("chain too long").
    static constexpr size_t kMostMessage = 8200;

    struct Frame {
        bool fromHost = true;
        std::string summary;               // the words of the emulator's trace: "host->reader I(0,0) D0 C0 identify"
        std::vector<std::string> details;  // the fields, then what the message says
        BlockFields fields;
        std::string message;               // what the message says when this block completes one, else ""
        Bytes messageBytes;                // ... and its bytes
        bool messageRepeated = false;      // the block was sent again: the message is the last one once more
        int replyTo = -1;                  // a reader reply: the code of the command it answers
    };

    Frame decode(const Bytes &frame, bool fromHost);

private:
    struct Chain {
        Bytes collected;    // INF of the chain so far, at most kMostMessage bytes
        size_t length = 0;  // INF bytes of the chain so far, kept or not
        Bytes lastBlock;    // the last I-block, to tell a repeated one
        Bytes lastMessage;  // the last complete message
    };
    // [from host][card link]
    std::array<std::array<Chain, 2>, 2> chains_{};
    int pendingCommand_ = -1;   // reader command whose reply is due
    int answeredCommand_ = -1;  // the one the last reply answered
    std::string messageWords(const Bytes &message, bool fromHost, bool cardLink);
};

}  // namespace decode
