// SPDX-License-Identifier: BSD-3-Clause
// The Windows entry point of the DLL build; its notification codes are the
// EntryReason values. Not part of the Linux build.
#ifdef _WIN32
#include <windows.h>

#include "interface/interface.h"

static_assert(DLL_PROCESS_DETACH == ENTRY_PROCESS_DETACH && DLL_PROCESS_ATTACH == ENTRY_PROCESS_ATTACH &&
              DLL_THREAD_ATTACH == ENTRY_THREAD_ATTACH && DLL_THREAD_DETACH == ENTRY_THREAD_DETACH);

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module;
    (void)reserved;
    return RW_EntryPoint(static_cast<int32_t>(reason)) ? TRUE : FALSE;
}
#endif
