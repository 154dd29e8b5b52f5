#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""PC/SC client checks for the end-to-end script, through pyscard.

Run by pcsc_e2e.sh inside its private mount namespace, with the system's
/usr/bin/python3 (the one that sees Debian's python3-pyscard). Every check
prints one line, "ok: ..." or "FAIL: ..."; the exit status is the number of
failures (capped at 100).

Arguments: T1_READER T0_READER T1_ATR T0_ATR T1_EMULATOR_PID T0_EMULATOR_PID PCSCD_PID
(ATRs in hex without spaces).
"""
import os
import signal
import sys
import time

from smartcard.scard import (
    SCARD_ATTR_ATR_STRING,
    SCARD_E_NO_SMARTCARD,
    SCARD_E_PROTO_MISMATCH,
    SCARD_LEAVE_CARD,
    SCARD_PROTOCOL_T0,
    SCARD_PROTOCOL_RAW,
    SCARD_PROTOCOL_T1,
    SCARD_S_SUCCESS,
    SCARD_SCOPE_USER,
    SCARD_SHARE_DIRECT,
    SCARD_SHARE_SHARED,
    SCARD_STATE_EMPTY,
    SCARD_STATE_PRESENT,
    SCARD_STATE_UNAWARE,
    SCARD_UNPOWER_CARD,
    SCARD_CTL_CODE,
    SCardConnect,
    SCardControl,
    SCardDisconnect,
    SCardEstablishContext,
    SCardGetAttrib,
    SCardGetStatusChange,
    SCardListReaders,
    SCardReleaseContext,
    SCardStatus,
    SCardTransmit,
)

import pcsc_checks as checks
from pcsc_checks import GET_CHALLENGE_8, hexs, message, report, wait_for

SELECT_AID = [0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03]
READ_BINARY_256 = [0x00, 0xB0, 0x81, 0x00, 0x00]  # EF 0101 by SFI 1
BINARY = b"".join(b"%04X:EF0101 row\n" % (row * 16) for row in range(24))


def connect(context, reader, protocols):
    rv, card, protocol = SCardConnect(context, reader, SCARD_SHARE_SHARED, protocols)
    return rv, card, protocol


def transmit(card, protocol, apdu):
    rv, response = SCardTransmit(card, protocol, apdu)
    return rv, list(response) if rv == SCARD_S_SUCCESS else []


def card_session(context, reader, expected_atr, protocol_mask, name):
    rv, card, protocol = connect(context, reader, protocol_mask)
    report(rv == SCARD_S_SUCCESS, name + ": connect", message(rv))
    if rv != SCARD_S_SUCCESS:
        return
    rv, _, _, _, atr = SCardStatus(card)
    report(rv == SCARD_S_SUCCESS and hexs(atr) == expected_atr, name + ": ATR " + expected_atr, hexs(atr))

    # Case 4 with Le, as pyscard applications send it: the FCI of the DF.
    rv, r = transmit(card, protocol, SELECT_AID + [0x00])
    report(rv == SCARD_S_SUCCESS and r[-2:] == [0x90, 0x00] and bytes(r[11:18]) == bytes(SELECT_AID[5:12]),
           name + ": SELECT by AID with Le gives the FCI and 90 00", hexs(r) or message(rv))
    rv, r = transmit(card, protocol, READ_BINARY_256)
    report(rv == SCARD_S_SUCCESS and bytes(r[:-2]) == BINARY[:256] and r[-2:] == [0x90, 0x00],
           name + ": READ BINARY of 256 bytes", "%d bytes %s" % (len(r), hexs(r[-2:])) if r else message(rv))
    rv, r = transmit(card, protocol, GET_CHALLENGE_8)
    report(rv == SCARD_S_SUCCESS and len(r) == 10 and r[-2:] == [0x90, 0x00], name + ": GET CHALLENGE 8",
           hexs(r) or message(rv))

    # The reader has no control codes: a clean refusal, and the card works on.
    rv, _ = SCardControl(card, SCARD_CTL_CODE(1), [])
    report(rv != SCARD_S_SUCCESS, name + ": SCardControl is refused (" + message(rv) + ")")
    rv, r = transmit(card, protocol, GET_CHALLENGE_8)
    report(rv == SCARD_S_SUCCESS and r[-2:] == [0x90, 0x00], name + ": card still answers after the refusal",
           message(rv))
    SCardDisconnect(card, SCARD_UNPOWER_CARD)


def protocol_refused(context, reader, other, name):
    rv, card, _ = connect(context, reader, other)
    report(rv == SCARD_E_PROTO_MISMATCH, name + ": the other protocol is refused with SCARD_E_PROTO_MISMATCH",
           message(rv))
    if rv == SCARD_S_SUCCESS:
        SCardDisconnect(card, SCARD_LEAVE_CARD)


def unpowered_card_stays(context, reader, expected_atr, protocol_mask, name):
    """A card that pcscd has powered down after idling stays in the slot: a
    command for it on a direct handle fails without taking it for gone, its
    ATR is still known, and the next client finds the card and works with
    it."""
    rv, card, protocol = connect(context, reader, protocol_mask)
    report(rv == SCARD_S_SUCCESS, name + ": connect before the card idles", message(rv))
    if rv != SCARD_S_SUCCESS:
        return
    transmit(card, protocol, GET_CHALLENGE_8)
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    # pcscd 1.9.9 powers a card down within about a second of its last use,
    # and tells its clients nothing of it.
    time.sleep(3)
    rv, card, _ = SCardConnect(context, reader, SCARD_SHARE_DIRECT, 0)
    report(rv == SCARD_S_SUCCESS, name + ": direct connection to the unpowered card", message(rv))
    if rv == SCARD_S_SUCCESS:
        # Raw, which pcscd passes on to the driver on a direct handle that
        # chose no protocol (T=1 it refuses itself as a mismatch).
        rv, _ = transmit(card, SCARD_PROTOCOL_RAW, GET_CHALLENGE_8)
        report(rv not in (SCARD_S_SUCCESS, SCARD_E_NO_SMARTCARD),
               name + ": a command for the unpowered card fails, but not as 'no card' (%s)" % message(rv))
        rv, atr = SCardGetAttrib(card, SCARD_ATTR_ATR_STRING)
        report(rv == SCARD_S_SUCCESS and hexs(atr) == expected_atr,
               name + ": SCARD_ATTR_ATR_STRING names the card in the slot",
               hexs(atr) if rv == SCARD_S_SUCCESS else message(rv))
        SCardDisconnect(card, SCARD_LEAVE_CARD)
    rv, states = SCardGetStatusChange(context, 0, [(reader, SCARD_STATE_UNAWARE)])
    report(rv == SCARD_S_SUCCESS and states[0][1] & SCARD_STATE_PRESENT != 0,
           name + ": the reader still shows the card", message(rv))
    rv, card, protocol = connect(context, reader, protocol_mask)
    ok = rv == SCARD_S_SUCCESS
    if ok:
        rv, r = transmit(card, protocol, GET_CHALLENGE_8)
        ok = rv == SCARD_S_SUCCESS and r[-2:] == [0x90, 0x00]
        SCardDisconnect(card, SCARD_LEAVE_CARD)
    report(ok, name + ": the next client works with the card", message(rv))


def presence_events(context, reader, emulator, expected_atr, name):
    ok, _ = wait_for(context, reader, SCARD_STATE_PRESENT, 10)
    report(ok, name + ": card present")
    os.kill(emulator, signal.SIGUSR1)
    ok, _ = wait_for(context, reader, SCARD_STATE_EMPTY, 10)
    report(ok, name + ": card taken out is reported absent")
    rv, card, _ = connect(context, reader, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    report(rv == SCARD_E_NO_SMARTCARD, name + ": connecting to the empty slot fails with SCARD_E_NO_SMARTCARD",
           message(rv))
    if rv == SCARD_S_SUCCESS:
        SCardDisconnect(card, SCARD_LEAVE_CARD)
    os.kill(emulator, signal.SIGUSR2)
    ok, atr = wait_for(context, reader, SCARD_STATE_PRESENT, 10)
    report(ok and hexs(atr) == expected_atr, name + ": card put back is reported present with its ATR", hexs(atr))


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def stops_answering(context, reader, protocol_mask, emulator, pcscd, other_reader, name):
    rv, card, protocol = connect(context, reader, protocol_mask)
    report(rv == SCARD_S_SUCCESS, name + ": connect before the reader stops", message(rv))
    if rv != SCARD_S_SUCCESS:
        return
    os.kill(emulator, signal.SIGSTOP)
    started = time.time()
    try:
        rv, r = transmit(card, protocol, SELECT_AID + [0x00])
        report(rv != SCARD_S_SUCCESS,
               name + ": a command to the silent reader fails (%s after %.1f s)" % (message(rv), time.time() - started),
               hexs(r))
        report(alive(pcscd), name + ": pcscd survives the silent reader")
        # The other reader goes on working meanwhile.
        rv, other, other_protocol = connect(context, other_reader, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
        ok = rv == SCARD_S_SUCCESS
        if ok:
            rv, r = transmit(other, other_protocol, GET_CHALLENGE_8)
            ok = rv == SCARD_S_SUCCESS and r[-2:] == [0x90, 0x00]
            SCardDisconnect(other, SCARD_LEAVE_CARD)
        report(ok, name + ": the other reader answers while this one is silent", message(rv))
    finally:
        os.kill(emulator, signal.SIGCONT)
    SCardDisconnect(card, SCARD_LEAVE_CARD)

    # Back: within a while a new connection works and the card answers.
    deadline = time.time() + 90
    recovered = False
    last = ""
    while time.time() < deadline and not recovered:
        rv, card, protocol = connect(context, reader, protocol_mask)
        if rv == SCARD_S_SUCCESS:
            rv, r = transmit(card, protocol, SELECT_AID + [0x00])
            recovered = rv == SCARD_S_SUCCESS and r[-2:] == [0x90, 0x00]
            last = hexs(r) or message(rv)
            SCardDisconnect(card, SCARD_LEAVE_CARD)
        else:
            last = message(rv)
        if not recovered:
            time.sleep(1)
    report(recovered, name + ": the reader recovers when the emulator answers again (%.1f s after)"
           % (time.time() - started), last)
    report(alive(pcscd), name + ": pcscd still running")


def main():
    t1_reader, t0_reader, t1_atr, t0_atr = sys.argv[1:5]
    t1_emulator, t0_emulator, pcscd = (int(a) for a in sys.argv[5:8])
    rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
    report(rv == SCARD_S_SUCCESS, "establish context", message(rv))
    if rv != SCARD_S_SUCCESS:
        return 1
    rv, readers = SCardListReaders(context, [])
    report(rv == SCARD_S_SUCCESS and t1_reader in readers and t0_reader in readers,
           "both readers listed", repr(readers))

    card_session(context, t1_reader, t1_atr, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, "T=1")
    card_session(context, t0_reader, t0_atr, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, "T=0")
    protocol_refused(context, t1_reader, SCARD_PROTOCOL_T0, "T=1")
    protocol_refused(context, t0_reader, SCARD_PROTOCOL_T1, "T=0")
    presence_events(context, t1_reader, t1_emulator, t1_atr, "T=1")
    presence_events(context, t0_reader, t0_emulator, t0_atr, "T=0")
    stops_answering(context, t1_reader, SCARD_PROTOCOL_T1, t1_emulator, pcscd, t0_reader, "T=1")
    unpowered_card_stays(context, t1_reader, t1_atr, SCARD_PROTOCOL_T1, "T=1")
    SCardReleaseContext(context)
    return min(checks.failures, 100)


if __name__ == "__main__":
    sys.exit(main())
