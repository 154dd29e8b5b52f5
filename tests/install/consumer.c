// SPDX-License-Identifier: BSD-3-Clause
/*
 * A program of an integrator's: it includes rwdriver.h and links librwdriver
 * as found by the build system (pkg-config, find_package or the source tree),
 * then runs a session on port 1: open, sense, activate, select the emulated
 * card's application and read 16 bytes, deactivate, close. Exits 0 when every
 * step succeeded and the card answered 90 00.
 */
#include <rwdriver.h>

#include <stdio.h>

static int step(const char *name, uint32_t result)
{
    printf("%-10s 0x%04X\n", name, (unsigned)result);
    return result == RW_OK;
}

static int transmit(const uint8_t *command, int32_t length)
{
    static uint8_t reply[8192];
    uint32_t replyLength = 0;
    if (!step("transmit", RW_Transmit(1, 1, 1, length, command, &replyLength, reply))) {
        return 0;
    }
    if (replyLength < 2 || reply[replyLength - 2] != 0x90 || reply[replyLength - 1] != 0x00) {
        printf("reply of %u bytes without 90 00\n", (unsigned)replyLength);
        return 0;
    }
    printf("reply      %u bytes, 90 00\n", (unsigned)replyLength);
    return 1;
}

int main(void)
{
    static const uint8_t select[] = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0xA0, 0x00,
                                     0x00, 0x00, 0x01, 0x02, 0x03};
    static const uint8_t selectEf[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01};
    static const uint8_t readBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    uint32_t sense = 0;
    uint32_t reserved = 0;

    if (!step("open", RW_Open(1))) {
        return 1;
    }
    int ok = step("sense", RW_Sense(1, 1, &sense, &reserved));
    printf("sense word 0x%04X\n", (unsigned)sense);
    ok = ok && sense == 0xD200u;
    ok = ok && step("activate", RW_Activate(1, 1, 1, 0x10, 0));
    ok = ok && transmit(select, sizeof select);
    ok = ok && transmit(selectEf, sizeof selectEf);
    ok = ok && transmit(readBinary, sizeof readBinary);
    ok = step("deactivate", RW_Deactivate(1, 1, 1)) && ok;
    ok = step("close", RW_Close(1)) && ok;
    puts(ok ? "session complete" : "session FAILED");
    return ok ? 0 : 1;
}
