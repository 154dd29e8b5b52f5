#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Captures in Wireshark: a T=1 and a T=0 session through rwsniff against the
# emulator, converted to pcapng (and one written live, redacted), read by
# tshark with and without the rwline dissector.
#
# usage: wireshark_test.sh RWSNIFF RWTOOL RW_EMULATOR RWLINE_LUA t1|t0
# Exits 77 (skipped) without tshark.
set -euo pipefail
sniffer=$1 rwtool=$2 emulator=$3 lua=$4 card=$5

if ! command -v tshark >/dev/null; then
  echo "SKIPPED: tshark is not installed (.ci/run installs it)"
  exit 77
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# The library opens the link only; no test opens a serial device of the machine.
export RW_COM1=$work/sniffed RW_COM2=$work/none RW_COM3=$work/none RW_COM4=$work/none
export HOME=$work   # tshark's personal configuration stays out of the way
failed=0
fail() { echo "FAIL: $*"; failed=1; }
check() { # check WHAT EXPECTED GOT
  if [[ $2 == "$3" ]]; then echo "ok: $1 ($3)"; else fail "$1: expected $2, got $3"; fi
}
shark() { tshark -r "$@" 2>/dev/null; }
count() { shark "$@" | grep -c '' || true; }

# A PIN of its own, to look for in the files' bytes.
pin=3539313734383236   # "59174826"
pin_text=59174826
{
  echo 00A4020C02DEAD          # a file the card does not have: 6A 82
  echo 00B0000010
  echo 00B0001010
  echo 00B0002010
  echo 00200081"08$pin"        # VERIFY
  if [[ $card == t1 ]]; then
    # 8192 bytes: UPDATE BINARY with 8185 data bytes (extended length), in 33 chained blocks
    echo "00D60000001FF9$(printf 'AB%.0s' $(seq 8185))"
  fi
} >"$work/script"
reads=3

# The line: the emulator (one reply block with a wrong LRC); before it rwsniff
# writing the capture, then a second rwsniff writing a redacted pcapng as it
# goes; rwtool through both.
pids+=("$("$emulator" --card "$card" --link "$work/reader" --bad-lrc 8 --background)")
pids+=("$("$sniffer" --device "$work/reader" --link "$work/middle" --capture "$work/capture.jsonl" \
  --background 2>"$work/sniff.err")")
pids+=("$("$sniffer" --device "$work/middle" --link "$work/sniffed" --pcapng "$work/live.pcapng" --redact \
  --background 2>>"$work/sniff.err")")
"$rwtool" -q script "$work/script" >"$work/rwtool.out" 2>&1 || true
stop() { # stop PID: SIGTERM, then its end
  kill "$1"
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
}
stop "${pids[2]}"
stop "${pids[1]}"
grep -q '"event":"stopped"' "$work/capture.jsonl" || fail "rwsniff did not stop: $(cat "$work/sniff.err")"
frames=$(grep -c '"dir"' "$work/capture.jsonl")

"$sniffer" --convert "$work/capture.jsonl" --pcapng "$work/plain.pcapng"
"$sniffer" --convert "$work/capture.jsonl" --pcapng "$work/redacted.pcapng" --capture "$work/redacted.jsonl" --redact
file=$work/plain.pcapng
# A file that cannot be written ends the conversion, said at once.
if "$sniffer" --convert "$work/capture.jsonl" --pcapng /dev/full 2>"$work/full.err"; then
  fail "a pcapng file on a full disk: exit status 0"
fi
grep -q "pcapng /dev/full: No space left on device" "$work/full.err" || fail "full disk: $(cat "$work/full.err")"

# Wireshark's own dissectors, no plug-in.
check "ATRs" 1 "$(count "$file" -Y iso7816.atr.init_char)"
check "READ BINARY commands" "$reads" "$(count "$file" -Y 'iso7816.apdu.ins == 0xb0 && exported_pdu.p2p_dir == 0')"
missing=$(shark "$file" -Y 'iso7816.apdu.sw1 == 0x6a && iso7816.apdu.sw2 == 0x82')
[[ $missing == *"Response APDU (to Select file)"* ]] || fail "no 6A 82 to a SELECT: '$missing'"
check "VERIFY commands" 1 "$(count "$file" -Y 'iso7816.apdu.ins == 0x20')"

