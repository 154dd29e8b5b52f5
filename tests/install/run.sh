#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# What an integrator gets from an install: `cmake --install` with a prefix of
# its own and with DESTDIR (every path under it, a versioned library with the
# eight exports, a pkg-config file and a CMake package that work from there),
# the source tree used with add_subdirectory, and the Debian packages: built
# with Debian's flags, lintian without errors, installed with dpkg on this
# machine, used, and removed again without a trace. Each way builds the small
# C program of tests/install/ and runs a session with it against the
# installed rw-emulator.
#
# usage: tests/install/run.sh [BUILD_DIR]      (default: build, already built)
#   The packages are built in build-deb; installing them needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
jobs=$(nproc)
((jobs <= 6)) || jobs=6

work=$(mktemp -d "${TMPDIR:-/tmp}/rw-install.XXXXXX")
emulator_pid=
installed_packages=()
cleanup() {
  [[ -z $emulator_pid ]] || kill "$emulator_pid" 2>/dev/null || true
  # Whatever happened, the machine keeps none of the packages.
  ((${#installed_packages[@]} == 0)) || dpkg --purge "${installed_packages[@]}" >/dev/null 2>&1 || true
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
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
check_library() {
  local lib=$1/librwdriver.so.0
  [[ -f $1/librwdriver.so.$version && -L $lib && -L $1/librwdriver.so ]] ||
    fail "librwdriver.so.$version with the links librwdriver.so.0 and librwdriver.so in $1"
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

# check_pcscd_template TEMPLATE EMULATOR: a private pcscd (in a mount namespace of its
# own, so that the machine's is not touched) reads TEMPLATE without a word;
# completed as docs/pcsc.md says, for an emulated reader, it shows the reader
# and its card.
check_pcscd_template() {
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: no mount namespace here; the template was not tried with pcscd"
    return
  fi
  local completed=$work/completed.conf readme_sed
  cp "$1" "$completed"
  readme_sed=$(awk '/^ *sudo sed -i/ { f = 1 } f { print } f && !/\\$/ { exit }' docs/pcsc.md |
    sed 's/^ *//; s/\\$//' | tr '\n' ' ')
  [[ $readme_sed == "sudo sed -i "*" $1 " ]] || fail "the sed command of docs/pcsc.md for $1 not found: $readme_sed"
  readme_sed=${readme_sed#sudo }
  HOME=$work bash -c "${readme_sed% "$1" } \"$completed\"" || fail "the sed command of docs/pcsc.md: $readme_sed"
  unshare --mount --propagation private bash -s "$1" "$completed" "$work" "$2" >"$work/pcscd-check.log" 2>&1 <<'INSIDE' ||
set -u
template=$1 completed=$2 work=$3 emulator=$4
if [[ -d /run/pcscd ]]; then mount -t tmpfs rw-install /run/pcscd; else mount -t tmpfs rw-install /run; mkdir -p /run/pcscd; fi
unset PCSCLITE_CSOCK_NAME
wait_ready() {
  for _ in $(seq 100); do
    grep -q "daemon ready" "$1" 2>/dev/null && [[ -S /run/pcscd/pcscd.comm ]] && return 0
    sleep 0.1
  done
  return 1
}
pcscd --foreground --config "$template" --debug >"$work/pcscd-template.log" 2>&1 &
pid=$!
wait_ready "$work/pcscd-template.log" || { echo "pcscd with the template did not get ready"; exit 1; }
kill "$pid"; wait "$pid"
if grep -E "configfile.l:[0-9]+:(tok_error|evaluatetoken)" "$work/pcscd-template.log"; then
  echo "pcscd said the above about the template"; exit 1
fi
"$emulator" --link "$work/rw-reader" >/dev/null &
emulator=$!
for _ in $(seq 50); do [[ -e $work/rw-reader ]] && break; sleep 0.1; done
pcscd --foreground --config "$completed" --debug >"$work/pcscd-completed.log" 2>&1 &
pid=$!
wait_ready "$work/pcscd-completed.log" || { echo "pcscd with the completed template did not get ready"; kill "$emulator"; exit 1; }
out=$(timeout 30 pcsc_scan -n -t 3 2>&1)
kill "$pid" "$emulator"; wait "$pid" "$emulator"
echo "$out"
grep -q "rwdriver serial reader 00 00" <<<"$out" && grep -q "ATR: 3B F9" <<<"$out"
INSIDE
    fail "pcscd and the template: $(cat "$work/pcscd-check.log")"
  pass "pcscd reads the template as installed without a word, and with it completed as docs/pcsc.md says shows the reader and its card"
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

echo "== Debian packages"
packages=(librwdriver0 librwdriver-dev libifd-rwdriver rwdriver-tools)
deb=$root/build-deb
rm -f "$deb"/*.deb
(
  # What a Debian build passes: dpkg-buildflags, CPPFLAGS with the compiler's.
  eval "$(dpkg-buildflags --export=sh)"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  cmake -S . -B "$deb" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DRW_BUILD_TESTS=OFF -DRW_WERROR=ON >"$work/deb.log"
  cmake --build "$deb" -j"$jobs" >>"$work/deb.log" 2>&1
  cmake --build "$deb" --target package >>"$work/deb.log" 2>&1
) || fail "building the packages: $(tail -30 "$work/deb.log")"
arch=$(dpkg --print-architecture)
files=()
for p in "${packages[@]}"; do
  files+=("$deb/${p}_${version}_${arch}.deb")
  [[ -f ${files[-1]} ]] || fail "no package ${files[-1]##*/}"
done
lintian --fail-on error "${files[@]}" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
pass "${packages[*]} built; lintian: no errors ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"
[[ $(dpkg-deb -f "$deb/libifd-rwdriver_${version}_${arch}.deb" Depends) == pcscd,* ]] ||
  fail "libifd-rwdriver does not depend on pcscd"

# What the packages hold, and which of their folders the machine has already.
((EUID == 0)) || fail "installing the packages needs root"
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 && fail "$p is installed already; remove it first"
done
contents=$(for f in "${files[@]}"; do dpkg-deb --fsys-tarfile "$f" | tar -t; done | sed 's|^\./|/|; s|/$||' | grep -v '^/$' | sort -u)
new_paths=()
while read -r path; do
  [[ -e $path || -L $path ]] || new_paths+=("$path")
done <<<"$contents"
while read -r path; do
  [[ -d $path && ! -L $path ]] || fail "$path exists before the packages are installed"
done < <(comm -23 <(echo "$contents") <(printf '%s\n' "${new_paths[@]}" | sort))

installed_packages=("${packages[@]}")
dpkg -i "${files[@]}" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_library "/usr/lib/$multiarch"
flags=$(pkg-config --cflags --libs rwdriver)
[[ $flags == "-lrwdriver " ]] || fail "pkg-config --cflags --libs rwdriver: '$flags'"
[[ $(command -v rwtool) == /usr/bin/rwtool && $(command -v rw-emulator) == /usr/bin/rw-emulator ]] ||
  fail "rwtool and rw-emulator not found in /usr/bin through PATH"
out=$(rwtool --emulate session 2>&1) || fail "rwtool --emulate session: $out"
[[ $(man -w rwtool) == /usr/share/man/man1/rwtool.1.gz ]] || fail "man -w rwtool: $(man -w rwtool 2>&1)"
check_man_pages /usr/share/man
driver_dir=$(pkg-config --variable=usbdropdir libpcsclite)/serial
[[ -f $driver_dir/libifd-rwdriver.so ]] || fail "no libifd-rwdriver.so in pcscd's driver folder $driver_dir"
template=$(pkg-config --variable=serialconfdir libpcsclite)/rwdriver.conf
check_template "$template" "$driver_dir"
check_pcscd_template "$template" /usr/bin/rw-emulator
consumer packages-pkg-config pkg-config
run_session /usr/bin/rw-emulator "$work/consumer-packages-pkg-config/consumer"
consumer packages-find-package find_package
run_session /usr/bin/rw-emulator "$work/consumer-packages-find-package/consumer"
pass "installed: SONAME and exports, pkg-config, rwtool --emulate session and man -w rwtool from the PATH, the driver in $driver_dir, the template; pkg-config and find_package consumers ran a session against /usr/bin/rw-emulator"

# Removed, everything goes but the template, a conffile the user may have
# completed; purged, that goes too.
dpkg -r "${packages[@]}" >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
left=$(for path in "${new_paths[@]}"; do [[ -e $path || -L $path ]] && echo "$path"; done || true)
[[ $left == "$template" ]] || fail "left after dpkg -r:"$'\n'"$left"
dpkg --purge "${packages[@]}" >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
installed_packages=()
left=$(for path in "${new_paths[@]}"; do [[ -e $path || -L $path ]] && echo "$path"; done || true)
[[ -z $left ]] || fail "left after dpkg --purge:"$'\n'"$left"
pass "dpkg -r left only the template, dpkg --purge nothing (${#new_paths[@]} paths checked)"

echo "install tests passed"
