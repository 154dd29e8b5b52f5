// SPDX-License-Identifier: BSD-3-Clause
// The entry point of one fuzz target; FUZZ_RUN names its function.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Tape tape({data, size});
    fuzz::FUZZ_RUN(tape);
    return 0;
}
