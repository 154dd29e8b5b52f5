// SPDX-License-Identifier: BSD-3-Clause
// The historical bytes of an ATR as ISO/IEC 7816-4 structures them: the
// category indicator, then the compact-TLV data objects (country, issuer,
// card service data, initial access data, card issuer's data, pre-issuing
// data, card capabilities, status indicator, application identifier), or a
// DIR data reference.
#pragma once

#include <string>
#include <vector>

#include "decode/bytes.h"

namespace decode {

// Some bytes of the historical bytes with what they say: the category
// indicator, one data object (its tag-length byte included), the status
// indicator. A note says where the bytes break the structure.
struct HistoricalItem {
    Bytes bytes;
    std::string meaning;
};

// Empty for no historical bytes. Proprietary bytes (a category indicator
// other than 00, 10 and 80 to 8F) are named as such, not read further.
std::vector<HistoricalItem> decodeHistorical(const Bytes &historical);

}  // namespace decode
