// SPDX-License-Identifier: BSD-3-Clause
#include "commands.h"

#include <algorithm>
#include <array>

namespace rwtool {
namespace {

constexpr std::array<Command, 11> kCommands = {{
    {CommandId::Info, "info", "", Argument::None,
     "the reader's identification, the line, the card and its decoded ATR,\n"
     "and the time one reader command takes there and back"},
    {CommandId::Sense, "sense", "", Argument::None, "show whether a card is in the slot and its protocol"},
    {CommandId::Activate, "activate", "", Argument::None, "power the card up and show its decoded ATR"},
    {CommandId::Apdu, "apdu", "HEX", Argument::Needed,
     "activate the card and send one APDU (hex, spaces optional; 4 to 8192 bytes)"},
    {CommandId::Script, "script", "FILE", Argument::Needed,
     "activate the card and run FILE: a hex APDU a line, 'reset' (power\n"
     "the card down and up again), 'exit' (end here); '#' starts a comment;\n"
     "'-' reads standard input, a line at a time from a terminal"},
    {CommandId::Deactivate, "deactivate", "", Argument::None, "power the card down"},
    {CommandId::Eject, "eject", "", Argument::None, "eject the card"},
    {CommandId::Session, "session", "", Argument::None, "open, sense, activate, a few APDUs, deactivate, close"},
    {CommandId::Watch, "watch", "", Argument::None,
     "show the slot's events (card in, card out, protocol) with their times\n"
     "until Ctrl-C"},
    {CommandId::Atr, "atr", "HEX", Argument::Needed,
     "decode an ATR given in hex and name the card; no reader is used"},
    {CommandId::List, "list", "[DIR]", Argument::Optional,
     "the serial devices of this machine (and the links in DIR), marking\n"
     "the system console and the devices in use with their holder"},
}};

// "  apdu HEX       ": the name and its argument in a column this wide.
constexpr size_t kNameColumn = 15;

}  // namespace

const Command *findCommand(const std::string &name)
{
    for (const Command &c : kCommands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

std::string commandsHelp()
{
    std::string text;
    for (const Command &c : kCommands) {
        std::string head = c.name;
        if (c.argument[0] != '\0') {
            head += std::string(" ") + c.argument;
        }
        head.resize(std::max(head.size() + 1, kNameColumn), ' ');
        text += "  " + head;
        for (const char *at = c.help; *at != '\0'; ++at) {
            text += *at;
            if (*at == '\n') {
                text += std::string(2 + kNameColumn, ' ');
            }
        }
        text += '\n';
    }
    return text;
}

}  // namespace rwtool
