#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Readers in the field, for the end-to-end script, through pyscard.

Run by pcsc_e2e.sh inside its private mount namespace with /usr/bin/python3.
Every check prints one line, "ok: ..." or "FAIL: ..."; the exit status is the
number of failures (capped at 100). Emulators this script starts write their
process id to PIDFILE, for the shell to stop them at the end.

  replug READER ATR EMULATOR_PID PIDFILE -- COMMAND...
      The emulator behind READER ends (its terminal and its link go); the
      reader shows no card and a command fails fast. COMMAND, a new emulator
      at the same link, brings the card back without restarting pcscd.
  late WORKING_READER LATE_READER LATE_ATR PIDFILE -- COMMAND...
      LATE_READER's device was gone when pcscd opened it: both readers are
      listed, the working one answers, the late one has no card until
      COMMAND, an emulator at its path, is started.
  stopped READER STOPPED_READER EMULATOR_PID
      Commands run on STOPPED_READER when its emulator (EMULATOR_PID) is
      stopped (SIGSTOP); GET CHALLENGE on READER keeps its normal time
      meanwhile (median at most twice the normal one, none more than the
      larger of twice and 100 ms over it). After SIGCONT the stopped reader
      answers again.
  load READER
      GET CHALLENGE on READER over and over, until killed (for "stopped").
  watch CONFIG PATH
      Removes PATH as soon as pcscd has read CONFIG (the first close of the
      file after reading it); prints "watching" once it watches, "removed"
      once done.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

from smartcard.scard import (
    SCARD_LEAVE_CARD,
    SCARD_PROTOCOL_T0,
    SCARD_PROTOCOL_T1,
    SCARD_S_SUCCESS,
    SCARD_SCOPE_USER,
    SCARD_SHARE_SHARED,
    SCARD_STATE_EMPTY,
    SCARD_STATE_PRESENT,
    SCardConnect,
    SCardDisconnect,
    SCardEstablishContext,
    SCardListReaders,
    SCardReleaseContext,
    SCardTransmit,
)

import pcsc_checks as checks
from pcsc_checks import GET_CHALLENGE_8, hexs, message, report, wait_for

ANY = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1


def challenge(context, reader):
    """Connects and asks for 8 random bytes; returns (ok, detail)."""
    rv, card, protocol = SCardConnect(context, reader, SCARD_SHARE_SHARED, ANY)
    if rv != SCARD_S_SUCCESS:
        return False, "connect: " + message(rv)
    rv, response = SCardTransmit(card, protocol, GET_CHALLENGE_8)
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    ok = rv == SCARD_S_SUCCESS and len(response) == 10 and list(response[-2:]) == [0x90, 0x00]
    return ok, hexs(response) if rv == SCARD_S_SUCCESS else message(rv)


