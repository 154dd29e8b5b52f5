# SPDX-License-Identifier: BSD-3-Clause
"""What the pyscard scripts of the PC/SC end-to-end test share: one line per
check ("ok: ..." or "FAIL: ..."), the failures counted, and waiting for a
reader's state."""
import sys
import time

from smartcard.scard import (
    SCARD_S_SUCCESS,
    SCARD_STATE_UNAWARE,
    SCardGetErrorMessage,
    SCardGetStatusChange,
)

GET_CHALLENGE_8 = [0x00, 0x84, 0x00, 0x00, 0x08]

failures = 0


def report(ok, what, detail=""):
    global failures
    if ok:
        print("ok: " + what)
    else:
        failures += 1
        print("FAIL: " + what + (" (" + detail + ")" if detail else ""))
    sys.stdout.flush()


def hexs(data):
    return "".join("%02X" % b for b in data)


def message(code):
    return "0x%08X %s" % (code & 0xFFFFFFFF, SCardGetErrorMessage(code).strip())


def wait_for(context, reader, flag, seconds, poll_ms=1000):
    """Waits until the reader's state has flag; returns (reached, atr)."""
    deadline = time.time() + seconds
    known = SCARD_STATE_UNAWARE
    while time.time() < deadline:
        rv, states = SCardGetStatusChange(context, poll_ms, [(reader, known)])
        if rv == SCARD_S_SUCCESS:
            _, event, atr = states[0]
            if event & flag:
                return True, list(atr)
            known = event & ~0x2  # drop SCARD_STATE_CHANGED
    return False, []
