// SPDX-License-Identifier: BSD-3-Clause
// What each exported result code means, for people.
#pragma once

#include <cstdint>
#include <string>

namespace rwtool {

// "0xA004 RW_ERR_NO_LINK: the port is not open"
std::string describeResult(uint32_t code);
// The same for a call on port that has just returned code, with the internal
// status behind it that the library kept: "0xA102 RW_ERR_COMMUNICATION: reply
// longer than the buffer (-29 STATUS_REPLY_TOO_LONG)".
std::string describeResult(uint32_t code, uint32_t port);
// "RW_ERR_NO_LINK"; "reply status" for a reader's status passed on by opening.
std::string resultName(uint32_t code);

}  // namespace rwtool
