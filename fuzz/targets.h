// SPDX-License-Identifier: BSD-3-Clause
// The fuzz targets, each a run over one tape (see harness.h for its format).
#pragma once

#include "harness.h"

namespace fuzz {

void runT1Exchange(Tape &tape);
void runAtr(Tape &tape);
void runT0(Tape &tape);
void runSession(Tape &tape);

}  // namespace fuzz
