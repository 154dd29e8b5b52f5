// SPDX-License-Identifier: BSD-3-Clause
// What each exported result code means, for people.
#pragma once

#include <cstdint>
#include <string>

namespace rwtool {

// "0xA004 RW_ERR_NO_LINK: the port is not open"
std::string describeResult(uint32_t code);
bool isSuccess(uint32_t code);
// "RW_ERR_NO_LINK"; "reply status" for a reader's status passed on by opening.
std::string resultName(uint32_t code);

}  // namespace rwtool
