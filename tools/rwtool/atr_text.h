// SPDX-License-Identifier: BSD-3-Clause
// The words rwtool gives an ATR: its bytes one by one, its historical bytes,
// its problems, and the names the lists of known ATRs give the card.
#pragma once

#include <string>
#include <vector>

#include "decode/bytes.h"
#include "json.h"
#include "options.h"

namespace rwtool {

// The indent of a result's lines after its first ("activate   ATR ...").
inline constexpr const char *kIndent = "           ";

// The lists that name a card, in the order they are asked: --atr-list, then
// the user's list; the system's list is the one --atr-list stands in for.
std::vector<std::string> atrLists(const Options &o);

// The ATR byte by byte, its historical bytes item by item, and the card's
// name when the list knows it (verbose: with the list's further lines); the
// same into o for --json.
std::string atrText(const decode::Bytes &atr, const std::vector<std::string> &lists, bool verbose, JsonObject &o);

}  // namespace rwtool
