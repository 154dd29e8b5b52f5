// SPDX-License-Identifier: BSD-3-Clause
#include "reset.h"

#include "reader/reader.h"

namespace sim {

// Drops devices and peer too, so call it before setting them up.
void resetLibraryState()
{
    reset();
    resetLinkState();
    resetEngineState();
    ReaderTable.fill(ReaderPort{});
}

}  // namespace sim
