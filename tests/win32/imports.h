// SPDX-License-Identifier: BSD-3-Clause
/* Replacing a module's imports, so that a test sees and shapes the calls a
 * DLL makes to the system. */
#ifndef RW_IMPORTS_H
#define RW_IMPORTS_H

#include <string.h>
#include <windows.h>

/* Points the module's import of dll!name at hook; returns the previous
 * address, 0 when the module does not import it. */
static inline ULONG_PTR replaceImport(HMODULE module, const char *dll, const char *name, ULONG_PTR hook)
{
    BYTE *base = (BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR *descriptor = (const IMAGE_IMPORT_DESCRIPTOR *)(base + directory.VirtualAddress);
    for (; descriptor->Name != 0; ++descriptor) {
        if (_stricmp((const char *)(base + descriptor->Name), dll) != 0) {
            continue;
        }
        const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(base + descriptor->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const IMAGE_IMPORT_BY_NAME *byName = (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
            if (strcmp((const char *)byName->Name, name) != 0) {
                continue;
            }
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) {
                return 0;
            }
            const ULONG_PTR previous = (ULONG_PTR)slots->u1.Function;
            slots->u1.Function = hook;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return previous;
        }
    }
    return 0;
}

/* Wine on a pseudo-terminal: the terminal cannot hold parity, and after the
 * first change every later SetCommState asking for it fails. The settings
 * go to Wine without parity; what the DLL asked for is counted, and every
 * request that is not 8 data bits, even parity, one stop bit at 9600 bit/s
 * without XON/XOFF is counted apart. */
static BOOL(WINAPI *importsRealSetCommState)(HANDLE, LPDCB);
static int importsSetCommStateCalls;
static int importsSetCommStateWrong;

static BOOL WINAPI importsSetCommStateWithoutParity(HANDLE handle, LPDCB dcb)
{
    ++importsSetCommStateCalls;
    if (dcb->BaudRate != 9600 || dcb->ByteSize != 8 || dcb->Parity != EVENPARITY ||
        dcb->StopBits != ONESTOPBIT || dcb->fOutX || dcb->fInX) {
        ++importsSetCommStateWrong;
    }
    DCB withoutParity = *dcb;
    withoutParity.Parity = NOPARITY;
    return importsRealSetCommState(handle, &withoutParity);
}

/* 0 when the module does not import SetCommState from KERNEL32.dll. */
static inline int importsDropParity(HMODULE module)
{
    const ULONG_PTR previous =
        replaceImport(module, "KERNEL32.dll", "SetCommState", (ULONG_PTR)importsSetCommStateWithoutParity);
    if (previous != 0) {
        importsRealSetCommState = (__typeof__(importsRealSetCommState))previous;
    }
    return previous != 0;
}

#endif
