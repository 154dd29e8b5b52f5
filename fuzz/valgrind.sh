#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Memory checks under valgrind memcheck: the end-to-end session of rwtool (the
# library on the POSIX backend against its built-in emulated reader, a T=1 and
# a T=0 card) and the fault sweep on the simulated line. Any memcheck error or
# definite leak fails the run.
#
#   fuzz/valgrind.sh [RWTOOL [ROBUSTNESS_TESTS]]   (defaults: the build/ folder)
set -euo pipefail
cd "$(dirname "$0")/.."

rwtool=${1:-build/tools/rwtool/rwtool}
sweep=${2:-build/tests/robustness/robustness_tests}
memcheck=(valgrind --tool=memcheck --quiet --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --track-origins=yes)

echo "== rwtool --emulate session under memcheck"
"${memcheck[@]}" "$rwtool" --emulate session
echo "== fault sweep under memcheck"
"${memcheck[@]}" "$sweep" --gtest_brief=1
echo "memcheck: no errors"
