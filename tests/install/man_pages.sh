#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The man pages against what they describe: every option, command and signal
# that a program's --help lists appears in its page, and every function of
# the export list and every result code of the header in librwdriver(3).
#
# usage: man_pages.sh [BUILD_DIR]
#        man_pages.sh SOURCE_DIR PAGE_DIR RWTOOL RW_EMULATOR RWSNIFF
#   BUILD_DIR (default: build in the source folder) holds the pages as the
#   build configured them (doc/) and the programs; the long form names each.
set -euo pipefail
usage() {
  echo "usage: $0 [BUILD_DIR]  or  $0 SOURCE_DIR PAGE_DIR RWTOOL RW_EMULATOR RWSNIFF" >&2
  echo "  BUILD_DIR: a configured and built build folder (default: build, beside this repository's sources)" >&2
}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
case $# in
  0 | 1)
    if [[ ${1-} == -h || ${1-} == --help ]]; then usage; exit 0; fi
    build=${1:-$source_dir/build}
    pages=$build/doc rwtool=$build/tools/rwtool/rwtool emulator=$build/tools/emulator/rw-emulator
    sniffer=$build/tools/sniff/rwsniff
    ;;
  5) source_dir=$1 pages=$2 rwtool=$3 emulator=$4 sniffer=$5 ;;
  *) usage; exit 2 ;;
esac
for need in "$pages/rwtool.1" "$rwtool" "$emulator" "$sniffer"; do
  if [[ ! -e $need ]]; then
    echo "man_pages.sh: $need is missing: build first (cmake --build ${build:-BUILD_DIR})" >&2
    usage
    exit 2
  fi
done
missing=0

# The page's text with roff's escaped hyphens as plain ones.
text() { sed 's/\\-/-/g' "$pages/$1"; }

# look_for PAGE PROBLEM BEFORE AFTER WORD...: each WORD, between the regular
# expressions BEFORE and AFTER, is somewhere in PAGE; else PROBLEM WORD.
look_for() {
  local page=$1 problem=$2 before=$3 after=$4 body
  shift 4
  body=$(text "$page")
  for word in "$@"; do
    if ! grep -qE -- "${before}${word}${after}" <<<"$body"; then
      echo "$page $problem $word"
      missing=1
    fi
  done
}

# expect PAGE WHAT WORD...: each WORD stands alone somewhere in PAGE.
expect() {
  local page=$1 what=$2
  shift 2
  look_for "$page" "does not describe the $what" "(^|[^A-Za-z0-9_-])" "([^A-Za-z0-9_-]|$)" "$@"
}

# expect_entry PAGE WHAT WORD...: each WORD heads an entry (.B WORD, .BI "WORD ...").
expect_entry() {
  local page=$1 what=$2
  shift 2
  look_for "$page" "has no entry for the $what" '^\.B[IR]? "?' '( |"|$)' "$@"
}

options() { grep -oE -- '--[a-z0-9][a-z0-9-]*' <<<"$1" | sort -u; }
signals() { grep -oE 'SIG[A-Z0-9]+' <<<"$1" | sort -u || true; }

help=$("$rwtool" --help)
mapfile -t found < <(options "$help")
expect rwtool.1 option "${found[@]}"
mapfile -t found < <(awk '/^commands:/ { f = 1; next } /^$/ { f = 0 } f && /^  [a-z]/ { print $1 }' <<<"$help")
((${#found[@]})) || { echo "no commands found in rwtool --help"; exit 1; }
expect_entry rwtool.1 command "${found[@]}"

help=$("$emulator" --help)
mapfile -t found < <(options "$help")
expect rw-emulator.1 option "${found[@]}"
mapfile -t found < <(signals "$help")
expect rw-emulator.1 signal "${found[@]}"

help=$("$sniffer" --help)
mapfile -t found < <(options "$help")
expect rwsniff.1 option "${found[@]}"
mapfile -t found < <(signals "$help")
expect rwsniff.1 signal "${found[@]}"

mapfile -t found < <(awk '!/^#/ && NF { print $1 }' "$source_dir/src/interface/exports.txt")
((${#found[@]})) || { echo "no functions in the export list"; exit 1; }
expect librwdriver.3 function "${found[@]}"
mapfile -t found < <(grep -oE '^#define (RW_OK|RW_ERR_[A-Z_]+)' "$source_dir/include/rwdriver.h" | awk '{print $2}')
((${#found[@]})) || { echo "no result codes in rwdriver.h"; exit 1; }
expect librwdriver.3 "result code" "${found[@]}"

((missing == 0)) && echo "the man pages cover every option, command, signal, function and result code"
exit "$missing"
