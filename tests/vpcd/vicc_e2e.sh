#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The whole serial stack against a card OS this project did not write:
# vsmartcard's vicc (run by run_vicc.py) in the slot of rw-emulator --vpcd,
# once as the T=1 card it is and once presented as a T=0 card (--vpcd-t0),
# driven by rwtool. Exit status 77 (a skip) where vicc is not installed.
#
# usage: tests/vpcd/vicc_e2e.sh [BUILD_DIR]      (default: build)
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-build}" && pwd) || { echo "FAIL: build directory not found"; exit 1; }
emulator=$build/tools/emulator/rw-emulator
rwtool=$build/tools/rwtool/rwtool

if ! why=$(/usr/bin/python3 "$here/run_vicc.py" --check 2>&1); then
    echo "SKIP: $why"
    exit 77
fi

passes=0
failures=0
pass() { echo "ok: $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect DESCRIPTION TEXT PATTERN: an extended regular expression found in TEXT.
expect() {
    if grep -Eq -- "$3" <<<"$2"; then pass "$1"; else fail "$1 (no match for /$3/)"; fi
}

work=$(mktemp -d)
emu_pid=
vicc_pid=
cleanup() {
    [ -n "$vicc_pid" ] && kill "$vicc_pid" 2>/dev/null
    [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null
    if [ "$failures" -gt 0 ] || [ -n "${RW_VICC_KEEP:-}" ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The file written and read back: 200 bytes, 00 01 .. C7.
data=$(/usr/bin/python3 -c 'print(" ".join("%02X" % i for i in range(200)))')
atr="3B 95 13 81 01 80 73 FF 01 00 0B"
atr_t0="3B 15 13 80 73 FF 01 00"

for mode in t1 t0; do
    echo "--- vicc as a T=${mode#t} card"
    extra=()
    [ "$mode" = t0 ] && extra=(--vpcd-t0)
    out=$("$emulator" --background --link "$work/tty-$mode" --vpcd 0 "${extra[@]}" --log "$work/emu-$mode.log" 2>>"$work/emu-$mode.log")
    emu_pid=$(sed -n 1p <<<"$out")
    port=$(sed -n 's/^vpcd port //p' <<<"$out")
    if [ -z "$port" ]; then
        fail "rw-emulator printed no port: $out"
        exit 1
    fi
    export RW_COM1=$work/tty-$mode RW_COM2=/dev/null RW_COM3=/dev/null RW_COM4=/dev/null
    expect "the slot is empty before vicc connects" "$("$rwtool" sense 2>&1)" "no card in the slot"

    /usr/bin/python3 "$here/run_vicc.py" -t iso7816 -P "$port" >"$work/vicc-$mode.log" 2>&1 &
    vicc_pid=$!
    for _ in $(seq 50); do
        grep -q "in the slot" "$work/emu-$mode.log" && break
        sleep 0.1
    done
    expect "sense shows vicc's card" "$("$rwtool" sense 2>&1)" "a T=${mode#t} card is in the slot"

    out=$("$rwtool" activate 2>&1)
    if [ "$mode" = t1 ]; then
        expect "activate shows vicc's ATR" "$out" "^activate +ATR $atr\$"
        expect "the ATR decoded: T=1, IFSC 32 (no TA3)" "$out" "protocol T=1, .*IFSC 32"
    else
        expect "activate shows vicc's TA1 and historical bytes in a T=0 ATR" "$out" "^activate +ATR $atr_t0\$"
        expect "the ATR decoded: T=0" "$out" "protocol T=0"
    fi
    expect "the ATR decoded: TA1 13" "$out" "TA1 +13 +FI 1, DI 3"
    expect "the ATR decoded: vicc's historical bytes" "$out" "historical bytes 80 73 FF 01 00"

    # MF; a transparent EF 1001 of 256 bytes; 200 bytes written, read back;
    # the end of the file read with too long an Le; a missing file.
    cat >"$work/session.txt" <<SCRIPT
00 A4 00 00 02 3F 00
00 E0 00 00 0D 62 0B 82 01 01 83 02 10 01 80 02 01 00
00 A4 00 00 02 10 01 00
00 D6 00 00 C8 $data
00 B0 00 00 C8
00 B0 00 F0 20
00 A4 00 00 02 0B AD
SCRIPT
    out=$("$rwtool" --trace script "$work/session.txt" 2>&1)
    echo "$out" >"$work/session-$mode.out"
    # Each command and its answer, without the trace between them.
    apdus=$(grep -E '^[<>] ' <<<"$out")
    expect "CREATE FILE is done" "$(grep -A1 '^> 00 E0' <<<"$apdus")" "^< 90 00 "
    expect "SELECT of the new file answers its FCP" "$(grep -A1 '^> 00 A4 00 00 02 10 01 00' <<<"$apdus")" \
        "^< 6F 15 83 02 10 01 .* 90 00 "
    expect "UPDATE BINARY of 200 bytes is done" "$(grep -A1 '^> 00 D6' <<<"$apdus")" "^< 90 00 "
    expect "READ BINARY gives the 200 bytes back" "$(grep -A1 '^> 00 B0 00 00 C8' <<<"$apdus")" "^< $data 90 00 "
    # T=1 passes the card's warning on; on T=0 the host asks again with Le 16.
    [ "$mode" = t1 ] && end="62 82" || end="90 00"
    expect "the end of the file: 16 zero bytes, then $end" "$(grep -A1 '^> 00 B0 00 F0 20' <<<"$apdus")" \
        "^< (00 ){16}$end "
    expect "SELECT of a missing file gives 6A 82" "$(grep -A1 '^> 00 A4 00 00 02 0B AD' <<<"$apdus")" "^< 6A 82 "
    if [ "$mode" = t1 ]; then
        # 205 bytes at IFSC 32: six chained blocks of 32 and a last one of 13.
        update=$(sed -n '/^> 00 D6/,/^< /p' <<<"$out")
        expect "the 200-byte UPDATE BINARY goes in six chained blocks of 32 (the card's IFSC)" \
            "$(grep -c 'NAD 00 (card), PCB [26]0 (I-block.*more blocks of the message follow), LEN 32,' <<<"$update")" "^6\$"
        expect "and a last block of the 13 bytes left" "$update" "NAD 00 \(card\), PCB [04]0 .*last block.*LEN 13,"
        expect "vicc got the whole APDU" "$update" "APDU 00 D6 00 00 C8 .*\(205 bytes\)"
    else
        expect "T=0: the card's 61 xx comes back for the SELECT" "$out" "card: 61 17 "
        expect "T=0: GET RESPONSE fetches it" "$out" "TPDU 00 C0 00 00 17: GET RESPONSE"
        expect "T=0: too long an Le is met with 6C 10" "$out" "card: 6C 10 "
        expect "T=0: READ BINARY is sent again with Le 16" "$out" "TPDU 00 B0 00 F0 10"
    fi

    kill "$vicc_pid"
    wait "$vicc_pid" 2>/dev/null
    vicc_pid=
    for _ in $(seq 50); do
        grep -q "out of the slot" "$work/emu-$mode.log" && break
        sleep 0.1
    done
    expect "after vicc is ended, the slot is empty" "$("$rwtool" sense 2>&1)" "no card in the slot"
    kill "$emu_pid"
    emu_pid=
done

echo "--- rwtool watch while vicc comes and goes"
out=$("$emulator" --background --link "$work/tty-watch" --vpcd 0 --log "$work/emu-watch.log" 2>>"$work/emu-watch.log")
emu_pid=$(sed -n 1p <<<"$out")
port=$(sed -n 's/^vpcd port //p' <<<"$out")
export RW_COM1=$work/tty-watch
"$rwtool" watch >"$work/watch.out" 2>&1 &
watch_pid=$!
sleep 1
/usr/bin/python3 "$here/run_vicc.py" -t iso7816 -P "$port" >"$work/vicc-watch.log" 2>&1 &
vicc_pid=$!
sleep 2
kill "$vicc_pid"
wait "$vicc_pid" 2>/dev/null
vicc_pid=
sleep 2
kill -INT "$watch_pid"
wait "$watch_pid" 2>/dev/null
out=$(tr '\n' '|' <"$work/watch.out")
expect "watch: the slot empty, then vicc's card in, then out" "$out" \
    "the slot is empty .*\\|[0-9:.]+ +card in, T=1 .*\\|[0-9:.]+ +card out "
kill "$emu_pid"
emu_pid=

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
