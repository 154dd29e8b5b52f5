// SPDX-License-Identifier: BSD-3-Clause
// A port's standard device that the library will not open because it is the
// system console: rwtool leaves it alone as well (no trace relay, no look at
// its settings), and says why the open failed.
#pragma once

#include <cstdint>
#include <optional>

#include "line/diagnose.h"
#include "options.h"

namespace rwtool {

// Whether nothing named the port's device (--device, RW_COMn) and the library
// refuses the standard one.
bool standardDeviceRefused(const Options &o);

// What rwtool says of a failed open on a port whose device the library
// refused; nothing when it refused none.
std::optional<line::OpenDiagnosis> refusalDiagnosis(uint32_t port);

}  // namespace rwtool
