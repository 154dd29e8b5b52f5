#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds rwdriver.dll for 32-bit and 64-bit Windows with MinGW-w64 and runs
# the Windows test programs under Wine against the emulated reader.
#
#   tests/win32/run.sh [win32|win64 ...]     (default: both)
#
# Needs: cmake, g++, g++-mingw-w64-i686, g++-mingw-w64-x86-64,
# binutils-mingw-w64, wine (and wine32:i386 for the 32-bit DLL).
# Every test is judged by its own "PASS" line, never by exit status alone:
# a 32-bit program under a Wine without 32-bit support does nothing and
# may still exit 0.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

arches=("$@")
((${#arches[@]})) || arches=(win32 win64)
jobs=$(nproc)

host=build-winhost
echo "== build the emulator ($host)"
cmake -S . -B "$host" -DRW_BUILD_TESTS=OFF -DRW_WERROR=ON >/dev/null
cmake --build "$host" --target rw-emulator -j"$jobs" >/dev/null
emulator=$root/$host/tools/emulator/rw-emulator

declare -A toolchain=([win32]=i686-w64-mingw32 [win64]=x86_64-w64-mingw32)
for arch in "${arches[@]}"; do
  [[ -n ${toolchain[$arch]:-} ]] || { echo "unknown target $arch"; exit 2; }
  echo "== build rwdriver.dll and the test programs (build-$arch)"
  cmake --no-warn-unused-cli -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/${toolchain[$arch]}.cmake" \
    -DRW_WERROR=ON >/dev/null
  cmake --build "build-$arch" -j"$jobs" \
    --target rwdriver rwdriver_import_lib rw_win_exports rw_win_session rw_win_lines >/dev/null
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rw-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
emulators=()
stop_emulators() {
  local pid
  for pid in "${emulators[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  emulators=()
}
cleanup() {
  wineserver -k 2>/dev/null || true
  stop_emulators
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Export table: the plain names of the export list with their ordinals,
# nothing else; and no MinGW runtime DLL among the imports.
check_exports() {
  local arch=$1 dll=$root/build-$arch/bin/rwdriver.dll table
  table=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '
    /^Ordinal Base/ { base = $3 }
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && /^\t\[/ { gsub(/[][]/, " "); printf "%d %s\n", $1 + base, $2; next }
    names { names = 0 }')
  local expected
  # The name table is in the byte order of the names.
  expected=$(awk '!/^#/ && NF { print $2, $1 }' "$root/src/interface/exports.txt" | LC_ALL=C sort -k2,2)
  if [[ "$table" == "$expected" ]]; then
    pass "$arch exports: $(echo "$table" | tr '\n' ' ')"
  else
    fail "$arch exports:"$'\n'"$table"
  fi
  local imports
  imports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ { print $3 }' | sort | tr '\n' ' ')
  if [[ "$imports" == "KERNEL32.dll msvcrt.dll " ]]; then
    pass "$arch imports: $imports"
  else
    fail "$arch imports: $imports (only system DLLs expected)"
  fi
}

# The prefix, with COM1 to COM4 pinned to links in the work folder; an
# emulator puts its pseudo-terminal behind a link for as long as it runs, a
# link without an emulator names nothing. The mapping is read when Wine
# starts, so the server is ended once it is written.
echo "== Wine prefix in $work"
wineboot -i >"$work/wineboot.log" 2>&1
for port in 1 2 3 4; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$port" /t REG_SZ /d "$work/com$port" /f >/dev/null 2>&1
done
wineserver -w

start_emulator() { # port card
  local log=$work/emulator-com$1.log
  "$emulator" --link "$work/com$1" --card "$2" --trace >"$log.out" 2>"$log" &
  emulators+=($!)
  local i
  for i in $(seq 50); do
    [[ -s "$log.out" ]] && return 0
    sleep 0.1
  done
  echo "emulator on COM$1 did not start"
  return 1
}

# Runs a test program; each line of the array "expect" must appear in its
# output, whole. The server is ended before the emulators, so that no
# pseudo-terminal closes under a running Wine.
expect=()
run_test() { # label program args...
  local label=$1 output line ok=1
  shift
  # Wine writes the console with CR LF.
  output=$(timeout 300 wine "$@" 2>&1 | tr -d '\r') || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  for line in "${expect[@]}"; do
    if grep -qxF "$line" <<<"$output"; then
      pass "$label: $line"
    else
      fail "$label: no line \"$line\""
      ok=0
    fi
  done
  ((ok)) || echo "$output" | sed 's/^/    /'
}

for arch in "${arches[@]}"; do
  bin=$root/build-$arch/bin
  echo "== $arch"
  check_exports "$arch"

  expect=("PASS exports")
  # The stack check exists where there is more than one convention.
  [[ $arch == win32 ]] && expect+=("PASS stdcall: 8 functions remove their own arguments")
  run_test "$arch exports by name and ordinal" "$bin/rw_win_exports.exe"

  for card in t0 t1; do
    start_emulator 1 "$card"
    expect=("PASS session $card")
    run_test "$arch session with a $card card" "$bin/rw_win_session.exe" "$card"
    stop_emulators
  done

  start_emulator 2 t1
  start_emulator 3 t0
  expect=("PASS lines")
  run_test "$arch serial calls and unload" "$bin/rw_win_lines.exe"
  stop_emulators
  # The same unload seen from the reader's side: one closing command each.
  for port in 2 3; do
    count=$(grep -c 'host->reader .* D0 32 closing' "$work/emulator-com$port.log" || true)
    if [[ $count == 1 ]]; then
      pass "$arch unload: COM$port received D0 32"
    else
      fail "$arch unload: COM$port received D0 32 $count times"
    fi
  done
done

if ((failures)); then
  echo "Windows tests: $failures failed"
  exit 1
fi
echo "Windows tests passed"
