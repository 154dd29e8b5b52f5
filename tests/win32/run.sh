#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds rwdriver.dll for 32-bit and 64-bit Windows with MinGW-w64, compiles
# the example docs/examples/windows-app.c as the documentation says, and runs
# the Windows test programs under Wine against the emulated reader.
#
#   tests/win32/run.sh [win32|win64 ...]     (default: both)
#
# Needs: cmake, g++, g++-mingw-w64-i686, g++-mingw-w64-x86-64,
# binutils-mingw-w64, wine with wine64 (64-bit programs) and/or wine32:i386
# (32-bit programs). By default it runs what the installed Wine can run and
# says which target it skips and why; a target named on the command line
# that this Wine cannot run stops it. RW_WINEARCH=win32 or win64 chooses the
# prefix (a 32-bit one runs 32-bit programs only), RW_JOBS the build jobs
# (default: half the cores, at most 8), RW_WINE_KEEP=1 keeps the logs, which
# a failed run keeps anyway.
# Every test is judged by its own "PASS" line, never by exit status alone:
# a 32-bit program under a Wine without 32-bit support does nothing and
# may still exit 0.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

arches=("$@")
explicit=${#arches[@]}
((explicit)) || arches=(win32 win64)
# Half the cores, at most 8 (RW_JOBS sets it): other builds share the machine.
jobs=${RW_JOBS:-$(($(nproc) / 2))}
((jobs >= 1)) || jobs=1
((jobs <= 8)) || jobs=8

declare -A toolchain=([win32]=i686-w64-mingw32 [win64]=x86_64-w64-mingw32)
for arch in "${arches[@]}"; do
  [[ -n ${toolchain[$arch]:-} ]] || { echo "unknown target $arch (win32 or win64)"; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rw-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
emulators=()
failures=0
stop_emulators() {
  local pid
  for pid in "${emulators[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  emulators=()
}
cleanup() {
  local status=$?
  wineserver -k 2>/dev/null || true
  stop_emulators
  # The logs of a run that failed or stopped stay for a look.
  if ((status != 0 || failures != 0)) || [[ -n ${RW_WINE_KEEP:-} ]]; then
    echo "logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# stop WHY: the run cannot go on; says why and exits 1.
stop() {
  echo "STOP: $*"
  exit 1
}
# quiet LOG COMMAND...: runs COMMAND with its output in LOG; on failure shows
# the end of it and stops.
quiet() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || stop "$* failed; the end of $log:"$'\n'"$(tail -30 "$log")"
}

missing=()
for tool in cmake wine wineboot wineserver; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
for arch in "${arches[@]}"; do
  command -v "${toolchain[$arch]}-gcc" >/dev/null || missing+=("${toolchain[$arch]}-gcc")
done
((${#missing[@]} == 0)) || stop "not installed: ${missing[*]} (packages: wine, wine64 for 64-bit and" \
  "wine32:i386 for 32-bit programs, g++-mingw-w64-i686, g++-mingw-w64-x86-64, binutils-mingw-w64)"

host=build-winhost
echo "== build the emulator ($host, $jobs jobs)"
quiet "$work/build-host.log" cmake -S . -B "$host" -DRW_BUILD_TESTS=OFF -DRW_WERROR=ON
quiet "$work/build-host.log" cmake --build "$host" --target rw-emulator rwdriver -j"$jobs"
emulator=$root/$host/tools/emulator/rw-emulator

# The example's session itself, where a line can hold parity: the same source
# built for Linux against librwdriver.so, run against the emulated reader.
quiet "$work/example-linux.log" cc -std=c11 -Wall -Wextra -Werror docs/examples/windows-app.c -I include \
  -L "$host/src/interface" -Wl,-rpath,"$root/$host/src/interface" -lrwdriver -o "$work/app-linux"
"$emulator" --link "$work/linux-reader" --card t1 >/dev/null 2>"$work/emulator-linux.log" &
linux_emulator=$!
for _ in $(seq 50); do [[ -e $work/linux-reader ]] && break; sleep 0.1; done
out=$(RW_COM1=$work/linux-reader timeout 60 "$work/app-linux" 2>&1) && status=0 || status=$?
kill "$linux_emulator" 2>/dev/null || true
wait "$linux_emulator" 2>/dev/null || true
echo "$out" >"$work/example-linux-run.log"
if ((status == 0)) && grep -qx "session complete" <<<"$out" &&
  grep -qE '^read +16 bytes of data:' <<<"$out"; then
  pass "the example's session, built for Linux, against the emulated reader"
else
  fail "the example's session against the emulated reader (Linux build): exit $status:"$'\n'"$out"
fi

for arch in "${arches[@]}"; do
  echo "== build rwdriver.dll, the test programs and the example (build-$arch)"
  quiet "$work/build-$arch.log" cmake --no-warn-unused-cli -S . -B "build-$arch" \
    -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/${toolchain[$arch]}.cmake" -DRW_WERROR=ON
  quiet "$work/build-$arch.log" cmake --build "build-$arch" -j"$jobs" \
    --target rwdriver rwdriver_import_lib rw_win_exports rw_win_session rw_win_lines
  # The example program, built with the command the documentation gives.
  quiet "$work/example-$arch.log" "${toolchain[$arch]}-gcc" docs/examples/windows-app.c -I include \
    -L "build-$arch/bin" -lrwdriver -o "build-$arch/bin/app.exe"
  # And without a warning, as C11.
  quiet "$work/example-$arch.log" "${toolchain[$arch]}-gcc" -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
    -I include docs/examples/windows-app.c
  pass "$arch example: docs/examples/windows-app.c compiles without a warning and links against the import library"
  printf '#include <stdio.h>\nint main(void) { puts("wine runs %s"); return 0; }\n' "$arch" >"$work/probe-$arch.c"
  quiet "$work/example-$arch.log" "${toolchain[$arch]}-gcc" "$work/probe-$arch.c" -o "$work/probe-$arch.exe"
done

# The prefix: 64-bit where 64-bit programs are wanted and this Wine makes
# one (it runs 32-bit programs too when wine32 is there), else 32-bit, which
# is all that a Wine without its 64-bit loader makes. RW_WINEARCH chooses.
want64=0
for arch in "${arches[@]}"; do [[ $arch == win64 ]] && want64=1; done
if [[ -n ${RW_WINEARCH:-} ]]; then
  tries=("$RW_WINEARCH")
elif ((want64)); then
  tries=(win64 win32)
else
  tries=(win32)
fi
WINEARCH=
for try in "${tries[@]}"; do
  rm -rf "$WINEPREFIX"
  if WINEARCH=$try timeout 300 wineboot -i >"$work/wineboot-$try.log" 2>&1 && WINEARCH=$try wineserver -w; then
    WINEARCH=$try
    break
  fi
  echo "note: this Wine cannot make a $try prefix; the end of its log:"
  tail -5 "$work/wineboot-$try.log" | sed 's/^/    /'
done
[[ -n $WINEARCH ]] || stop "Wine made no prefix (tried ${tries[*]}); is wine32:i386 or wine64 installed?"
export WINEARCH
echo "== Wine prefix ($WINEARCH) in $work"

# Which of the targets this Wine runs: a program of each prints a line.
runnable=()
for arch in "${arches[@]}"; do
  out=$(timeout 120 wine "$work/probe-$arch.exe" 2>&1 | tr -d '\r') || true
  wineserver -w 2>/dev/null || true
  if grep -qx "wine runs $arch" <<<"$out"; then
    runnable+=("$arch")
    continue
  fi
  echo "$out" >"$work/probe-$arch.log"
  case $arch in
    win32) why="this Wine does not run 32-bit programs in a $WINEARCH prefix (package wine32:i386, after dpkg --add-architecture i386)" ;;
    win64)
      if [[ $WINEARCH == win32 && -n ${RW_WINEARCH:-} ]]; then
        why="RW_WINEARCH=win32 chose a win32 prefix, which runs 32-bit programs only"
      elif [[ $WINEARCH == win32 ]]; then
        why="this Wine cannot make a 64-bit prefix (package wine64), and a win32 prefix runs 32-bit programs only"
      else
        why="this Wine does not run 64-bit programs (package wine64)"
      fi
      ;;
  esac
  if ((explicit)); then
    stop "$arch was asked for, but $why"
  fi
  echo "SKIP $arch: $why"
done
((${#runnable[@]})) || stop "this Wine runs none of ${arches[*]}"
arches=("${runnable[@]}")

# COM1 to COM4 pinned to links in the work folder; an emulator puts its
# pseudo-terminal behind a link for as long as it runs, a link without an
# emulator names nothing. The mapping is read when Wine starts, so the server
# is ended once it is written.
for port in 1 2 3 4; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$port" /t REG_SZ /d "$work/com$port" /f >/dev/null 2>&1
done
wineserver -w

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
  echo "$output" >"$work/$(tr -c 'A-Za-z0-9\n' '-' <<<"$label").log"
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

  # The example program without a reader on its port: it loads the DLL,
  # says which step failed and exits 1. (A session under Wine needs the
  # test programs' parity stand-in, see imports.h.)
  out=$(timeout 120 wine "$bin/app.exe" 4 2>&1 | tr -d '\r') && status=0 || status=$?
  wineserver -w 2>/dev/null || true
  echo "$out" >"$work/example-$arch-run.log"
  if ((status == 1)) && grep -qxE 'open +failed: result 0xA002' <<<"$out"; then
    pass "$arch example: without a reader on COM4 it reports RW_Open's RW_ERR_OPEN and exits 1"
  else
    fail "$arch example without a reader: exit $status:"$'\n'"$out"
  fi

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
