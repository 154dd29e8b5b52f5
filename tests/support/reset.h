// SPDX-License-Identifier: BSD-3-Clause
// Puts the library's statics back to their load-time values between tests.
#pragma once

#include "link/link.h"
#include "sim.h"
#include "t1/t1.h"

namespace sim {

// The link layer's tables only (for tests of the lowest layer).
inline void resetLinkState()
{
    PortTable.fill(PORT_DEFAULTS);
    ComHandleTable.fill(PLAT_INVALID_HANDLE);
}

// The engine's records of every port (for tests of the engine).
inline void resetEngineState() { T1PortTable.fill(T1Port{}); }

// Every static of the library, and the simulated line.
void resetLibraryState();

}  // namespace sim
