// SPDX-License-Identifier: BSD-3-Clause
#include "results.h"

#include <array>

#include "interface/query.h"
#include "rwdriver.h"

namespace rwtool {

std::string resultName(uint32_t code)
{
    if (const RwResultRow *row = RW_ResultRow(code)) {
        return row->name;
    }
    return code >= 0x0001 && code <= 0xF000 ? "reply status" : "unknown";
}

std::string describeResult(uint32_t code)
{
    std::array<char, 512> text{};
    (void)RW_DescribeResult(code, text);
    return text.data();
}

std::string describeResult(uint32_t code, uint32_t port)
{
    std::array<char, 512> text{};
    (void)RW_DescribeCallResult(port, code, text);
    return text.data();
}

}  // namespace rwtool
