#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of the PC/SC reader driver with PC/SC clients this project
# did not write: two emulated readers (a T=1 and a T=0 card) on pseudo-
# terminals, a private pcscd with its own configuration, then pcsc_scan,
# opensc-tool, scriptor and a pyscard script; card removal and insertion; a
# card that pcscd has powered down after idling, which stays in the slot; a
# reader that stops answering and comes back; one stopped in the middle of its
# work while the other keeps its time; an emulator that ends and a new
# one at the same link; the driver's lines under --debug. Then a second pcscd,
# without --debug, with a reader whose device is gone when pcscd opens it and
# a reader watched through rwsniff, and a full OpenSC session that leaves no
# line of the driver's in its log. Then a pcscd started while the device of
# a reader named "rwdriver:PATH" is absent: it starts, serves its other
# reader, and the reader comes with its card once the device appears.
#
# usage: tests/pcsc/pcsc_e2e.sh [BUILD_DIR]      (default: build)
#
# pcscd always listens on /run/pcscd/pcscd.comm, so the script runs itself
# again in a private mount namespace with a tmpfs there: the machine's own
# pcscd, if any, is not touched. It needs root (or the right to make mount
# namespaces). Where namespaces cannot be made at all, it says so and exits 0;
# every other problem is a failure. Set RW_PCSC_E2E_KEEP=1 to keep the logs.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build}
if [ ! -d "$build" ]; then
    echo "FAIL: build directory '$build' not found"
    exit 1
fi
build=$(cd "$build" && pwd)

# ---- Outside: make the namespace, or say why it cannot be made ----------------
if [ -z "${RW_PCSC_E2E_INSIDE:-}" ]; then
    if ! command -v unshare >/dev/null; then
        echo "FAIL: unshare (util-linux) not found"
        exit 1
    fi
    # The same mount the test makes, in a throwaway namespace.
    probe=/run/pcscd
    [ -d "$probe" ] || probe=/run
    if ! why=$(unshare --mount --propagation private mount -t tmpfs rw-pcsc-probe "$probe" 2>&1); then
        echo "SKIP: this machine cannot make a private mount namespace with a tmpfs on $probe:"
        echo "SKIP:   $why"
        echo "SKIP: the PC/SC end-to-end test needs root or CAP_SYS_ADMIN; nothing was run."
        exit 0
    fi
    exec unshare --mount --propagation private env RW_PCSC_E2E_INSIDE=1 bash "${BASH_SOURCE[0]}" "$build"
fi

