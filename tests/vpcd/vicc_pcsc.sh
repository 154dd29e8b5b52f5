#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# PC/SC against vsmartcard's vicc: a private pcscd with this project's driver
# on two emulated readers, each with a vicc in its slot (rw-emulator --vpcd,
# the second presented as a T=0 card), and a pyscard client that sees vicc's
# ATR, writes a file and reads its data back.
#
# usage: tests/vpcd/vicc_pcsc.sh [BUILD_DIR]      (default: build)
#
# As tests/pcsc/pcsc_e2e.sh, it runs itself again in a private mount
# namespace with a tmpfs on /run/pcscd, so that the machine's own pcscd is
# not touched. Exit status 77 (a skip), with the reason, where vicc, pcscd
# or pyscard are not installed or no such namespace can be made.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-build}" && pwd) || { echo "FAIL: build directory not found"; exit 1; }

# ---- Outside: what is needed, and the namespace ----------------------------------
if [ -z "${RW_VICC_PCSC_INSIDE:-}" ]; then
    if ! why=$(/usr/bin/python3 "$here/run_vicc.py" --check 2>&1); then
        echo "SKIP: $why"
        exit 77
    fi
    for tool in pcscd unshare timeout; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
    done
    if ! /usr/bin/python3 -c "import smartcard.scard" 2>/dev/null; then
        echo "SKIP: /usr/bin/python3 does not find pyscard (package python3-pyscard)"
        exit 77
    fi
    # pcscd is not built with the sanitizers, and cannot load a driver that is.
    if ldd "$build/src/pcsc/libifd-rwdriver.so" 2>/dev/null | grep -Eq 'lib(asan|tsan|ubsan)'; then
        echo "SKIP: the driver is built with a sanitizer, which pcscd cannot load"
        exit 77
    fi
    probe=/run/pcscd
    [ -d "$probe" ] || probe=/run
    if ! why=$(unshare --mount --propagation private mount -t tmpfs rw-vicc-probe "$probe" 2>&1); then
        echo "SKIP: no private mount namespace with a tmpfs on $probe here (needs root or CAP_SYS_ADMIN): $why"
        exit 77
    fi
    exec unshare --mount --propagation private env RW_VICC_PCSC_INSIDE=1 bash "${BASH_SOURCE[0]}" "$build"
fi

# ---- Inside the namespace ----------------------------------------------------------
driver=$build/src/pcsc/libifd-rwdriver.so
emulator=$build/tools/emulator/rw-emulator
for f in "$driver" "$emulator"; do
    [ -e "$f" ] || { echo "FAIL: $f not built"; exit 1; }
done

work=$(mktemp -d)
pids=()
failed=1
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    if [ "$failed" -ne 0 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

if [ -d /run/pcscd ]; then
    mount -t tmpfs rw-vicc-pcsc /run/pcscd || { echo "FAIL: mount tmpfs on /run/pcscd"; exit 1; }
else
    mount -t tmpfs rw-vicc-pcsc /run || { echo "FAIL: mount tmpfs on /run"; exit 1; }
    mkdir -p /run/pcscd
fi
unset PCSCLITE_CSOCK_NAME

# Two readers, a vicc in each: T=1 as vicc is, and presented as T=0.
for mode in t1 t0; do
    extra=()
    [ "$mode" = t0 ] && extra=(--vpcd-t0)
    out=$("$emulator" --background --link "$work/tty-$mode" --vpcd 0 "${extra[@]}" --log "$work/emu-$mode.log" 2>>"$work/emu-$mode.log") ||
        { echo "FAIL: rw-emulator: $(cat "$work/emu-$mode.log")"; exit 1; }
    pids+=("$(sed -n 1p <<<"$out")")
    port=$(sed -n 's/^vpcd port //p' <<<"$out")
    /usr/bin/python3 "$here/run_vicc.py" -t iso7816 -P "$port" >"$work/vicc-$mode.log" 2>&1 &
    pids+=("$!")
done
for _ in $(seq 50); do
    grep -q "in the slot" "$work/emu-t1.log" && grep -q "in the slot" "$work/emu-t0.log" && break
    sleep 0.1
done

cat >"$work/reader.conf" <<CONF
FRIENDLYNAME "vicc T=1"
DEVICENAME $work/tty-t1
LIBPATH $driver

FRIENDLYNAME "vicc T=0"
DEVICENAME $work/tty-t0
LIBPATH $driver
CONF
pcscd --foreground --config "$work/reader.conf" --apdu --debug >"$work/pcscd.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
    [ -S /run/pcscd/pcscd.comm ] && grep -q "daemon ready" "$work/pcscd.log" 2>/dev/null && break
    sleep 0.1
done

timeout 120 /usr/bin/python3 - <<'PY'
import sys
import time

from smartcard.scard import (SCARD_LEAVE_CARD, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS,
                             SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE,
                             SCardConnect, SCardDisconnect, SCardEstablishContext, SCardGetStatusChange,
                             SCardListReaders, SCardStatus, SCardTransmit)

failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok else " (%s)" % detail))
    failures += 0 if ok else 1


