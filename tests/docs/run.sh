#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every command of the documents runs: the shell blocks (```sh) of README.md
# and docs/*.md, in order, from the top of the source tree as a reader who
# has just cloned it would type them (so the build directory is the one the
# blocks name, and a build that is already there is reused). Blocks that need
# a reader, root or a system service are marked and skipped, and the check
# says so; where a document quotes an output, the output is compared. The
# marks and the way a quoted output matches varying text are described in
# tests/docs/blocks.py. Run without arguments, it first checks the links
# between the documents and that the README links every guide.
#
# Each document runs in one shell of its own (its blocks share variables and
# the current folder), with HOME a fresh folder, so that what the blocks
# install or write under ~ goes nowhere else. A block fails when one of its
# commands fails: the check stops there and exits 1.
#
# usage: tests/docs/run.sh [DOC...]     (default: README.md, then docs/*.md)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$top/tests/docs
cd "$top"

if (($#)); then
  docs=("$@")
else
  docs=(README.md docs/*.md)
fi

# The links between the documents lead somewhere, and the README's index
# names every guide.
if (($# == 0)); then
  python3 "$here/blocks.py" links README.md docs/*.md CONTRIBUTING.md bench/README.md ||
    { echo "FAIL: links that lead nowhere (above)"; exit 1; }
  for guide in docs/*.md; do
    grep -qF "]($guide)" README.md || { echo "FAIL: README.md does not link $guide"; exit 1; }
  done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rw-docs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# What every document's shell starts with: a block begins, ends, and what is
# left running is ended when the document is done.
cat >"$scratch/prologue.sh" <<'PROLOGUE'
set -eo pipefail
# fd 3 is the check's own output, also while a block's output goes to a file.
exec 3>&1
__rw_where="" __rw_actual="" __rw_ran=0 __rw_skipped=0
__rw_begin() { __rw_where=$1 __rw_actual=${2:-}; echo "== $1"; }
__rw_done() {
  if [[ $1 != 0 ]]; then
    echo "FAIL: $__rw_where: the block ended with exit status $1"
    __rw_where=""
    exit 1
  fi
  __rw_ran=$((__rw_ran + 1)) __rw_where=""
}
# __rw_compare STATUS EXPECTED ACTUAL: a block whose output the document quotes.
__rw_compare() {
  __rw_actual=""
  cat "$3"
  [[ $1 == 0 ]] || __rw_done "$1"
  python3 "$RW_DOCS_HERE/blocks.py" compare "$2" "$3" || {
    echo "FAIL: $__rw_where: the output is not the one the document quotes"
    __rw_where=""
    exit 1
  }
  __rw_done 0
}
__rw_end() {
  local rc=$? pids
  pids=$(jobs -p)
  [[ -z $pids ]] || kill $pids 2>/dev/null || true
  if [[ $rc != 0 && -n $__rw_where ]]; then
    [[ -z $__rw_actual ]] || cat "$__rw_actual" >&3
    echo "FAIL: $__rw_where: the block ended with exit status $rc" >&3
  fi
  [[ $rc != 0 ]] || echo "$__rw_ran $__rw_skipped" >"$RW_DOCS_TALLY"
  exit "$rc"
}
trap __rw_end EXIT
PROLOGUE

# What the tree holds besides the repository's files (build folders are
# ignored), so that what the blocks leave in it can be named at the end.
untracked() { git status --porcelain --untracked-files=normal 2>/dev/null | sed -n 's/^?? //p' | sort; }
untracked >"$scratch/untracked.before" || true

ran=0 skipped=0 failed=()
for doc in "${docs[@]}"; do
  [[ -f $doc ]] || { echo "FAIL: no document $doc"; exit 1; }
  name=${doc//\//_}
  mkdir -p "$scratch/$name/home"
  { cat "$scratch/prologue.sh"; python3 "$here/blocks.py" script "$doc" "$scratch/$name"; } >"$scratch/$name.sh" ||
    { failed+=("$doc"); continue; }
  echo "==== $doc"
  if HOME=$scratch/$name/home RW_DOCS_HERE=$here RW_DOCS_TALLY=$scratch/$name.tally \
    bash "$scratch/$name.sh" </dev/null; then
    read -r r s <"$scratch/$name.tally"
    ran=$((ran + r)) skipped=$((skipped + s))
  else
    failed+=("$doc")
    break
  fi
done

left=$(untracked | comm -13 "$scratch/untracked.before" - | tr '\n' ' ')
[[ -z $left ]] || echo "the blocks left in the source tree: $left"

if ((${#failed[@]})); then
  echo "the documents' check failed in: ${failed[*]}"
  exit 1
fi
echo "the documents' commands ran: $ran blocks ran, $skipped skipped as marked"
