// SPDX-License-Identifier: BSD-3-Clause
/*
 * rwdriver: driver library for a serial contact smart-card reader.
 *
 * Eight functions, usable from C and C++. Every function returns an
 * exported result code: an unsigned 16-bit value in a 32-bit word, 0 for
 * success. Byte arguments (port, slot, card, option) are examined by their
 * low 8 bits only: port 0x101 is port 1.
 *
 * Threads: calls on different ports may run at the same time on different
 * threads; each port keeps its own state. Calls on the same port must not
 * overlap: a call made while another call on its port is still running
 * fails at once with RW_ERR_PORT_BUSY, sends nothing and leaves the running
 * call as it was. Loading and unloading the library must not overlap any
 * call. The library starts no threads and holds no lock while it waits for
 * the line.
 */
#ifndef RWDRIVER_H
#define RWDRIVER_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define RW_API __stdcall
#else
#define RW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exported result codes. */
#define RW_OK                   0x0000u /* the operation succeeded */
#define RW_ERR_PORT             0xA001u /* port number not 1 to 4 */
#define RW_ERR_OPEN             0xA002u /* the port cannot be put into service */
#define RW_ERR_CLOSE            0xA003u /* closing did not complete cleanly (port closed all the same) */
#define RW_ERR_NO_LINK          0xA004u /* the port is not open */
#define RW_ERR_COMMUNICATION    0xA102u /* failure on the serial line or in the block protocol */
#define RW_ERR_ACTIVATION       0xA203u /* the reader refused the card's activation */
#define RW_ERR_SLOT             0xA302u /* slot number not 1 */
#define RW_ERR_OPTION           0xA305u /* activation option not 0x10 */
#define RW_ERR_ALREADY_OPEN     0xA901u /* RW_Open on a port that is open */
#define RW_ERR_NOT_OPEN         0xA902u /* RW_Close on a port that is not open */
#define RW_ERR_PORT_BUSY        0xF903u /* another call on the same port is still running */
#define RW_ERR_CARD             0xAE01u /* card number not 1, or the reader reports no usable card */
#define RW_ERR_CARD_STATE       0xAE02u /* the card is not in a state for the request */

/* RW_Open may also return a reader reply status from 0x0001 to 0xF000.
 * RW_ERR_PORT_BUSY lies outside that range, so that no export returns it for
 * anything else: it always means that nothing was done. */

uint32_t RW_API RW_Activate(uint32_t port, uint32_t slot, uint32_t card, uint32_t option,
                            uint32_t reserved);
uint32_t RW_API RW_Close(uint32_t port);
uint32_t RW_API RW_Deactivate(uint32_t port, uint32_t slot, uint32_t card);
uint32_t RW_API RW_Eject(uint32_t port, uint32_t slot);
uint32_t RW_API RW_Insert(uint32_t port, uint32_t slot);
uint32_t RW_API RW_Open(uint32_t port);
/* Sets *senseWord and *reservedWord to 0 first (each that is not null), then
 * tests port and slot. A null senseWord or reservedWord then gives
 * RW_ERR_COMMUNICATION and nothing is sent. */
uint32_t RW_API RW_Sense(uint32_t port, uint32_t slot, uint32_t *senseWord,
                         uint32_t *reservedWord);
/* After port, slot, card and the bound on commandLength (0 to 8192), a null
 * replyLength or reply, or a null command with a commandLength above 0, gives
 * RW_ERR_COMMUNICATION: nothing is sent, and neither *replyLength nor reply is
 * written. A command of length 0 is never read (and is refused as too short). */
uint32_t RW_API RW_Transmit(uint32_t port, uint32_t slot, uint32_t card, int32_t commandLength,
                            const uint8_t *command, uint32_t *replyLength, uint8_t *reply);

#ifdef __cplusplus
}
#endif

#endif /* RWDRIVER_H */
