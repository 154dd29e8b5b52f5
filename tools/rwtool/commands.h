// SPDX-License-Identifier: BSD-3-Clause
// rwtool's commands, in one table: the dispatcher, the check of a command's
// argument and the help all read it, so that a new command is one row.
#pragma once

#include <string>

namespace rwtool {

enum class CommandId { Info, Sense, Activate, Apdu, Script, Deactivate, Eject, Session, Watch, Atr, List };

enum class Argument { None, Needed, Optional };

struct Command {
    CommandId id;
    const char *name;       // as typed: "apdu"
    const char *argument;   // as the help names it: "HEX", "[DIR]"; "" for none
    Argument takes;
    const char *help;       // the help's lines, apart by '\n'
};

// The row of the command named so; nullptr for none.
const Command *findCommand(const std::string &name);

// The help's list of the commands, each with its argument and its lines.
std::string commandsHelp();

}  // namespace rwtool
