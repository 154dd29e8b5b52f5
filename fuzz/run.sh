#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs every fuzz target (or the ones named) for SECONDS each with libFuzzer,
# under AddressSanitizer and UndefinedBehaviorSanitizer, starting from the
# committed seeds, and prints the executions, coverage and findings of each.
#
#   fuzz/run.sh SECONDS [TARGET...]     targets: t1_exchange atr t0 session
#
# FUZZ_JOBS: parallel jobs per target (default and at most 6: the machine is
# shared). FUZZ_BUILD: build folder (default build-fuzz). The growing corpus
# and any finding stay in $FUZZ_BUILD/fuzz-work/TARGET/. Exits 1 on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(t1_exchange atr t0 session)
fi
jobs=${FUZZ_JOBS:-6}
if ((jobs > 6)); then
  jobs=6
fi
build=${FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -DRW_SANITIZE=ON -DRW_LIBFUZZER=ON -DRW_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

found=0
for t in "${targets[@]}"; do
  work="$root/$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work"/fuzz-*.log
  (cd "$work" && "$root/$build/fuzz/fuzz_$t" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    corpus "$root/fuzz/corpus/$t" >/dev/null 2>&1) || true
  execs=$(cat "$work"/fuzz-*.log | awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}')
  cov=$(cat "$work"/fuzz-*.log | awk '{for (i = 1; i < NF; ++i) if ($i == "cov:" && $(i + 1) > m) m = $(i + 1)} END {print m + 0}')
  ft=$(cat "$work"/fuzz-*.log | awk '{for (i = 1; i < NF; ++i) if ($i == "ft:" && $(i + 1) > m) m = $(i + 1)} END {print m + 0}')
  units=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work/artifacts" -type f | wc -l)
  errors=$(cat "$work"/fuzz-*.log | grep -c -E '^==[0-9]+==ERROR|fuzz check failed|runtime error' || true)
  echo "$t: $execs executions in ${seconds}s x $jobs jobs, cov $cov, ft $ft, corpus $units, findings $findings"
  if ((findings > 0 || errors > 0)); then
    found=1
    find "$work/artifacts" -type f
    cat "$work"/fuzz-*.log | grep -E -A3 'fuzz check failed|^==[0-9]+==ERROR|runtime error' | sed -n 1,40p || true
  fi
done
exit "$found"