def hexs(b):
    return " ".join("%02X" % x for x in b)


ATRS = {"vicc T=1": "3B 95 13 81 01 80 73 FF 01 00 0B", "vicc T=0": "3B 15 13 80 73 FF 01 00"}
DATA = list(b"written through PC/SC, read back: vicc behind rw-emulator")

rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
check("a PC/SC context", rv == SCARD_S_SUCCESS, rv)
readers = []
for _ in range(50):
    rv, readers = SCardListReaders(context, [])
    if len(readers) == 2:
        break
    time.sleep(0.2)
check("pcscd lists both readers", len(readers) == 2, readers)
for reader in readers:
    name = next((n for n in ATRS if reader.startswith(n)), None)
    # Wait for the card to be seen in the slot.
    states = [(reader, SCARD_STATE_UNAWARE)]
    for _ in range(20):
        rv, states = SCardGetStatusChange(context, 1000, states)
        if states[0][1] & SCARD_STATE_PRESENT:
            break
    check("%s: the card is present" % reader, bool(states[0][1] & SCARD_STATE_PRESENT), states)
    rv, card, protocol = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    check("%s: connected" % reader, rv == SCARD_S_SUCCESS, rv)
    if rv != SCARD_S_SUCCESS:
        continue
    rv, _, _, _, atr = SCardStatus(card)
    check("%s: vicc's ATR %s" % (reader, ATRS[name]), hexs(atr) == ATRS[name], hexs(atr))
    expected_protocol = SCARD_PROTOCOL_T1 if name == "vicc T=1" else SCARD_PROTOCOL_T0
    check("%s: the protocol of the ATR" % reader, protocol == expected_protocol, protocol)

    def send(apdu):
        rv, response = SCardTransmit(card, protocol, apdu)
        return response if rv == SCARD_S_SUCCESS else ("error %x" % rv)

    create = [0x00, 0xE0, 0x00, 0x00, 0x0D, 0x62, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02, 0x20, 0x02, 0x80, 0x02, 0x00, 0x80]
    check("%s: CREATE FILE 2002" % reader, send(create) == [0x90, 0x00])
    response = send([0x00, 0xA4, 0x00, 0x00, 0x02, 0x20, 0x02, 0x00])
    check("%s: SELECT 2002 answers its FCI" % reader, response[-2:] == [0x90, 0x00] and response[0] == 0x6F,
          response)
    check("%s: UPDATE BINARY" % reader, send([0x00, 0xD6, 0x00, 0x00, len(DATA)] + DATA) == [0x90, 0x00])
    response = send([0x00, 0xB0, 0x00, 0x00, len(DATA)])
    check("%s: READ BINARY gives the data back" % reader, response == DATA + [0x90, 0x00], response)
    check("%s: SELECT of a missing file gives 6A 82" % reader,
          send([0x00, 0xA4, 0x00, 0x00, 0x02, 0x0B, 0xAD]) == [0x6A, 0x82])
    SCardDisconnect(card, SCARD_LEAVE_CARD)
sys.exit(min(failures, 100))
PY
status=$?
if [ "$status" -eq 0 ]; then
    failed=0
    echo "all passed"
fi
exit "$status"
