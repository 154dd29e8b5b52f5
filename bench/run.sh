#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The full benchmark, in one command: builds rwbench and rwbench_sim, runs
# rwbench (paced and unpaced over a pseudo-terminal; paced also in receive-FIFO
# bursts and USB packets, and on 1, 2 and 4 ports at once) and rwbench_sim under
# callgrind, and writes to the build folder's bench-results/ (with --commit,
# to the committed bench/results/):
#   table.md     the machine, the table, and the instructions per APDU
#   elapsed.png  elapsed time against the line's floor, by APDU size
#   paced.tsv    the figures of the plot
# It needs gnuplot and valgrind, and installs nothing: it names what is
# missing and stops.
#
# usage: bench/run.sh [--commit]
# Environment: BUILD (default build-bench), TURNAROUND (ms, default 0).
set -euo pipefail
usage() { echo "usage: bench/run.sh [--commit]  (--commit: write bench/results/, the committed figures)" >&2; }
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
turnaround=${TURNAROUND:-0}
out=$build/bench-results
case "${1-}" in
  "") ;;
  --commit) out=bench/results ;;
  -h | --help) usage; exit 0 ;;
  *) usage; exit 2 ;;
esac

missing=()
command -v gnuplot >/dev/null || missing+=(gnuplot)
command -v valgrind >/dev/null || missing+=(valgrind)
if ((${#missing[@]})); then
  echo "bench/run.sh: needs ${missing[*]}; install them (on Debian: apt-get install gnuplot-nox valgrind) and run it again" >&2
  exit 1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target rwbench rwbench_sim -j"$(nproc)" >/dev/null
mkdir -p "$out"

echo "== rwbench (paced and unpaced; a few minutes)" >&2
"$build"/bench/rwbench --turnaround "$turnaround" --tsv "$out/paced.tsv" >"$out/rwbench.md"

echo "== rwbench_sim under callgrind" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind --tool=callgrind --collect-atstart=no --toggle-collect='PLAT_*' \
  --callgrind-out-file="$work/cg.out" "$build"/bench/rwbench_sim >"$work/sim.txt" 2>"$work/valgrind.txt"
{
  echo "| workload | APDU | instructions per APDU |"
  echo "|---|---|---:|"
  for f in $(ls "$work"/cg.out.* | sort -V); do
    name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
    total=$(sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$f" | head -1)
    [[ -n "$name" && -n "$total" ]] || continue
    IFS='|' read -r group label reps <<<"$name"
    echo "| $group | $label | $((total / reps)) |"
  done
} >"$work/instructions.md"

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
{
  echo "Measured $(date -u +%Y-%m-%d) on $cpu, $(nproc) CPUs, Linux $(uname -r)," \
    "$(ldd --version | head -1 | sed 's/^ldd //'), $(c++ --version | head -1), RelWithDebInfo."
  echo
  cat "$out/rwbench.md"
  echo
  echo "Instructions per APDU on the simulated line (callgrind; the library's own, the platform excluded):"
  echo
  cat "$work/instructions.md"
} >"$out/table.md"
rm -f "$out/rwbench.md"

gnuplot -e "data='$out/paced.tsv'; output='$out/elapsed.png'" bench/elapsed.gp
echo "== wrote $out/table.md and $out/elapsed.png" >&2
cat "$out/table.md"
