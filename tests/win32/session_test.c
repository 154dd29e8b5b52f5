// SPDX-License-Identifier: BSD-3-Clause
/* A whole session through the import library, as an application links it:
 * open COM1, sense, activate, APDUs, deactivate, close, against the emulated
 * reader with the card named on the command line ("t0" or "t1").
 *
 * The emulator's cards hold the same files: the application A0 00 00 00 01
 * 02 03 and in it the transparent EF with short identifier 1, 24 rows of
 * 16 bytes "%04X:EF0101 row\n" (the row's offset in hex).
 *
 * Under Wine the line is a pseudo-terminal, which cannot hold parity: the
 * DLL's SetCommState goes to Wine without it (imports.h). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "rwdriver.h"
#include "imports.h"
#include "wintest.h"

#define REPLY_CAPACITY 8192

static uint8_t reply[REPLY_CAPACITY];

/* Sends one APDU; checks the result code 0 and the status word; returns
 * the reply length (data and status word). */
static uint32_t transmit(const char *what, const uint8_t *command, int32_t length, uint16_t expectedSw)
{
    uint32_t replyLength = 0xFFFFFFFFu;
    const uint32_t result = RW_Transmit(1, 1, 1, length, command, &replyLength, reply);
    CHECK_EQ_HEX(result, RW_OK, what);
    if (result != RW_OK) {
        return 0;
    }
    CHECK(replyLength >= 2 && replyLength <= REPLY_CAPACITY, "%s: reply length %lu", what,
          (unsigned long)replyLength);
    if (replyLength < 2 || replyLength > REPLY_CAPACITY) {
        return 0;
    }
    const uint16_t sw = (uint16_t)(reply[replyLength - 2] << 8 | reply[replyLength - 1]);
    CHECK_EQ_HEX(sw, expectedSw, what);
    return replyLength;
}

static void checkBinaryRows(const char *what, uint32_t offset, uint32_t count)
{
    for (uint32_t i = 0; i < count; i += 16) {
        char row[17];
        snprintf(row, sizeof row, "%04X:EF0101 row\n", (unsigned)(offset + i));
        const uint32_t n = count - i < 16 ? count - i : 16;
        CHECK(memcmp(reply + i, row, n) == 0, "%s: bytes %lu to %lu differ from the file", what,
              (unsigned long)i, (unsigned long)(i + n - 1));
    }
}

int main(int argc, char **argv)
{
    const int t1 = argc > 1 && strcmp(argv[1], "t1") == 0;
    const int t0 = argc > 1 && strcmp(argv[1], "t0") == 0;
    CHECK(t0 || t1, "usage: rw_win_session t0|t1");
    if (!t0 && !t1) {
        return wintestFinish("session");
    }
    const char *name = t1 ? "session t1" : "session t0";
    const HMODULE module = GetModuleHandleA("rwdriver.dll");
    CHECK(module != NULL && importsDropParity(module), "rwdriver.dll not loaded or without SetCommState");

    CHECK_EQ_HEX(RW_Close(1), RW_ERR_NOT_OPEN, "RW_Close before RW_Open");
    CHECK_EQ_HEX(RW_Open(1), RW_OK, "RW_Open(1)");
    CHECK_EQ_HEX(RW_Open(1), RW_ERR_ALREADY_OPEN, "RW_Open(1) again");

    uint32_t senseWord = 0xFFFFFFFFu;
    uint32_t reservedWord = 0xFFFFFFFFu;
    CHECK_EQ_HEX(RW_Sense(1, 1, &senseWord, &reservedWord), RW_OK, "RW_Sense");
    CHECK_EQ_HEX(senseWord, t1 ? 0xD200u : 0xC200u, "sense word");
    CHECK_EQ_HEX(reservedWord, 0, "reserved word");

    CHECK_EQ_HEX(RW_Activate(1, 1, 1, 0x10, 0), RW_OK, "RW_Activate");

    /* Case 3, no response data. */
    static const uint8_t selectAid[] = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0xA0, 0x00,
                                        0x00, 0x00, 0x01, 0x02, 0x03};
    CHECK_EQ_HEX(transmit("SELECT application", selectAid, sizeof selectAid, 0x9000), 2,
                 "SELECT application reply length");

    /* Case 2, 16 bytes from offset 0x20. */
    static const uint8_t readRows[] = {0x00, 0xB0, 0x81, 0x20, 0x10};
    if (transmit("READ BINARY 16", readRows, sizeof readRows, 0x9000) == 18) {
        checkBinaryRows("READ BINARY 16", 0x20, 16);
    } else {
        CHECK(0, "READ BINARY 16: reply is not 16 bytes and the status word");
    }

    /* Case 2 with Le 00: 256 bytes, more than one block can carry. */
    static const uint8_t readAll[] = {0x00, 0xB0, 0x81, 0x00, 0x00};
    if (transmit("READ BINARY 256", readAll, sizeof readAll, 0x9000) == 258) {
        checkBinaryRows("READ BINARY 256", 0, 256);
    } else {
        CHECK(0, "READ BINARY 256: reply is not 256 bytes and the status word");
    }

    /* Case 4: SELECT with its control information returned; on the T=0
     * card this goes through GET RESPONSE on the host. */
    static const uint8_t selectFci[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00,
                                        0x00, 0x01, 0x02, 0x03, 0x00};
    const uint32_t fciLength = transmit("SELECT with FCI", selectFci, sizeof selectFci, 0x9000);
    CHECK(fciLength > 2, "SELECT with FCI returned no data");

    /* A card error is a reply like any other. */
    static const uint8_t readMissing[] = {0x00, 0xB0, 0x9D, 0x00, 0x10};
    uint32_t missingLength = transmit("READ BINARY of a missing file", readMissing,
                                      sizeof readMissing, 0x6A82);
    CHECK_EQ_HEX(missingLength, 2, "READ BINARY of a missing file reply length");

    CHECK_EQ_HEX(RW_Deactivate(1, 1, 1), RW_OK, "RW_Deactivate");
    CHECK_EQ_HEX(RW_Close(1), RW_OK, "RW_Close");
    CHECK_EQ_HEX(RW_Close(1), RW_ERR_NOT_OPEN, "RW_Close again");
    uint32_t replyLength = 0;
    CHECK_EQ_HEX(RW_Transmit(1, 1, 1, sizeof readRows, readRows, &replyLength, reply), RW_ERR_NO_LINK,
                 "RW_Transmit after RW_Close");

    /* COM2 is mapped to nothing. */
    CHECK_EQ_HEX(RW_Open(2), RW_ERR_OPEN, "RW_Open(2) without a device");
    CHECK_EQ_HEX(RW_Close(2), RW_ERR_NOT_OPEN, "RW_Close(2) after the failed open");
    CHECK(importsSetCommStateCalls > 0 && importsSetCommStateWrong == 0,
          "%d of %d SetCommState calls not 9600 8E1 without XON/XOFF", importsSetCommStateWrong,
          importsSetCommStateCalls);
    return wintestFinish(name);
}
