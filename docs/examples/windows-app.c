// SPDX-License-Identifier: BSD-3-Clause
/*
 * A Windows application that uses rwdriver.dll through its import library:
 * opens the reader on a COM port (COM1 unless a number from 1 to 4 is given),
 * senses the card, activates it, selects an application and reads 16 bytes
 * of one of its files, then deactivates the card and closes the port.
 * Exits 0 when every step succeeded and the card answered 90 00.
 *
 * Built with MinGW-w64 from the top of the source tree, against the import
 * library and into the folder of the DLL, where Windows finds it:
 *   i686-w64-mingw32-gcc docs/examples/windows-app.c -I include -L build-win32/bin -lrwdriver -o build-win32/bin/app.exe
 * (x86_64-w64-mingw32-gcc and build-win64 for 64-bit Windows).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "rwdriver.h"

/* Room for the longest reply: 8192 bytes. */
static uint8_t reply[8192];

/* Prints the step and its result code; returns nonzero when it succeeded. */
static int step(const char *what, uint32_t result)
{
    if (result == RW_OK) {
        printf("%-12s ok\n", what);
        return 1;
    }
    printf("%-12s failed: result 0x%04lX\n", what, (unsigned long)result);
    return 0;
}

/* Sends one APDU; returns nonzero when the card answered 90 00. */
static int transmit(uint32_t port, const char *what, const uint8_t *command, int32_t length)
{
    uint32_t replyLength = 0;
    if (!step(what, RW_Transmit(port, 1, 1, length, command, &replyLength, reply))) {
        return 0;
    }
    if (replyLength < 2 || reply[replyLength - 2] != 0x90 || reply[replyLength - 1] != 0x00) {
        printf("%-12s the card did not answer 90 00 (%lu bytes)\n", what, (unsigned long)replyLength);
        return 0;
    }
    printf("%-12s %lu bytes of data:", what, (unsigned long)(replyLength - 2));
    for (uint32_t i = 0; i + 2 < replyLength; i++) {
        printf(" %02X", reply[i]);
    }
    printf("\n");
    return 1;
}

int main(int argc, char **argv)
{
    static const uint8_t selectApplication[] = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0xA0, 0x00,
                                                0x00, 0x00, 0x01, 0x02, 0x03};
    static const uint8_t selectFile[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01};
    static const uint8_t readBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    uint32_t port = 1;

    if (argc > 1) {
        port = (uint32_t)strtoul(argv[1], NULL, 10);
        if (port < 1 || port > 4) {
            fprintf(stderr, "usage: %s [PORT]   (PORT: 1 to 4, for COM1 to COM4)\n", argv[0]);
            return 2;
        }
    }

    printf("COM%lu\n", (unsigned long)port);
    if (!step("open", RW_Open(port))) {
        return 1;
    }
    uint32_t sense = 0;
    uint32_t reserved = 0;
    int ok = step("sense", RW_Sense(port, 1, &sense, &reserved));
    if (ok) {
        printf("%-12s 0x%04lX\n", "sense word", (unsigned long)sense);
    }
    const int activated = ok && step("activate", RW_Activate(port, 1, 1, 0x10, 0));
    ok = activated;
    ok = ok && transmit(port, "select app", selectApplication, (int32_t)sizeof selectApplication);
    ok = ok && transmit(port, "select file", selectFile, (int32_t)sizeof selectFile);
    ok = ok && transmit(port, "read", readBinary, (int32_t)sizeof readBinary);
    /* A card once activated is deactivated, and an open port closed, whatever
     * happened in between. */
    if (activated) {
        ok = step("deactivate", RW_Deactivate(port, 1, 1)) && ok;
    }
    ok = step("close", RW_Close(port)) && ok;
    printf("%s\n", ok ? "session complete" : "session failed");
    return ok ? 0 : 1;
}
