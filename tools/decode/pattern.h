// SPDX-License-Identifier: BSD-3-Clause
// The patterns of an ATR list ("3B 02 14 ..", "3B 92 96 (90|91) 81 .*"),
// matched as data: a pattern is compiled to a state machine and run over
// the text once, so that no pattern, however crafted, can make the match
// spin or recurse. Supported: literals, `.`, `[...]` classes (ranges, `^`),
// groups, `|`, `*`, `+`, `?`, `\` escapes, and `^`/`$` at the ends. A
// pattern outside that (or longer than kMostPatternLength) matches nothing.
#pragma once

#include <cstddef>
#include <string>

namespace decode {

inline constexpr size_t kMostPatternLength = 4096;
inline constexpr int kMostPatternNesting = 64;

// True when the whole of text matches pattern.
bool matchesPattern(const std::string &pattern, const std::string &text);

}  // namespace decode
