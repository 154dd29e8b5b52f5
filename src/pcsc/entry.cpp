// SPDX-License-Identifier: BSD-3-Clause
// Loading and unloading the driver run the core's entry point, as loading
// librwdriver.so does. Only the shared library holds this file, so that tests
// of the handler decide themselves when "load" and "unload" happen.
#include "interface/interface.h"

namespace {
__attribute__((constructor)) void onLoad() { (void)RW_EntryPoint(ENTRY_PROCESS_ATTACH); }
__attribute__((destructor)) void onUnload() { (void)RW_EntryPoint(ENTRY_PROCESS_DETACH); }
}  // namespace
