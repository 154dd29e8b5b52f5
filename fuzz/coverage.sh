#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Line and branch coverage of the driver (src/) by each fuzz target's corpus:
# the committed seeds plus what fuzz/run.sh grew in $FUZZ_BUILD/fuzz-work.
#
#   fuzz/coverage.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(t1_exchange atr t0 session)
fi
build=${FUZZ_BUILD:-build-fuzz}
cov="$build/coverage"

CC=clang CXX=clang++ cmake -S . -B "$cov" -DRW_LIBFUZZER=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
cmake --build "$cov" -j6 --target "${targets[@]/#/fuzz_}" >/dev/null

for t in "${targets[@]}"; do
  rm -f "$cov/$t".profraw "$cov/$t".profdata
  corpora=("$root/fuzz/corpus/$t")
  if [[ -d "$build/fuzz-work/$t/corpus" ]]; then
    corpora+=("$root/$build/fuzz-work/$t/corpus")
  fi
  LLVM_PROFILE_FILE="$cov/$t.profraw" "$cov/fuzz/fuzz_$t" "${corpora[@]}" >/dev/null
  llvm-profdata merge -sparse "$cov/$t.profraw" -o "$cov/$t.profdata"
  echo "== $t"
  llvm-cov report "$cov/fuzz/fuzz_$t" -instr-profile="$cov/$t.profdata" "$root/src" |
    awk 'NR == 1 || /^TOTAL/ || /\.cpp/' | sed "s|$root/||"
done