def gone(pid):
    """The process has ended (a zombie has closed its terminal too)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def brought_back(context, reader, atr, command, pidfile, what):
    """Starts COMMAND, an emulator at the reader's path: the card with its ATR
    within 3 s, and answering."""
    emulator = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(pidfile, "a") as f:
        f.write("%d\n" % emulator.pid)
    started = time.time()
    present, seen = wait_for(context, reader, SCARD_STATE_PRESENT, 10, poll_ms=200)
    took = time.time() - started
    report(present and hexs(seen) == atr and took < 3.0, what + " (%.2f s after it started)" % took, hexs(seen))
    ok, detail = challenge(context, reader)
    report(ok, what.split(":")[0] + ": the card answers again, pcscd not restarted", detail)


def split_command(args):
    if "--" not in args:
        sys.exit("usage: see the comment at the top")
    i = args.index("--")
    return args[:i], args[i + 1:]


def replug(context, args):
    (reader, atr, pid, pidfile), command = split_command(args)
    pid = int(pid)
    link = command[command.index("--link") + 1]
    rv, card, protocol = SCardConnect(context, reader, SCARD_SHARE_SHARED, ANY)
    report(rv == SCARD_S_SUCCESS, "replug: connect before the emulator ends", message(rv))

    os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 5
    while not gone(pid) and time.time() < deadline:
        time.sleep(0.01)
    ended = time.time()
    report(gone(pid) and not os.path.lexists(link), "replug: the emulator ended and took its link along")
    if rv == SCARD_S_SUCCESS:
        rv, _ = SCardTransmit(card, protocol, GET_CHALLENGE_8)
        took = time.time() - ended
        report(rv != SCARD_S_SUCCESS and took < 1.0,
               "replug: a command to the gone device fails within 1 s (%s after %.2f s)" % (message(rv), took))
        SCardDisconnect(card, SCARD_LEAVE_CARD)
    empty, _ = wait_for(context, reader, SCARD_STATE_EMPTY, 5, poll_ms=200)
    report(empty, "replug: the reader shows no card (%.2f s after the device went)" % (time.time() - ended))
    brought_back(context, reader, atr, command, pidfile,
                 "replug: a new emulator at the same link brings the card back")


def late(context, args):
    (working, late_reader, atr, pidfile), command = split_command(args)
    rv, readers = SCardListReaders(context, [])
    report(rv == SCARD_S_SUCCESS and working in readers and late_reader in readers,
           "late: pcscd keeps both readers", repr(readers))
    ok, detail = challenge(context, working)
    report(ok, "late: the other reader works", detail)
    empty, _ = wait_for(context, late_reader, SCARD_STATE_EMPTY, 5, poll_ms=200)
    report(empty, "late: the reader whose device was gone shows no card")
    brought_back(context, late_reader, atr, command, pidfile,
                 "late: its emulator started at the path brings it into service")


def timed_challenges(card, protocol, count, seconds=0):
    """Times count GET CHALLENGEs, or as many as come in seconds; returns the
    times in ms (None on a failure)."""
    times = []
    until = time.time() + seconds
    while len(times) < count or time.time() < until:
        started = time.time()
        rv, response = SCardTransmit(card, protocol, GET_CHALLENGE_8)
        times.append((time.time() - started) * 1000)
        if rv != SCARD_S_SUCCESS or list(response[-2:]) != [0x90, 0x00]:
            return None, message(rv)
    return times, ""


def timed_connect(context, reader):
    """A connection made and let go again: its time in ms, None on a failure."""
    started = time.time()
    rv, card, _ = SCardConnect(context, reader, SCARD_SHARE_SHARED, ANY)
    if rv != SCARD_S_SUCCESS:
        return None
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    return (time.time() - started) * 1000


def median(values):
    return sorted(values)[len(values) // 2]


def keeps_time(normal, during):
    usual = median(normal)
    return median(during) <= 2 * usual and max(during) <= max(2 * usual, usual + 100)


def stopped(context, args):
    reader, stopped_reader, pid = args[0], args[1], int(args[2])
    rv, card, protocol = SCardConnect(context, reader, SCARD_SHARE_SHARED, ANY)
    report(rv == SCARD_S_SUCCESS, "stopped: connect to the other reader", message(rv))
    if rv != SCARD_S_SUCCESS:
        return
    normal, detail = timed_challenges(card, protocol, 30)
    connects = [timed_connect(context, reader) for _ in range(5)]
    report(normal is not None and None not in connects, "stopped: GET CHALLENGE on the other reader, normally",
           detail)
    if normal is None or None in connects:
        return
    # Work on the reader that is to stop, in a process of its own (a pyscard
    # call holds the interpreter while it waits).
    load = subprocess.Popen([sys.executable, __file__, "load", stopped_reader],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        os.kill(pid, signal.SIGSTOP)
        stopped_at = time.time()
        time.sleep(0.3)
        # Long enough for the stopped reader's command to run into its
        # time-outs and for pcscd's presence polls of it to queue up.
        during, detail = timed_challenges(card, protocol, 0, seconds=4)
        connects_during = [timed_connect(context, reader) for _ in range(5)]
        still = time.time() - stopped_at
    finally:
        os.kill(pid, signal.SIGCONT)
        load.kill()
        load.wait()
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    report(during is not None and None not in connects_during,
           "stopped: the other reader answers while this one is stopped", detail)
    if during is not None and None not in connects_during:
        report(keeps_time(normal, during),
               "stopped: the other reader keeps its time: GET CHALLENGE %.1f ms normally, %.1f ms (at most %.1f, "
               "%d of them) with this one stopped" % (median(normal), median(during), max(during), len(during)))
        # A connection takes a fraction of a millisecond: only the bound of
        # 100 ms over the normal time says anything here.
        report(max(connects_during) <= median(connects) + 100,
               "stopped: and so does a new connection to it: %.1f ms normally, at most %.1f ms meanwhile"
               % (median(connects), max(connects_during)))
        report(still < 6, "stopped: nothing else waited: the stopped phase took %.1f s for 4.3 s of calls" % still)
    resumed = time.time()
    deadline = resumed + 30
    ok, detail = False, ""
    while not ok and time.time() < deadline:
        ok, detail = challenge(context, stopped_reader)
        if not ok:
            time.sleep(0.5)
    report(ok, "stopped: the stopped reader answers again after SIGCONT (%.1f s after)" % (time.time() - resumed),
           detail)


def load(context, args):
    while True:
        challenge(context, args[0])


IN_CLOSE_NOWRITE = 0x10


def watch(config, path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(0)
    if fd < 0 or libc.inotify_add_watch(fd, config.encode(), IN_CLOSE_NOWRITE) < 0:
        print("FAIL: inotify on %s: %s" % (config, os.strerror(ctypes.get_errno())))
        return 1
    print("watching")
    sys.stdout.flush()
    os.read(fd, 4096)
    os.unlink(path)
    print("removed")
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "watch":
        return watch(*args)
    rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
    report(rv == SCARD_S_SUCCESS, mode + ": establish context", message(rv))
    if rv != SCARD_S_SUCCESS:
        return 1
    {"replug": replug, "late": late, "stopped": stopped, "load": load}[mode](context, args)
    SCardReleaseContext(context)
    return min(checks.failures, 100)


if __name__ == "__main__":
    sys.exit(main())
