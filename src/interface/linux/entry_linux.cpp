// SPDX-License-Identifier: BSD-3-Clause
// Load and unload of the shared library run the entry point, as the process
// attach and detach notifications do on Windows. Only the shared library
// holds this file, so programs that link the core statically choose for
// themselves when "load" and "unload" happen.
#include "interface/interface.h"

namespace {
__attribute__((constructor)) void onLoad() { (void)RW_EntryPoint(ENTRY_PROCESS_ATTACH); }
__attribute__((destructor)) void onUnload() { (void)RW_EntryPoint(ENTRY_PROCESS_DETACH); }
}  // namespace
