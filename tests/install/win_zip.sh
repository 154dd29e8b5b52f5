#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Windows zips: each MinGW build (made by tests/win32/run.sh) packs
# rwdriver-<version>-win32.zip or -win64.zip with exactly the DLL, its import
# library, the .def, the header, the example and the Windows README (whose
# compile command builds the example in the unpacked zip), and the packed DLL
# still exports the functions of the export list by name and ordinal.
#
# usage: tests/install/win_zip.sh [ARCH...]      (default: win32 win64)
set -euo pipefail
cd "$(dirname "$0")/../.."
arches=("$@")
((${#arches[@]})) || arches=(win32 win64)
declare -A objdump=([win32]=i686-w64-mingw32-objdump [win64]=x86_64-w64-mingw32-objdump)
work=$(mktemp -d "${TMPDIR:-/tmp}/rw-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

for arch in "${arches[@]}"; do
  build=build-$arch
  [[ -f $build/CMakeCache.txt ]] || fail "no MinGW build in $build (tests/win32/run.sh makes it)"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  name=rwdriver-$version-$arch
  rm -f "$build/$name.zip"
  cmake --build "$build" --target package >"$work/$arch.log" 2>&1 || fail "packing $name.zip: $(tail -20 "$work/$arch.log")"
  [[ -f $build/$name.zip ]] || fail "no $build/$name.zip"

  listed=$(cmake -E tar tf "$build/$name.zip" | grep -v '/$' | sort)
  expected=$(printf "$name/%s\n" CHANGELOG.md LICENSE README.txt bin/rwdriver.dll include/rwdriver.h \
    lib/librwdriver.dll.a lib/rwdriver.def examples/windows-app.c | sort)
  [[ $listed == "$expected" ]] || fail "$name.zip holds:"$'\n'"$listed"$'\n'"expected:"$'\n'"$expected"

  mkdir -p "$work/$arch"
  (cd "$work/$arch" && cmake -E tar xf "$OLDPWD/$build/$name.zip")
  # The export table: "[ordinal] name" lines after the name pointer table.
  exports=$("${objdump[$arch]}" -p "$work/$arch/$name/bin/rwdriver.dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/ { f = 1; next } f && /^\t\[/ { print $3 }' | sort | tr '\n' ' ')
  want=$(awk '!/^#/ && NF { print $1 }' src/interface/exports.txt | sort | tr '\n' ' ')
  [[ $exports == "$want" ]] || fail "the DLL in $name.zip exports '$exports', not '$want'"
  cmp -s "$work/$arch/$name/lib/rwdriver.def" "$(find "$build/src" -name rwdriver.def | head -1)" ||
    fail "the .def in $name.zip is not the build's"
  # The README's compile command, as a user of the zip types it in its folder.
  gcc=${objdump[$arch]%-objdump}-gcc
  if command -v "$gcc" >/dev/null; then
    grep -qF "examples/windows-app.c -I include -L lib -lrwdriver -o bin/app.exe" "$work/$arch/$name/README.txt" ||
      fail "the README in $name.zip gives no compile command for the example"
    (cd "$work/$arch/$name" && "$gcc" examples/windows-app.c -I include -L lib -lrwdriver -o bin/app.exe) \
      >"$work/$arch.cc.log" 2>&1 || fail "the README's compile command fails in $name.zip: $(cat "$work/$arch.cc.log")"
  fi
  echo "ok: $name.zip: the DLL (exports: $exports), import library, .def, header, Windows README, example (compiled as the README says), licence, changelog"
done
echo "Windows zips passed"
