// SPDX-License-Identifier: BSD-3-Clause
/* rwdriver.dll loaded at run time against the export list: every export
 * found by its plain name and by its ordinal, both giving the same function;
 * no decorated names; and on 32-bit Windows every function removes its own
 * arguments from the stack (__stdcall), as many bytes as the list says,
 * checked by the stack pointer around a call. */
#include <stdint.h>
#include <string.h>
#include <windows.h>

#include "rwdriver.h"
#include "wintest.h"

typedef void (*AnyFunction)(void);

struct Export {
    const char *name;
    const char *decorated; /* the name a 32-bit __stdcall symbol would carry */
    uint32_t argumentCount;
    uint32_t ordinal;
};

/* The ordinals run from 1 to EXPORT_COUNT. */
static const struct Export EXPORTS[] = {
#define RW_EXPORT(name, ordinal, bytes) {#name, "_" #name "@" #bytes, (bytes) / 4, ordinal},
#include "exports.inc"
#undef RW_EXPORT
};
#define EXPORT_COUNT (sizeof EXPORTS / sizeof EXPORTS[0])

static AnyFunction lookUp(HMODULE module, const char *nameOrOrdinal)
{
    return (AnyFunction)GetProcAddress(module, nameOrOrdinal);
}

#if defined(__i386__)
/* Pushes the arguments (last first), calls through the pointer and reports
 * by how much the stack pointer moved across the call; the stack is put back
 * either way. A __stdcall callee leaves it where it was before the pushes. */
static uint32_t callMeasuringStack(AnyFunction function, const uint32_t *arguments, uint32_t count,
                                   int32_t *stackMoved)
{
    uint32_t result;
    uint32_t before;
    uint32_t after;
    uint32_t remaining = count;
    const uint32_t *base = arguments;
    __asm__ volatile("movl %%esp, %[before]\n\t"
                     "testl %[remaining], %[remaining]\n\t"
                     "jz 2f\n"
                     "1:\n\t"
                     "pushl -4(%[base],%[remaining],4)\n\t"
                     "decl %[remaining]\n\t"
                     "jnz 1b\n"
                     "2:\n\t"
                     "call *%[function]\n\t"
                     "movl %%esp, %[after]\n\t"
                     "movl %[before], %%esp\n\t"
                     : "=a"(result), [before] "=&S"(before), [after] "=&D"(after),
                       [remaining] "+c"(remaining), [base] "+d"(base)
                     : [function] "b"(function)
                     : "memory", "cc");
    *stackMoved = (int32_t)(after - before);
    return result;
}
#endif

int main(void)
{
    HMODULE module = LoadLibraryA("rwdriver.dll");
    CHECK(module != NULL, "LoadLibrary failed, error %lu", GetLastError());
    if (module == NULL) {
        return wintestFinish("exports");
    }

    for (size_t i = 0; i < EXPORT_COUNT; ++i) {
        const AnyFunction byName = lookUp(module, EXPORTS[i].name);
        const AnyFunction byOrdinal = lookUp(module, MAKEINTRESOURCEA(EXPORTS[i].ordinal));
        CHECK(byName != NULL, "%s not found by name", EXPORTS[i].name);
        CHECK(byOrdinal != NULL, "ordinal %u not found", (unsigned)EXPORTS[i].ordinal);
        CHECK(byName == byOrdinal, "%s and ordinal %u are different functions", EXPORTS[i].name,
              (unsigned)EXPORTS[i].ordinal);
        CHECK(lookUp(module, EXPORTS[i].decorated) == NULL, "decorated name %s is exported",
              EXPORTS[i].decorated);
        CHECK(lookUp(module, EXPORTS[i].decorated + 1) == NULL, "decorated name %s is exported",
              EXPORTS[i].decorated + 1);
    }
    CHECK(lookUp(module, MAKEINTRESOURCEA(EXPORT_COUNT + 1)) == NULL, "an ordinal past %u exists",
          (unsigned)EXPORT_COUNT);
    CHECK(lookUp(module, MAKEINTRESOURCEA(0)) == NULL, "ordinal 0 exists");

    /* RW_Insert tests its arguments only and touches no port. */
    typedef uint32_t(RW_API * InsertFunction)(uint32_t, uint32_t);
    const InsertFunction insert = (InsertFunction)lookUp(module, "RW_Insert");
    if (insert != NULL) {
        CHECK_EQ_HEX(insert(1, 1), RW_OK, "RW_Insert(1, 1)");
        CHECK_EQ_HEX(insert(0x101, 0x201), RW_OK, "RW_Insert(0x101, 0x201)");
        CHECK_EQ_HEX(insert(0, 1), RW_ERR_PORT, "RW_Insert(0, 1)");
        CHECK_EQ_HEX(insert(5, 0), RW_ERR_SLOT, "RW_Insert(5, 0)");
    }

#if defined(__i386__)
    /* Port 0: every export answers RW_ERR_PORT before it does anything else.
     * RW_Sense first clears its two output words, so give it real ones. */
    uint32_t senseWord = 0xFFFFFFFFu;
    uint32_t reservedWord = 0xFFFFFFFFu;
    uint32_t arguments[7] = {0, 1, 1, 0x10, 0, 0, 0};
    int stdcallChecked = 0;
    for (size_t i = 0; i < EXPORT_COUNT; ++i) {
        const AnyFunction function = lookUp(module, EXPORTS[i].name);
        if (function == NULL) {
            continue;
        }
        if (strcmp(EXPORTS[i].name, "RW_Sense") == 0) {
            arguments[2] = (uint32_t)(uintptr_t)&senseWord;
            arguments[3] = (uint32_t)(uintptr_t)&reservedWord;
        } else {
            arguments[2] = 1;
            arguments[3] = 0x10;
        }
        int32_t moved = 0;
        const uint32_t result = callMeasuringStack(function, arguments, EXPORTS[i].argumentCount, &moved);
        CHECK(moved == 0, "%s left the stack pointer moved by %ld bytes (%u arguments)",
              EXPORTS[i].name, (long)moved, (unsigned)EXPORTS[i].argumentCount);
        CHECK_EQ_HEX(result, RW_ERR_PORT, EXPORTS[i].name);
        stdcallChecked += moved == 0;
    }
    CHECK(senseWord == 0 && reservedWord == 0, "RW_Sense left its outputs at 0x%lX, 0x%lX",
          (unsigned long)senseWord, (unsigned long)reservedWord);
    if (stdcallChecked == (int)EXPORT_COUNT) {
        printf("PASS stdcall: %d functions remove their own arguments\n", stdcallChecked);
    }
#endif

    CHECK(FreeLibrary(module) != FALSE, "FreeLibrary failed");
    return wintestFinish("exports");
}
