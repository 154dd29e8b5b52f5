// SPDX-License-Identifier: BSD-3-Clause
/* Checks for the Windows test programs. A program prints one line per failed
 * check and, only when none failed, "PASS <name>" as its last line: the
 * runner under Wine judges by that line, since a program that never ran
 * exits 0 as well. */
#ifndef RW_WINTEST_H
#define RW_WINTEST_H

#include <stdio.h>

static int wintestFailures;

#define CHECK(condition, ...)                                                      \
    do {                                                                           \
        if (!(condition)) {                                                        \
            ++wintestFailures;                                                     \
            printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #condition);           \
            printf(__VA_ARGS__);                                                   \
            printf("\n");                                                          \
        }                                                                          \
    } while (0)

/* Evaluates each operand once: the operands are often calls. */
static void wintestCheckHex(unsigned long actual, unsigned long expected, const char *what, const char *file,
                            int line)
{
    if (actual != expected) {
        ++wintestFailures;
        printf("FAIL %s:%d: %s: 0x%lX, expected 0x%lX\n", file, line, what, actual, expected);
    }
}

#define CHECK_EQ_HEX(actual, expected, what) \
    wintestCheckHex((unsigned long)(actual), (unsigned long)(expected), what, __FILE__, __LINE__)

static int wintestFinish(const char *name)
{
    if (wintestFailures == 0) {
        printf("PASS %s\n", name);
    } else {
        printf("%d check(s) failed in %s\n", wintestFailures, name);
    }
    fflush(stdout);
    return wintestFailures == 0 ? 0 : 1;
}

#endif