# The line's frames through the shipped dissector.
X=(-X "lua_script:$lua")
check "rwline packets" "$frames" "$(count "$file" "${X[@]}" -Y rwline)"
check "frames with a wrong LRC" 1 "$(count "$file" "${X[@]}" -Y 'rwline.lrc_ok == 0')"
check "power on by name" 1 "$(shark "$file" "${X[@]}" -Y 'rwline.command == 0xe6' | grep -c 'power on')"
check "events as text" 1 "$(shark "$file" "${X[@]}" -Y 'exported_pdu.col_proto_str == "rwline-event"' |
  grep -c 'program-opened: a program opened')"
if [[ $card == t1 ]]; then
  big=$(shark "$file" "${X[@]}" -Y 'iso7816.apdu.ins == 0xd6' -T fields -e exported_pdu.exported_pdu)
  check "8192-byte APDUs" 1 "$(grep -c '' <<<"$big")"
  check "bytes of that APDU" 8192 "$(($(tr -d '\n' <<<"$big" | wc -c) / 2))"
  check "its blocks with more to follow" 32 "$(count "$file" "${X[@]}" -Y 'rwline.nad == 0 && rwline.more == 1')"
fi

# Redacted: no PIN byte in any form anywhere, and the VERIFY still there.
spaced=$(sed 's/../& /g; s/ $//' <<<"$pin")
holds_pin() { grep -c -a -i -e "$pin" -e "$pin_text" -e "$spaced" "$1" || true; }
[[ $(holds_pin "$work/capture.jsonl") != 0 ]] || fail "the unredacted capture lacks the PIN: the check below proves nothing"
for f in redacted.pcapng redacted.jsonl live.pcapng; do
  check "frames with the PIN in $f" 0 "$(holds_pin "$work/$f")"
done
for f in redacted.pcapng live.pcapng; do
  check "VERIFY data in $f" 2a2a2a2a2a2a2a2a \
    "$(shark "$work/$f" -Y 'iso7816.apdu.ins == 0x20' -T fields -e iso7816.apdu.body)"
  check "redacted frames in $f" 1 "$(count "$work/$f" "${X[@]}" -Y 'rwline.redacted && rwline.lrc_ok == 1')"
done
grep -q '"redacted":{"marker":"2A"' "$work/redacted.jsonl" || fail "the redacted capture's header does not say so"

# rwtool --trace on a device: the library's own line, live, redacted.
"$rwtool" --device "$work/reader" --trace --json --pcapng "$work/rwtool.pcapng" --redact \
  apdu "00200081 08$pin" >"$work/rwtool.jsonl" 2>&1 || true
check "rwtool: rwline packets" "$(grep -c '"dir"' "$work/rwtool.jsonl")" \
  "$(count "$work/rwtool.pcapng" "${X[@]}" -Y rwline)"
check "rwtool: VERIFY data" 2a2a2a2a2a2a2a2a \
  "$(shark "$work/rwtool.pcapng" -Y 'iso7816.apdu.ins == 0x20' -T fields -e iso7816.apdu.body)"
for f in rwtool.pcapng rwtool.jsonl; do
  check "rwtool: frames with the PIN in $f" 0 "$(holds_pin "$work/$f")"
done

# A redacted capture replays, whatever PIN the host sends.
sed "s/$pin/3131313131313131/" "$work/script" >"$work/other-pin"
# What it says once it serves goes to its log, the rest to standard error.
pids+=("$("$emulator" --replay "$work/redacted.jsonl" --replay-end --link "$work/replayed" --background \
  --log "$work/replay.log" 2>"$work/replay.err")")
RW_COM1=$work/replayed "$rwtool" -q script "$work/other-pin" >/dev/null 2>&1 || fail "rwtool against the replay"
for _ in $(seq 100); do kill -0 "${pids[3]}" 2>/dev/null || break; sleep 0.05; done
cat "$work/replay.log" >>"$work/replay.err"
grep -q "is redacted: 1 frames take any bytes" "$work/replay.err" || fail "the replay does not say it is redacted"
grep -q "every frame of the capture played" "$work/replay.err" || fail "the replay strayed: $(cat "$work/replay.err")"

exit $failed
