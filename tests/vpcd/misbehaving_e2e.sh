#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# rw-emulator --vpcd on its pseudo-terminal with a card that misbehaves
# (tests/vpcd/fake_card.py), driven by rwtool: a mute card is a mute card to
# the host and stays in the slot; a bad length, a message cut short or
# closed in the middle, or garbage end the card (the slot is empty); a
# second card is refused; and after each the slot takes a sound card.
#
# usage: tests/vpcd/misbehaving_e2e.sh [BUILD_DIR]      (default: build)
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-build}" && pwd) || { echo "FAIL: build directory not found"; exit 1; }
emulator=$build/tools/emulator/rw-emulator
rwtool=$build/tools/rwtool/rwtool

passes=0
failures=0
pass() { echo "ok: $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {
    if grep -Eq -- "$3" <<<"$2"; then pass "$1"; else fail "$1 (no match for /$3/)"; fi
}

work=$(mktemp -d)
emu_pid=
cards=()
cleanup() {
    for pid in "${cards[@]}"; do kill "$pid" 2>/dev/null; done
    [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null
    if [ "$failures" -gt 0 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

out=$("$emulator" --background --link "$work/tty" --vpcd 0 --vpcd-timeout-ms 500 --log "$work/emu.log" 2>>"$work/emu.log")
emu_pid=$(sed -n 1p <<<"$out")
port=$(sed -n 's/^vpcd port //p' <<<"$out")
[ -n "$port" ] || { fail "no port printed: $out"; exit 1; }
export RW_COM1=$work/tty RW_COM2=/dev/null RW_COM3=/dev/null RW_COM4=/dev/null

# card MODE: a fake card in the slot; waits until the emulator has taken it.
card() {
    local before
    before=$(grep -c "in the slot" "$work/emu.log")
    /usr/bin/python3 "$here/fake_card.py" "$port" "$1" >"$work/card-$1.out" 2>&1 &
    cards+=("$!")
    for _ in $(seq 50); do
        [ "$(grep -c "in the slot" "$work/emu.log")" -gt "$before" ] && return
        sleep 0.1
    done
}

# mode, what the APDU's failure says, what sense says after it
while IFS='|' read -r mode failure after; do
    echo "--- $mode"
    card "$mode"
    out=$("$rwtool" apdu 00B0000010 2>&1)
    expect "$mode: the APDU fails as for a card that cannot answer" "$out" "$failure"
    for _ in $(seq 20); do
        sense=$("$rwtool" -q sense 2>&1)
        grep -Eq -- "$after" <<<"$sense" && break
        sleep 0.1
    done
    expect "$mode: then sense says: $after" "$sense" "$after"
    kill "${cards[-1]}" 2>/dev/null
    wait "${cards[-1]}" 2>/dev/null
    for _ in $(seq 20); do
        "$rwtool" -q sense 2>&1 | grep -q "no card in the slot" && break
        sleep 0.1
    done
    card echo
    expect "$mode: the slot takes a sound card after it" "$("$rwtool" -q apdu 00B0000010 2>&1)" \
        "^< 00 B0 00 00 90 00 "
    # The sound card stays for the refusal below; the others go.
    [ "$mode" = garbage ] || { kill "${cards[-1]}"; wait "${cards[-1]}" 2>/dev/null; }
done <<'TABLE'
mute|-4 STATUS_CARD_MUTE|a T=1 card is in the slot
length|-4 STATUS_CARD_MUTE|no card in the slot
short|-4 STATUS_CARD_MUTE|no card in the slot
closed|-4 STATUS_CARD_MUTE|no card in the slot
garbage|-4 STATUS_CARD_MUTE|no card in the slot
TABLE

echo "--- a second card"
/usr/bin/python3 "$here/fake_card.py" "$port" echo >"$work/second.out" 2>&1
expect "a second card is closed before it is asked for its ATR" "$(cat "$work/second.out")" "^refused\$"
expect "the emulator says so" "$(cat "$work/emu.log")" "refused a second card"
expect "the first card still answers" "$("$rwtool" -q apdu 00B0000010 2>&1)" "^< 00 B0 00 00 90 00 "
kill -0 "$emu_pid" 2>/dev/null && pass "the emulator runs on" || fail "the emulator ended"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