# ---- Inside the namespace ------------------------------------------------------
passes=0
failures=0
pass() { echo "ok: $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect DESCRIPTION TEXT PATTERN: an extended regular expression found in TEXT.
expect() {
    if grep -Eq -- "$3" <<<"$2"; then pass "$1"; else fail "$1 (no match for /$3/)"; fi
}

driver=$build/src/pcsc/libifd-rwdriver.so
emulator=$build/tools/emulator/rw-emulator
sniffer=$build/tools/sniff/rwsniff
missing=""
for tool in pcscd pcsc_scan opensc-tool scriptor /usr/bin/python3 timeout; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
[ -f "$driver" ] || missing="$missing $driver"
[ -x "$emulator" ] || missing="$missing $emulator"
[ -x "$sniffer" ] || missing="$missing $sniffer"
if [ -n "$missing" ]; then
    echo "FAIL: missing:$missing"
    echo "      (packages: pcscd pcsc-tools opensc python3-pyscard; build the targets ifd-rwdriver, rw-emulator and rwsniff)"
    exit 1
fi
if ! /usr/bin/python3 -c "import smartcard.scard" 2>/dev/null; then
    echo "FAIL: /usr/bin/python3 does not find pyscard (package python3-pyscard)"
    exit 1
fi

work=$(mktemp -d /tmp/rw-pcsc-e2e.XXXXXX)
pids=()
cleanup() {
    local pid
    # Emulators the pyscard scripts started.
    if [ -f "$work/field.pids" ]; then
        while read -r pid; do pids+=("$pid"); done <"$work/field.pids"
    fi
    for pid in "${pids[@]}"; do
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    if [ -n "${RW_PCSC_E2E_KEEP:-}" ] || [ "$failures" -gt 0 ]; then
        echo "logs kept in $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# A private /run/pcscd: tmpfs on it, or on /run when it does not exist here.
if [ -d /run/pcscd ]; then
    mount -t tmpfs rw-pcsc /run/pcscd || { fail "mount tmpfs on /run/pcscd"; exit 1; }
else
    mount -t tmpfs rw-pcsc /run || { fail "mount tmpfs on /run"; exit 1; }
    mkdir -p /run/pcscd
fi
unset PCSCLITE_CSOCK_NAME
export XDG_CACHE_HOME=$work/cache

# The emulated readers, at the line's pace (9600 bit/s) so that commands take
# the time they take on a reader. The T=1 card takes at most 8 bytes per
# block, so that every command of more than 8 bytes goes out as a chain.
"$emulator" --link "$work/tty-t1" --card t1 --ifsc 8 --pace --trace >"$work/emu-t1.out" 2>"$work/emu-t1.log" &
emu_t1=$!
pids+=("$emu_t1")
"$emulator" --link "$work/tty-t0" --card t0 --pace --trace >"$work/emu-t0.out" 2>"$work/emu-t0.log" &
emu_t0=$!
pids+=("$emu_t0")
for _ in $(seq 50); do
    [ -e "$work/tty-t1" ] && [ -e "$work/tty-t0" ] && break
    sleep 0.1
done

# The ATRs the emulated cards send: T=1 with TA1 13, IFSC 8, BWI 4 / CWI 5,
# "EMU-T1-01" and its check byte; T=0 with two historical bytes.
atr_t1=$(/usr/bin/python3 -c '
b = [0x3B, 0xF9, 0x13, 0x00, 0x00, 0x81, 0x31, 0x08, 0x45] + list(b"EMU-T1-01")
t = 0
for x in b[1:]: t ^= x
print(" ".join("%02X" % x for x in b + [t]))')
atr_t0="3B 02 14 50"
reader_t1="rwdriver T=1 reader 00 00"
reader_t0="rwdriver T=0 reader 01 00"

cat >"$work/reader.conf" <<EOF
FRIENDLYNAME "rwdriver T=1 reader"
DEVICENAME $work/tty-t1
LIBPATH $driver

FRIENDLYNAME "rwdriver T=0 reader"
DEVICENAME $work/tty-t0
LIBPATH $driver
EOF

pcscd --foreground --config "$work/reader.conf" --debug --apdu >"$work/pcscd.log" 2>&1 &
pcscd_pid=$!
pids+=("$pcscd_pid")
for _ in $(seq 100); do
    grep -q "daemon ready" "$work/pcscd.log" 2>/dev/null && [ -S /run/pcscd/pcscd.comm ] && break
    sleep 0.1
done
if grep -q "daemon ready" "$work/pcscd.log" && [ -S /run/pcscd/pcscd.comm ]; then
    pass "private pcscd $(pcscd --version | head -1 | grep -Eo '[0-9]+\.[0-9]+\.[0-9]+') ready on /run/pcscd/pcscd.comm"
else
    fail "pcscd did not get ready (see $work/pcscd.log)"
    exit 1
fi
expect "pcscd loaded the driver once for both readers" "$(cat "$work/pcscd.log")" "Reusing already loaded driver"

echo "--- pcsc_scan"
out=$(timeout 30 pcsc_scan -n -t 3 2>&1)
expect "pcsc_scan lists the T=1 reader" "$out" "^0: $reader_t1\$"
expect "pcsc_scan lists the T=0 reader" "$out" "^1: $reader_t0\$"
expect "pcsc_scan shows the T=1 card's ATR" "$out" "ATR: $atr_t1"
expect "pcsc_scan shows the T=0 card's ATR" "$out" "ATR: $atr_t0\$"

echo "--- pcsc_scan while the T=0 card is taken out and put back"
timeout 30 pcsc_scan -n -t 8 >"$work/scan-events.out" 2>&1 &
scan=$!
sleep 2.5
kill -USR1 "$emu_t0"
sleep 2.5
kill -USR2 "$emu_t0"
wait "$scan"
events=$(tr '\r' '\n' <"$work/scan-events.out" | grep -E "Reader 1|Card state|ATR" | tr '\n' ' ')
expect "pcsc_scan sees the card removed" "$events" "Reader 1: $reader_t0 .*Card state: Card removed"
expect "pcsc_scan then sees it inserted with its ATR" "$events" \
    "Card state: Card removed.*Reader 1: $reader_t0 .*Card state: Card inserted.*ATR: $atr_t0"

echo "--- opensc-tool"
out=$(timeout 30 opensc-tool --list-readers 2>&1)
expect "opensc-tool lists the T=1 reader with a card" "$out" "^0 +Yes +$reader_t1\$"
expect "opensc-tool lists the T=0 reader with a card" "$out" "^1 +Yes +$reader_t0\$"
for n in 0 1; do
    if [ "$n" = 0 ]; then atr=$atr_t1; name=T=1; else atr=$atr_t0; name=T=0; fi
    out=$(timeout 30 opensc-tool -r $n -a 2>&1 | tr 'a-f:' 'A-F ')
    expect "opensc-tool -a: the $name card's ATR" "$out" "^$atr\$"
    out=$(timeout 60 opensc-tool -r $n -c default -s "00:A4:04:00:07:A0:00:00:00:01:02:03:00" -s "00:B0:81:00:10" 2>&1)
    expect "opensc-tool -s, $name: both APDUs answered with 90 00" \
        "$(grep -c 'Received (SW1=0x90, SW2=0x00)' <<<"$out")" "^2\$"
    expect "opensc-tool -s, $name: the FCI names the AID" "$out" "84 07 A0 00 00 00 01 "
    expect "opensc-tool -s, $name: READ BINARY returns the file's first row" "$out" "0000:EF0101 row"
done
# OpenSC drops the Le of a case 4 command for T=0 and fetches the response
# itself: the card's 61 xx reached it, and its own GET RESPONSE went out.
apdus=$(grep -E "APDU: |SW: " "$work/pcscd.log" | sed 's/^[0-9]* //' | tr '\n' '|')
expect "opensc-tool, T=0: the command went without Le, the card's 61 15 came back" "$apdus" \
    "APDU: 00 A4 04 00 07 A0 00 00 00 01 02 03 \|SW: 61 15 \|"
expect "opensc-tool, T=0: OpenSC's own GET RESPONSE got the FCI and 90 00" "$apdus" \
    "APDU: 00 C0 00 00 15 \|SW: 6F 13 .* 90 00 \|"

echo "--- scriptor"
for reader in "$reader_t1" "$reader_t0"; do
    out=$(timeout 60 scriptor -r "$reader" "$here/pcsc_e2e.scriptor" 2>&1)
    joined=$(tr '\n' ' ' <<<"$out" | tr -s ' ')
    expect "scriptor, $reader: reset shows the ATR" "$out" "^< OK: ($atr_t1|$atr_t0) *\$"
    expect "scriptor, $reader: three APDUs end in 90 00" \
        "$(grep -o '90 00 : Normal processing' <<<"$joined" | wc -l)" "^3\$"
    expect "scriptor, $reader: the 256 bytes end with row 00F0" "$joined" \
        "30 30 46 30 3A 45 46 30 31 30 31 20 72 6F 77 0A 90 00 : Normal processing"
    expect "scriptor, $reader: the record is 'record 1: alpha'" "$joined" \
        "72 65 63 6F 72 64 20 31 3A 20 61 6C 70 68 61 90 00 : Normal processing"
    expect "scriptor, $reader: the unknown instruction gets 6D 00" "$joined" "< 6D 00 :"
done

echo "--- pyscard (/usr/bin/python3)"
/usr/bin/python3 "$here/pcsc_e2e.py" "$reader_t1" "$reader_t0" "${atr_t1// /}" "${atr_t0// /}" \
    "$emu_t1" "$emu_t0" "$pcscd_pid" >"$work/pyscard.out" 2>&1
py_status=$?
cat "$work/pyscard.out"
passes=$((passes + $(grep -c '^ok: ' "$work/pyscard.out")))
failures=$((failures + $(grep -c '^FAIL: ' "$work/pyscard.out")))
if [ "$py_status" -ne 0 ] && ! grep -q '^FAIL: ' "$work/pyscard.out"; then
    fail "the pyscard script ended with status $py_status"
fi

echo "--- on the wire"
expect "T=1: commands went out as chains of blocks (host->card I(x,1))" "$(cat "$work/emu-t1.log")" \
    "host->card I\([01],1\)"
expect "T=1: 256-byte replies came back as chains (card->host I(x,1))" "$(cat "$work/emu-t1.log")" \
    "card->host I\([01],1\)"
# Clients that send case 4 with Le leave GET RESPONSE to the driver: the T=0
# card saw more of them than the clients sent.
on_wire=$(grep -c "host->reader I([01],0) D0 23 00 C0 " "$work/emu-t0.log")
from_clients=$(grep -c "APDU: 00 C0 " "$work/pcscd.log")
if [ "$on_wire" -gt "$from_clients" ]; then
    pass "T=0: the driver sent GET RESPONSE itself ($on_wire on the wire, $from_clients from clients)"
else
    fail "T=0: no GET RESPONSE of the driver's own ($on_wire on the wire, $from_clients from clients)"
fi

# field MODE ARGS...: the pyscard script of readers in the field.
field() {
    /usr/bin/python3 "$here/pcsc_field.py" "$@" >"$work/field-$1.out" 2>&1
    local status=$?
    cat "$work/field-$1.out"
    passes=$((passes + $(grep -c '^ok: ' "$work/field-$1.out")))
    failures=$((failures + $(grep -c '^FAIL: ' "$work/field-$1.out")))
    if [ "$status" -ne 0 ] && ! grep -q '^FAIL: ' "$work/field-$1.out"; then
        fail "pcsc_field.py $1 ended with status $status"
    fi
}

# stop_pcscd PID: SIGTERM, and a clean exit within 10 s.
stop_pcscd() {
    if ! kill -0 "$1" 2>/dev/null; then
        fail "pcscd is gone"
        return
    fi
    pass "pcscd still running after all clients"
    kill -TERM "$1"
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$1" 2>/dev/null; then
        fail "pcscd did not stop on SIGTERM"
        return
    fi
    wait "$1"
    local status=$?
    if [ "$status" -eq 0 ]; then pass "pcscd stopped cleanly"; else fail "pcscd exit status $status"; fi
}

echo "--- the T=1 reader's emulator stopped in the middle of its work, the T=0 reader in use"
field stopped "$reader_t0" "$reader_t1" "$emu_t1"

echo "--- the T=0 reader's emulator ends, a new one comes at the same link"
field replug "$reader_t0" "${atr_t0// /}" "$emu_t0" "$work/field.pids" -- \
    "$emulator" --link "$work/tty-t0" --card t0

echo "--- the driver's lines under pcscd --debug"
log=$(grep "rwdriver: " "$work/pcscd.log")
expect "--debug: the driver says it opened each reader" "$log" "rwdriver: $work/tty-t1: opened on port 1"
expect "--debug: the driver logs a power-up with its outcome" "$log" \
    "rwdriver: $work/tty-t1: card powered up, protocol T=1, ATR of 19 bytes"
# The command or a presence poll of pcscd's, whichever meets the silence
# first: a poll that falls due while the connection powers the card up runs
# right after it.
expect "--debug: the driver logs a silent reader's time-out" "$log" \
    "rwdriver: $work/tty-t1: (IFDHTransmitToICC|IFDHICCPresence): no answer from the reader in time"
expect "--debug: the driver logs the error of a device gone" "$log" \
    "rwdriver: $work/tty-t0: out of service: the line failed"
expect "--debug: and, opening it again, why it cannot" "$log" \
    "rwdriver: $work/tty-t0: out of service: no such device"
if grep -q "Card not transacted: 606" "$work/pcscd.log"; then
    pass "--debug: other control codes are still refused (pyscard's SCardControl)"
else
    fail "--debug: no refusal of pyscard's SCardControl in the log"
fi

echo "--- stopping pcscd"
stop_pcscd "$pcscd_pid"

echo "--- a second pcscd, without --debug: a reader whose device is gone when pcscd opens it"
rm -f /run/pcscd/pcscd.comm
"$emulator" --link "$work/emu-a" --card t1 >/dev/null 2>"$work/emu-a.log" &
pids+=("$!")
for _ in $(seq 50); do
    [ -e "$work/emu-a" ] && break
    sleep 0.1
done
# Reader A is watched: rwsniff stands between its emulator and pcscd, and
# comes first, since the device must exist when pcscd starts.
"$sniffer" --device "$work/emu-a" --link "$work/tty-a" --capture "$work/sniff-a.jsonl" \
    >"$work/sniff-a.out" 2>"$work/sniff-a.log" &
sniff_a=$!
pids+=("$sniff_a")
# The late reader's path exists while pcscd reads its configuration (pcscd
# refuses to start otherwise) and is removed as soon as it has read it.
: >"$work/tty-late"
cat >"$work/reader2.conf" <<EOF
FRIENDLYNAME "rwdriver reader A"
DEVICENAME $work/tty-a
LIBPATH $driver

FRIENDLYNAME "rwdriver late reader"
DEVICENAME $work/tty-late
LIBPATH $driver
EOF
for _ in $(seq 50); do
    [ -e "$work/tty-a" ] && break
    sleep 0.1
done
/usr/bin/python3 "$here/pcsc_field.py" watch "$work/reader2.conf" "$work/tty-late" >"$work/watch.out" 2>&1 &
watcher=$!
pids+=("$watcher")
for _ in $(seq 50); do
    grep -q watching "$work/watch.out" && break
    sleep 0.1
done
pcscd --foreground --config "$work/reader2.conf" >"$work/pcscd2.log" 2>&1 &
pcscd2_pid=$!
pids+=("$pcscd2_pid")
for _ in $(seq 100); do
    [ -S /run/pcscd/pcscd.comm ] && break
    sleep 0.1
done
wait "$watcher"
expect "the late reader's path was removed once pcscd had read its configuration" "$(cat "$work/watch.out")" \
    "^removed\$"
if [ -S /run/pcscd/pcscd.comm ] && kill -0 "$pcscd2_pid" 2>/dev/null; then
    pass "pcscd without --debug started with the late reader's path gone"
else
    fail "pcscd without --debug did not start (see $work/pcscd2.log)"
fi
expect "without --debug: the driver's one error line for the device gone at the start" \
    "$(grep "rwdriver: " "$work/pcscd2.log")" "rwdriver: $work/tty-late: out of service: no such device"
field late "rwdriver reader A 00 00" "rwdriver late reader 01 00" "${atr_t0// /}" "$work/field.pids" -- \
    "$emulator" --link "$work/tty-late" --card t0

echo "--- a full OpenSC session, pcscd without --debug"
before=$(wc -l <"$work/pcscd2.log")
session=$(
    timeout 30 opensc-tool --list-readers 2>&1
    for n in 0 1; do
        timeout 30 opensc-tool -r $n -a 2>&1
        timeout 60 opensc-tool -r $n -c default -s "00:A4:04:00:07:A0:00:00:00:01:02:03:00" \
            -s "00:B0:81:00:10" -s "00:84:00:00:08" 2>&1
    done
    timeout 60 pkcs11-tool --module opensc-pkcs11.so --list-slots 2>&1
)
echo "$session" >"$work/opensc-session.out"
expect "OpenSC session: both readers listed with a card" \
    "$(grep -cE '^[01] +Yes +rwdriver (reader A|late reader) 0[01] 00$' <<<"$session")" "^2\$"
expect "OpenSC session: six APDUs answered with 90 00" \
    "$(grep -c 'Received (SW1=0x90, SW2=0x00)' <<<"$session")" "^6\$"
expect "OpenSC session: the PKCS#11 module lists both readers' slots" "$session" \
    "Slot 1 .*rwdriver late reader"
sleep 0.5
during=$(tail -n +"$((before + 1))" "$work/pcscd2.log")
if grep -q "rwdriver: " <<<"$during"; then
    fail "without --debug: the driver logged during the OpenSC session: $(grep "rwdriver: " <<<"$during" | head -3)"
else
    pass "without --debug: no driver line during the OpenSC session"
fi
if grep -q "606" <<<"$during"; then
    fail "without --debug: '606' lines during the OpenSC session: $(grep 606 <<<"$during" | head -2)"
else
    pass "without --debug: no '606' line during the OpenSC session ($(grep -c . <<<"$during") lines of pcscd's in all)"
fi
stop_pcscd "$pcscd2_pid"

echo "--- a third pcscd: a reader whose path is no tty"
rm -f /run/pcscd/pcscd.comm
: >"$work/not-a-tty"
cat >"$work/reader3.conf" <<EOF
FRIENDLYNAME "rwdriver reader on a plain file"
DEVICENAME $work/not-a-tty
LIBPATH $driver
EOF
pcscd --foreground --config "$work/reader3.conf" >"$work/pcscd3.log" 2>&1 &
pcscd3_pid=$!
pids+=("$pcscd3_pid")
for _ in $(seq 100); do
    [ -S /run/pcscd/pcscd.comm ] && break
    sleep 0.1
done
for _ in $(seq 50); do
    grep -q "rwdriver: " "$work/pcscd3.log" && break
    sleep 0.1
done
expect "a path that is no tty: the log names that cause" \
    "$(grep "rwdriver: " "$work/pcscd3.log")" \
    "rwdriver: $work/not-a-tty: out of service: not a serial device \\(not a tty\\)"
if grep -q "cannot be put into service" "$work/pcscd3.log"; then
    fail "a path that is no tty was logged as a reader that answers wrongly"
else
    pass "a path that is no tty is not logged as a reader that answers wrongly"
fi
stop_pcscd "$pcscd3_pid"

echo "--- a fourth pcscd: a reader named rwdriver:PATH whose device is absent when pcscd starts"
rm -f /run/pcscd/pcscd.comm
"$emulator" --link "$work/emu-present" --card t0 >/dev/null 2>"$work/emu-present.log" &
pids+=("$!")
for _ in $(seq 50); do
    [ -e "$work/emu-present" ] && break
    sleep 0.1
done
rm -f "$work/tty-absent"
cat >"$work/reader4.conf" <<EOF
FRIENDLYNAME "rwdriver present reader"
DEVICENAME $work/emu-present
LIBPATH $driver

FRIENDLYNAME "rwdriver absent reader"
DEVICENAME rwdriver:$work/tty-absent
LIBPATH $driver

FRIENDLYNAME "rwdriver misnamed reader"
DEVICENAME rwdriver:relative/tty
LIBPATH $driver
EOF
pcscd --foreground --config "$work/reader4.conf" --debug >"$work/pcscd4.log" 2>&1 &
pcscd4_pid=$!
pids+=("$pcscd4_pid")
for _ in $(seq 100); do
    grep -q "daemon ready" "$work/pcscd4.log" 2>/dev/null && [ -S /run/pcscd/pcscd.comm ] && break
    sleep 0.1
done
if grep -q "daemon ready" "$work/pcscd4.log" && kill -0 "$pcscd4_pid" 2>/dev/null; then
    pass "pcscd started with the device of a rwdriver: name absent"
else
    fail "pcscd did not start with the device of a rwdriver: name absent (see $work/pcscd4.log)"
fi
out=$(timeout 30 opensc-tool --list-readers 2>&1)
expect "the other reader is served with its card" "$out" "^[0-9] +Yes +rwdriver present reader 00 00\$"
expect "the absent device's reader is listed, without a card" "$out" "^[0-9] +No +rwdriver absent reader 01 00\$"
expect "a rwdriver: name without an absolute path makes no reader, and the log says why" \
    "$(grep "rwdriver: " "$work/pcscd4.log")" \
    "rwdriver: rwdriver:relative/tty: no reader: after \"rwdriver:\" comes the absolute path of its device"
"$emulator" --link "$work/tty-absent" --card t1 >/dev/null 2>"$work/emu-absent.log" &
pids+=("$!")
for _ in $(seq 250); do
    [ -e "$work/tty-absent" ] && break
    sleep 0.02
done
appeared=$(date +%s%N)
came=""
for _ in $(seq 100); do
    if timeout 10 opensc-tool --list-readers 2>&1 | grep -Eq "^[0-9] +Yes +rwdriver absent reader 01 00\$"; then
        came=$(date +%s%N)
        break
    fi
    sleep 0.05
done
if [ -z "$came" ]; then
    fail "the reader never showed its card after its device appeared (see $work/pcscd4.log)"
elif [ $(((came - appeared) / 1000000)) -le 2500 ]; then
    pass "the reader has its card $(((came - appeared) / 1000000)) ms after its device appeared"
else
    fail "the reader has its card only $(((came - appeared) / 1000000)) ms after its device appeared"
fi
out=$(timeout 30 opensc-tool -r 1 -a 2>&1 | tr 'a-f:' 'A-F ')
expect "the card's ATR is the T=1 card's" "$out" "^3B F9 13 00 00 81 31 FE 45 "
stop_pcscd "$pcscd4_pid"

echo "--- rwsniff between pcscd and reader A"
trace=$(cat "$work/sniff-a.out")
expect "rwsniff: pcscd opened its link" "$trace" "-- a program opened $work/tty-a\$"
expect "rwsniff: OpenSC's SELECT went to the card through it" "$trace" \
    "\] host->card I\([01],0\) 00 A4 04 00 07 A0 00 00 00 01 02 03 00\$"
expect "rwsniff: the card's answer came back through it, decoded" "$trace" "SW 90 00"
expect "rwsniff: the capture holds every frame it showed" \
    "$(grep -c '"dir":' "$work/sniff-a.jsonl")" "^$(grep -c '^\[.*\] [a-z?]*->' "$work/sniff-a.out")\$"
kill -TERM "$sniff_a"
wait "$sniff_a"
status=$?
if [ "$status" -eq 0 ] && [ ! -e "$work/tty-a" ]; then
    pass "rwsniff stopped cleanly and took its link away"
else
    fail "rwsniff: exit status $status, link $(ls -l "$work/tty-a" 2>&1)"
fi

echo "=== PC/SC end-to-end: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
