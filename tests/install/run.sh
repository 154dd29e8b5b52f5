#!/usr/bin/env bash
# What an integrator gets from an install: `cmake --install` with a prefix of
# its own and with DESTDIR (every path under it, a versioned library with the
# eight exports, a pkg-config file and a CMake package that work from there),
# and the source tree used with add_subdirectory. Each way builds the small C
# program of tests/install/ and runs a session with it against the installed
# rw-emulator.
#
# usage: tests/install/run.sh [BUILD_DIR]      (default: build, already built)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
jobs=$(nproc)
((jobs <= 6)) || jobs=6

work=$(mktemp -d "${TMPDIR:-/tmp}/rw-install.XXXXXX")
emulator_pid=
cleanup() {
  [[ -z $emulator_pid ]] || kill "$emulator_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
pass() { echo "ok: $*"; }

# run_session EMULATOR PROGRAM: PROGRAM's session on port 1 against EMULATOR.
run_session() {
  local link=$work/reader out
  rm -f "$link"
  "$1" --link "$link" >/dev/null &
  emulator_pid=$!
  for _ in $(seq 50); do
    [[ -e $link ]] && break
    sleep 0.1
  done
  out=$(RW_COM1=$link "$2" 2>&1) || fail "session of $2 against $1:"$'\n'"$out"
  kill "$emulator_pid"
  wait "$emulator_pid" || true
  emulator_pid=
  grep -q "session complete" <<<"$out" || fail "session of $2: $out"
}

# consumer NAME MODE [CMAKE ARGS...]: the C program built as MODE, run.
consumer() {
  local name=$1 mode=$2
  shift 2
  cmake -S tests/install -B "$work/consumer-$name" -DRW_CONSUME="$mode" "$@" >"$work/consumer-$name.log" 2>&1 ||
    fail "configure the $mode consumer ($name): $(cat "$work/consumer-$name.log")"
  cmake --build "$work/consumer-$name" -j"$jobs" >>"$work/consumer-$name.log" 2>&1 ||
    fail "build the $mode consumer ($name): $(cat "$work/consumer-$name.log")"
}

# check_library LIBDIR: the versioned library, its SONAME and its exports,
# exactly those of the export list.
expected_exports=$(awk '!/^#/ && NF { print $1 }' src/interface/exports.txt | sort | tr '\n' ' ')
check_library() {
  local lib=$1/librwdriver.so.0
  [[ -f $1/librwdriver.so.0.1.0 && -L $lib && -L $1/librwdriver.so ]] ||
    fail "librwdriver.so.0.1.0 with the links librwdriver.so.0 and librwdriver.so in $1"
  readelf -d "$lib" | grep -q 'Library soname: \[librwdriver.so.0\]' || fail "SONAME of $lib"
  local exports
  exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
  [[ $exports == "$expected_exports" ]] || fail "exports of $lib: $exports (expected $expected_exports)"
}

# check_manifest MANIFEST ROOT [STAGE]: every path of the manifest lies under
# ROOT, and STAGE (DESTDIR, none by default) holds exactly those files.
check_manifest() {
  local manifest=$1 root=$2 stage=${3:-}
  [[ -s $manifest ]] || fail "no install manifest $manifest"
  local outside
  outside=$(grep -v "^$root/" "$manifest" || true)
  [[ -z $outside ]] || fail "installed outside $root:"$'\n'"$outside"
  local found listed
  found=$(find "$stage$root" -type f -o -type l | sort)
  listed=$(sed "s|^|$stage|" "$manifest" | sort)
  [[ $found == "$listed" ]] || fail "the files under $stage$root are not those of the manifest:"$'\n'"$(diff <(echo "$listed") <(echo "$found"))"
}

# check_template FILE DRIVER_DIR: the reader.conf.d template is all comments
# and names the driver where it was installed.
check_template() {
  local active
  active=$(grep -vE '^[[:space:]]*(#|$)' "$1" || true)
  [[ -z $active ]] || fail "active lines in the template $1: $active"
  grep -qx "# LIBPATH *$2/libifd-rwdriver.so" "$1" || fail "$1 does not name the driver in $2"
}

# check_man_pages MANDIR: man finds each page there and renders it without a warning.
check_man_pages() {
  local page path warnings
  for page in rwtool rw-emulator rwsniff librwdriver; do
    path=$(MANPATH=$1 man -w "$page") || fail "man -w $page with MANPATH=$1"
    [[ $path == "$1"/man[13]/$page.[13].gz ]] || fail "man -w $page: $path, not in $1"
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$path" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns about $path: $warnings"
  done
}

echo "== cmake --install --prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_manifest "$build/install_manifest.txt" "$prefix"
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
libdir=$prefix/$lib
check_library "$libdir"
for f in bin/rwtool bin/rw-emulator bin/rwsniff include/rwdriver.h "$lib/pkgconfig/rwdriver.pc" \
  "$lib/cmake/rwdriver/rwdriverConfig.cmake" "$lib/cmake/rwdriver/rwdriverConfigVersion.cmake" \
  "$lib/pcsc/drivers/serial/libifd-rwdriver.so" etc/reader.conf.d/rwdriver.conf \
  share/man/man1/rwtool.1.gz share/man/man1/rw-emulator.1.gz share/man/man1/rwsniff.1.gz \
  share/man/man3/librwdriver.3.gz \
  share/doc/rwdriver/README.md share/doc/rwdriver/LICENSE share/doc/rwdriver/CHANGELOG.md; do
  [[ -f $prefix/$f ]] || fail "not installed: $prefix/$f"
done
check_template "$prefix/etc/reader.conf.d/rwdriver.conf" "$libdir/pcsc/drivers/serial"
check_man_pages "$prefix/share/man"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rwdriver)
[[ $flags == "-I$prefix/include -L$libdir -lrwdriver " ]] || fail "pkg-config --cflags --libs rwdriver: $flags"
consumer prefix-pkg-config pkg-config -DCMAKE_PREFIX_PATH="$prefix"
run_session "$prefix/bin/rw-emulator" "$work/consumer-prefix-pkg-config/consumer"
consumer prefix-find-package find_package -DCMAKE_PREFIX_PATH="$prefix"
run_session "$prefix/bin/rw-emulator" "$work/consumer-prefix-find-package/consumer"
pass "installed under $prefix: $(grep -c '' "$build/install_manifest.txt") files, SONAME librwdriver.so.0, eight exports, man pages, commented template; pkg-config and find_package consumers ran a session"

echo "== DESTDIR"
dest=$work/dest
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$dest cmake --install "$build" >/dev/null
check_manifest "$build/install_manifest.txt" "$configured" "$dest"
check_library "$dest$configured/$lib"
# The staged pkg-config file names the final prefix; a sysroot points it at the stage.
flags=$(PKG_CONFIG_PATH=$dest$configured/$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest \
  pkg-config --cflags --libs rwdriver)
[[ $flags == "-I$dest$configured/include -L$dest$configured/$lib -lrwdriver " ]] ||
  fail "staged pkg-config --cflags --libs rwdriver: $flags"
consumer destdir-find-package find_package -DCMAKE_PREFIX_PATH="$dest$configured"
run_session "$dest$configured/bin/rw-emulator" "$work/consumer-destdir-find-package/consumer"
pass "staged under $dest$configured"

echo "== add_subdirectory"
consumer subdirectory subdirectory -DRW_SOURCE_DIR="$root"
run_session "$build/tools/emulator/rw-emulator" "$work/consumer-subdirectory/consumer"
pass "the source tree's rwdriver target, linked and nothing else"

echo "install tests passed"
