#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The documents' check can fail: small documents run through tests/docs/run.sh,
# each with the exit status and the line the check must give. A failing
# command anywhere in a block (also before an && that hides it from set -e),
# a quoted output that differs, and an unmarked sudo fail it; marked blocks
# are skipped and said so, and "..." matches what varies.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/rw-docs-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME STATUS PATTERN: run the document on standard input; the check
# exits with STATUS and prints a line matching PATTERN.
case_() {
  local name=$1 status=$2 pattern=$3 out rc
  cat >"$work/$name.md"
  out=$(bash "$here/run.sh" "$work/$name.md" 2>&1)
  rc=$?
  if [[ $rc != "$status" ]] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: $name: exit status $rc (want $status), output:"
    echo "$out" | sed 's/^/  /'
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

case_ passes 0 '2 blocks ran, 1 skipped' <<'DOC'
```sh
x=one
```

<!-- docs-check: skip (needs a reader) -->
```sh
false
```

```sh
echo "$x at $(date +%s) ms"
printf 'a\nb\nc\nend\n'
```

<!-- docs-check: output -->
```
one at ... ms
...
end
```
DOC

case_ last-command-fails 1 'FAIL: .*:1: the block ended with exit status 1' <<'DOC'
```sh
true
false
```
DOC

case_ failure-before-and 1 'FAIL: .*:1: the block ended with exit status 1' <<'DOC'
```sh
false && true
```
DOC

case_ failure-in-a-pipe 1 'FAIL: .*:1: the block ended with exit status 3' <<'DOC'
```sh
(exit 3) | cat
echo not reached
```
DOC

case_ output-differs 1 'FAIL: .*:1: the output is not the one the document quotes' <<'DOC'
```sh
echo "SW 6986"
```

<!-- docs-check: output -->
```
SW 9000
```
DOC

case_ dots-stay-on-their-line 1 'the output is not the one the document quotes' <<'DOC'
```sh
printf 'first\nsecond\n'
```

<!-- docs-check: output -->
```
first...
```
DOC

case_ failure-with-quoted-output 1 'FAIL: .*:1: the block ended with exit status 2' <<'DOC'
```sh
echo partial
exit 2
```

<!-- docs-check: output -->
```
partial
```
DOC

case_ unmarked-sudo 1 'a block with sudo must be marked skip' <<'DOC'
```sh
sudo true
```
DOC

case_ missing-program 0 'SKIP: .*\(needs rw-no-such-program, not installed\)' <<'DOC'
<!-- docs-check: needs rw-no-such-program -->
```sh
rw-no-such-program
```
DOC

case_ file-mark 0 '2 blocks ran' <<'DOC'
```sh
cd "$HOME"
```

<!-- docs-check: file rw-docs-test.txt -->
```text
written
```

```sh
grep -qx written rw-docs-test.txt
```
DOC

((failures == 0)) && echo "the documents' check fails where it must"
exit $((failures != 0))
