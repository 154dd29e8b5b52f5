#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# What an integrator gets from an install: `cmake --install` with a prefix of
# its own and with DESTDIR (every path under it, a versioned library with the
# eight exports, a pkg-config file and a CMake package that work from there);
# the documented commands for a program built with plain cc and pkg-config,
# against a prefix in the home folder and against the default /usr/local
# (with ldconfig), run from there and uninstalled again, leaving /usr/local
# as it was; the source tree used with add_subdirectory and FetchContent,
# which builds the library alone; and the Debian packages: built twice with
# Debian's flags and one SOURCE_DATE_EPOCH and compared byte for byte,
# lintian without errors or warnings, installed with dpkg on this machine,
# used, the driver's configuration completed as README.Debian says, removed
# (pcscd still starts and serves another reader) and purged without a trace.
# Each way builds the small C program of tests/install/ and runs a session
# with it against the installed rw-emulator.
#
# usage: tests/install/run.sh [BUILD_DIR]      (default: build, already built)
#   BUILD_DIR is configured for the default prefix. The packages are built
#   in build-deb; /usr/local and the packages need root.
set -euo pipefail
# The programs built here find the library the way they would on a user's machine.
unset LD_LIBRARY_PATH
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
jobs=$(nproc)
((jobs <= 6)) || jobs=6

work=$(mktemp -d "${TMPDIR:-/tmp}/rw-install.XXXXXX")
emulator_pid=
installed_packages=()
local_installed=
cleanup() {
  [[ -z $emulator_pid ]] || kill "$emulator_pid" 2>/dev/null || true
  if [[ -n $local_installed ]]; then
    cmake --build "$build" --target uninstall >/dev/null 2>&1 || true
    ldconfig || true
  fi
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

# The sed command of the documentation's PC/SC steps: the template's three
# entries made active, for the emulated reader at $HOME/rw-reader.
complete_template() {
  sed -i -e 's/^# \(FRIENDLYNAME\|DEVICENAME\|LIBPATH\)  /\1  /' \
    -e "s|^DEVICENAME .*|DEVICENAME    rwdriver:$HOME/rw-reader|" "$1"
}

have_namespaces() { unshare --mount --propagation private true 2>/dev/null; }

# check_pcscd_template TEMPLATE EMULATOR: a private pcscd (in a mount namespace of its
# own, so that the machine's is not touched) reads TEMPLATE without a word;
# completed as the documentation says, for an emulated reader, it shows the
# reader and its card.
check_pcscd_template() {
  if ! have_namespaces; then
    echo "SKIP: no mount namespace here; the template was not tried with pcscd"
    return
  fi
  local completed=$work/completed.conf
  cp "$1" "$completed"
  HOME=$work complete_template "$completed"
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
  pass "pcscd reads the template as installed without a word, and with it completed as documented shows the reader and its card"
}

# pcscd_scan LABEL: a private pcscd as the machine starts it (no --config:
# /etc/reader.conf.d), in a mount namespace of its own where that folder
# holds what the machine's holds now plus one more reader, "other serial
# reader" (the build tree's driver, a T=0 card), so that the machine's pcscd
# and its configuration are not touched. Two emulated readers run: a T=1 card
# at $work/rw-reader, the T=0 card at $work/other-reader. Prints pcsc_scan's
# output, or why pcscd did not start; the logs stay in $work.
pcscd_scan() {
  local label=$1
  unshare --mount --propagation private bash -s "$label" "$work" "$build" <<'INSIDE'
set -u
label=$1 work=$2 build=$3
if [[ -d /run/pcscd ]]; then mount -t tmpfs rw-install /run/pcscd; else mount -t tmpfs rw-install /run; mkdir -p /run/pcscd; fi
unset PCSCLITE_CSOCK_NAME
conf=$work/reader.conf.d-$label
mkdir -p "$conf"
cp -a /etc/reader.conf.d/. "$conf/"
printf '%s\n' 'FRIENDLYNAME  "other serial reader"' "DEVICENAME    $work/other-reader" \
  "LIBPATH       $build/src/pcsc/libifd-rwdriver.so" >"$conf/other-reader"
mount --bind "$conf" /etc/reader.conf.d
emulators=()
for pair in rw-reader:t1 other-reader:t0; do
  rm -f "$work/${pair%%:*}"
  "$build/tools/emulator/rw-emulator" --link "$work/${pair%%:*}" --card "${pair##*:}" >/dev/null &
  emulators+=($!)
done
for link in rw-reader other-reader; do
  for _ in $(seq 50); do [[ -e $work/$link ]] && break; sleep 0.1; done
done
log=$work/pcscd-$label.log
pcscd --foreground --debug >"$log" 2>&1 &
pid=$!
ready=0
for _ in $(seq 100); do
  if grep -q "daemon ready" "$log" 2>/dev/null && [[ -S /run/pcscd/pcscd.comm ]]; then ready=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ((ready)); then
  timeout 30 pcsc_scan -n -t 3 2>&1
  kill "$pid"
else
  echo "pcscd did not start:"
  grep -E "CRITICAL|Error|invalid" "$log" || tail -5 "$log"
  kill "$pid" 2>/dev/null
fi
wait "$pid"
kill "${emulators[@]}"
wait "${emulators[@]}"
true
INSIDE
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
  "$lib/pcsc/drivers/serial/libifd-rwdriver.so" "$lib/wireshark/plugins/rwline.lua" etc/reader.conf.d/rwdriver.conf \
  share/man/man1/rwtool.1.gz share/man/man1/rw-emulator.1.gz share/man/man1/rwsniff.1.gz \
  share/man/man3/librwdriver.3.gz \
  share/doc/rwdriver/README.md share/doc/rwdriver/LICENSE share/doc/rwdriver/CHANGELOG.md; do
  [[ -f $prefix/$f ]] || fail "not installed: $prefix/$f"
done
check_template "$prefix/etc/reader.conf.d/rwdriver.conf" "$libdir/pcsc/drivers/serial"
check_pcscd_template "$prefix/etc/reader.conf.d/rwdriver.conf" "$prefix/bin/rw-emulator"
check_man_pages "$prefix/share/man"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rwdriver)
[[ $flags == "-I$prefix/include -L$libdir -Wl,-rpath,$libdir -lrwdriver " ]] ||
  fail "pkg-config --cflags --libs rwdriver: $flags"
consumer prefix-find-package find_package -DCMAKE_PREFIX_PATH="$prefix"
run_session "$prefix/bin/rw-emulator" "$work/consumer-prefix-find-package/consumer"
pass "installed under $prefix: $(grep -c '' "$build/install_manifest.txt") files, SONAME librwdriver.so.0, eight exports, man pages, commented template; the find_package consumer ran a session"

# The components split the whole install: each file in exactly one of them,
# and none of them with what only the Debian packages hold.
echo "== cmake --install --component"
whole=$(cd "$prefix" && find . -type f -o -type l | sort)
parts=""
for component in runtime dev doc tools pcsc; do
  cmake --install "$build" --component "$component" --prefix "$work/component-$component" >/dev/null
  files=$(cd "$work/component-$component" && find . -type f -o -type l | sort)
  [[ -n $files ]] || fail "the component $component installs nothing"
  parts+=$files$'\n'
done
parts=$(sed '/^$/d' <<<"$parts" | sort)
[[ $parts == "$whole" ]] || fail "the components' files are not the whole install's once each:"$'\n'"$(diff <(echo "$whole") <(echo "$parts"))"
pass "runtime, dev, doc, tools and pcsc: each of the $(grep -c '' <<<"$whole") files of the install in exactly one"

# The integrator's own steps, as the documentation gives them: a prefix in
# the home folder, the program built with plain cc and pkg-config, run from
# there with no LD_LIBRARY_PATH; then the uninstall target.
echo "== plain cc with pkg-config, prefix of its own"
plain=$work/plain
mkdir -p "$plain/home" "$plain/app"
cp tests/install/consumer.c "$plain/app/app.c"
(
  export HOME=$plain/home
  unset PKG_CONFIG_PATH
  cd "$plain/app"
  cmake --install "$build" --prefix "$HOME/rwdriver" >/dev/null
  export PKG_CONFIG_PATH="$HOME/rwdriver/lib/pkgconfig"
  cc app.c $(pkg-config --cflags --libs rwdriver) -o app
) >"$plain/log" 2>&1 || fail "install and plain cc build under a prefix of its own: $(cat "$plain/log")"
[[ -z $(grep -rl "$work/prefix" "$plain/home/rwdriver" || true) ]] || fail "the install under \$HOME/rwdriver names the earlier prefix"
run_session "$plain/home/rwdriver/bin/rw-emulator" "$plain/app/app"
cmake --build "$build" --target uninstall >"$plain/log" 2>&1 || fail "uninstall: $(cat "$plain/log")"
[[ ! -e $plain/home/rwdriver ]] || fail "left after the uninstall target: $(find "$plain/home/rwdriver")"
pass "cc app.c \$(pkg-config --cflags --libs rwdriver) against \$HOME/rwdriver ran a session; the uninstall target took everything away"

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

# The default prefix, /usr/local, as the documentation says: install,
# ldconfig, plain cc, run; then uninstall and ldconfig again, which leaves
# /usr/local and the loader's cache as they were.
echo "== plain cc with pkg-config, default prefix /usr/local"
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [[ $configured != /usr/local ]]; then
  fail "$build is configured for the prefix $configured, not the default /usr/local"
fi
((EUID == 0)) || fail "installing into /usr/local needs root"
# The documentation's commands start with sudo; root without sudo runs them as they are.
command -v sudo >/dev/null || sudo() { "$@"; }
snapshot() { find /usr/local -xdev | sort; ldconfig -p | grep rwdriver || true; }
before=$(snapshot)
grep -q rwdriver <<<"$before" && fail "/usr/local or the loader's cache has rwdriver already:"$'\n'"$(grep rwdriver <<<"$before")"
local_app=$work/local
mkdir -p "$local_app"
# From here on, a failure undoes the install too (see cleanup).
local_installed=1
cp tests/install/consumer.c "$local_app/app.c"
(
  unset PKG_CONFIG_PATH
  cd "$local_app"
  sudo cmake --install "$build" >/dev/null
  sudo ldconfig
  cc app.c $(pkg-config --cflags --libs rwdriver) -o app
) >"$local_app/log" 2>&1 || fail "install into /usr/local and plain cc build: $(cat "$local_app/log")"
! readelf -d "$local_app/app" | grep -qiE 'rpath|runpath' || fail "the /usr/local program carries a run path"
run_session /usr/local/bin/rw-emulator "$local_app/app"
(
  sudo cmake --build "$build" --target uninstall
  sudo ldconfig
) >"$local_app/log" 2>&1 || fail "uninstall from /usr/local: $(cat "$local_app/log")"
after=$(snapshot)
[[ $after == "$before" ]] || fail "/usr/local after the uninstall is not as before:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
local_installed=
pass "installed into /usr/local, ldconfig, cc app.c \$(pkg-config --cflags --libs rwdriver) ran a session; uninstall and ldconfig left /usr/local and the loader's cache as found"

# As a subproject, built whole: the library and nothing else of this project.
for mode in subdirectory fetchcontent; do
  echo "== $mode"
  consumer "$mode" "$mode" -DRW_SOURCE_DIR="$root"
  run_session "$build/tools/emulator/rw-emulator" "$work/consumer-$mode/consumer"
  extra=$(find "$work/consumer-$mode" -type f \( -name rwtool -o -name rw-emulator -o -name rwsniff -o -name rwbench \
    -o -name 'libifd-rwdriver.so*' -o -name '*_tests' -o -name 'rwdriver.3*' \) || true)
  [[ -z $extra ]] || fail "the $mode build made more than the library:"$'\n'"$extra"
  [[ -n $(find "$work/consumer-$mode" -name 'librwdriver.so.0*') ]] || fail "the $mode build made no librwdriver.so.0"
  pass "$mode: the library alone, linked; no tools, benchmarks, PC/SC driver, tests or man pages"
done

echo "== Debian packages"
packages=(librwdriver0 librwdriver-dev libifd-rwdriver rwdriver-tools)
deb=$root/build-deb
arch=$(dpkg --print-architecture)
# The time of the last commit, as a package build of a release would take it.
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1700000000)
# build_packages: the packages from scratch in build-deb, with Debian's flags.
build_packages() {
  rm -rf "$deb"
  (
    export SOURCE_DATE_EPOCH=$epoch
    # What a Debian build passes: dpkg-buildflags, CPPFLAGS with the compiler's.
    eval "$(dpkg-buildflags --export=sh)"
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    cmake -S . -B "$deb" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
      -DRW_BUILD_TESTS=OFF -DRW_WERROR=ON
    cmake --build "$deb" -j"$jobs"
    cmake --build "$deb" --target package
  ) >"$work/deb.log" 2>&1 || fail "building the packages: $(tail -30 "$work/deb.log")"
}
deb_of() { echo "$deb/${1}_${version}_${arch}.deb"; }
build_packages
mkdir "$work/first-build"
cp "$deb"/*.deb "$work/first-build/"
build_packages
files=()
for p in "${packages[@]}"; do
  files+=("$(deb_of "$p")")
  [[ -f ${files[-1]} ]] || fail "no package ${files[-1]##*/}"
  cmp "$work/first-build/${files[-1]##*/}" "${files[-1]}" || fail "two builds with SOURCE_DATE_EPOCH=$epoch made different ${files[-1]##*/}"
done
pass "two builds from scratch with SOURCE_DATE_EPOCH=$epoch made the same ${#files[@]} packages, byte for byte"

lintian --fail-on warning "${files[@]}" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings"
pass "lintian --fail-on warning: no error and no warning in ${packages[*]}"

field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
control_files() { dpkg-deb --ctrl-tarfile "$(deb_of "$1")" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' '; }
[[ $(field libifd-rwdriver Depends) == pcscd,* ]] || fail "libifd-rwdriver does not depend on pcscd"
[[ $(field libifd-rwdriver Provides) == pcsc-ifd-handler ]] || fail "libifd-rwdriver provides '$(field libifd-rwdriver Provides)'"
for p in librwdriver0 librwdriver-dev; do
  [[ $(field "$p" Multi-Arch) == same ]] || fail "$p: Multi-Arch '$(field "$p" Multi-Arch)', not same"
done
[[ $(control_files librwdriver0) == "control md5sums shlibs symbols triggers " ]] ||
  fail "librwdriver0's control files: $(control_files librwdriver0)"
dpkg-deb --ctrl-tarfile "$(deb_of librwdriver0)" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "librwdriver0 has no ldconfig trigger"
symbols=$(dpkg-deb --ctrl-tarfile "$(deb_of librwdriver0)" | tar -xO ./symbols)
[[ $(head -1 <<<"$symbols") == "librwdriver.so.0 librwdriver0 #MINVER#" ]] || fail "symbols file: $symbols"
[[ $(sed -n 's/^ \(RW_[A-Za-z]*\)@Base .*/\1/p' <<<"$symbols" | sort | tr '\n' ' ') == "$expected_exports" ]] ||
  fail "the symbols file lists not the exports:"$'\n'"$symbols"
changelog_date=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')
for p in "${packages[@]}"; do
  for script in preinst postinst prerm postrm; do
    if dpkg-deb --ctrl-tarfile "$(deb_of "$p")" | tar -xO "./$script" 2>/dev/null | grep -qw ldconfig; then
      fail "$p's $script calls ldconfig"
    fi
  done
  trailer=$(dpkg-deb --fsys-tarfile "$(deb_of "$p")" | tar -xO "./usr/share/doc/$p/changelog.gz" | gzip -dc | grep '^ -- ')
  [[ $trailer == *"  $changelog_date" ]] || fail "$p's changelog is not dated $changelog_date: $trailer"
done
dev_docs=$(dpkg-deb -c "$(deb_of librwdriver-dev)" | awk '{print $6}' | grep '^\./usr/share/doc/' | grep -v '/$' | sort | tr '\n' ' ')
[[ $dev_docs == "./usr/share/doc/librwdriver-dev/CHANGELOG.md ./usr/share/doc/librwdriver-dev/README.md ./usr/share/doc/librwdriver-dev/changelog.gz ./usr/share/doc/librwdriver-dev/copyright " ]] ||
  fail "librwdriver-dev's documentation: $dev_docs"
pass "Provides pcsc-ifd-handler, Multi-Arch same, symbols and the ldconfig trigger, no maintainer script calling ldconfig, changelogs dated $changelog_date, the -dev docs in /usr/share/doc/librwdriver-dev"

# What the packages hold, and which of their folders the machine has already.
((EUID == 0)) || fail "installing the packages needs root"
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 && fail "$p is installed already; remove it first"
done
conffile=/etc/libifd-rwdriver/reader.conf
active=/etc/reader.conf.d/libifd-rwdriver
[[ -e $active || -e $conffile ]] && fail "$active or $conffile exists before the packages are installed"
contents=$(for f in "${files[@]}"; do dpkg-deb --fsys-tarfile "$f" | tar -t; done | sed 's|^\./|/|; s|/$||' | grep -v '^/$' | sort -u)
new_paths=()
while read -r path; do
  [[ -e $path || -L $path ]] || new_paths+=("$path")
done <<<"$contents"
while read -r path; do
  [[ -d $path && ! -L $path ]] || fail "$path exists before the packages are installed"
done < <(comm -23 <(echo "$contents") <(printf '%s\n' "${new_paths[@]}" | sort))
# The copy that postinst makes is the package's too.
new_paths+=("$active")

# apt, as a user installs and removes them (waiting for the lock should CI
# be installing something at the same time).
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=300 "$@"; }
installed_packages=("${packages[@]}")
apt_get install "${files[@]}" >"$work/apt.log" 2>&1 || fail "apt-get install: $(cat "$work/apt.log")"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_library "/usr/lib/$multiarch"
flags=$(pkg-config --cflags --libs rwdriver)
[[ $flags == "-lrwdriver " ]] || fail "pkg-config --cflags --libs rwdriver: '$flags'"
[[ $(command -v rwtool) == /usr/bin/rwtool && $(command -v rw-emulator) == /usr/bin/rw-emulator ]] ||
  fail "rwtool and rw-emulator not found in /usr/bin through PATH"
out=$(rwtool --emulate session 2>&1) || fail "rwtool --emulate session: $out"
[[ $(man -w rwtool) == /usr/share/man/man1/rwtool.1.gz ]] || fail "man -w rwtool: $(man -w rwtool 2>&1)"
check_man_pages /usr/share/man
# The line's dissector, where the system's Wireshark loads it.
if command -v tshark >/dev/null; then
  HOME=$work tshark -G plugins 2>/dev/null | grep -q "/usr/lib/$multiarch/wireshark/plugins/rwline.lua" ||
    fail "tshark -G plugins does not list rwline.lua"
fi
driver_dir=$(pkg-config --variable=usbdropdir libpcsclite)/serial
[[ -f $driver_dir/libifd-rwdriver.so ]] || fail "no libifd-rwdriver.so in pcscd's driver folder $driver_dir"
[[ $(dpkg-query -W -f='${Conffiles}' libifd-rwdriver | awk 'NF {print $1}') == "$conffile" ]] ||
  fail "libifd-rwdriver's conffiles: $(dpkg-query -W -f='${Conffiles}' libifd-rwdriver)"
check_template "$conffile" "$driver_dir"
check_template "$active" "$driver_dir"
pkg_app=$work/packages-app
mkdir -p "$pkg_app"
cp tests/install/consumer.c "$pkg_app/app.c"
(cd "$pkg_app" && cc app.c $(pkg-config --cflags --libs rwdriver) -o app) >"$pkg_app/log" 2>&1 ||
  fail "plain cc against the packages: $(cat "$pkg_app/log")"
run_session /usr/bin/rw-emulator "$pkg_app/app"
consumer packages-find-package find_package
run_session /usr/bin/rw-emulator "$work/consumer-packages-find-package/consumer"
pass "installed: SONAME and exports, pkg-config, rwtool --emulate session and man -w rwtool from the PATH, the driver in $driver_dir, the conffile $conffile and its copy $active, all comments; plain cc and find_package consumers ran a session against /usr/bin/rw-emulator"

# The driver package's life with pcscd: completed as README.Debian says,
# pcscd shows its reader beside another; removed (not purged), pcscd starts
# and serves the other reader, the conffile as the administrator left it;
# purged, nothing is left.
# This project's readers that pcsc_scan lists, without the numbers pcscd
# appends (they follow the order in which it read its files); readers that
# the machine has configured besides (a virtual reader package's) are no
# part of the comparison.
readers() {
  grep -oE '^ *Reader [0-9]+: .*' <<<"$1" | sed -E 's/^ *Reader [0-9]+: //; s/ [0-9]{2} [0-9]{2}$//' |
    grep -xE 'other serial reader|rwdriver serial reader' | sort -u | tr '\n' ';' || true
}
expect_readers() { # LABEL OUTPUT EXPECTED
  [[ $(readers "$2") == "$3" ]] || fail "pcscd $1: readers '$(readers "$2")', not '$3':"$'\n'"$2"
  [[ $(grep -c '^ *ATR: ' <<<"$2") -ge $(tr -cd ';' <<<"$3" | wc -c) ]] || fail "pcscd $1: not every reader shows its card:"$'\n'"$2"
}
if have_namespaces; then
  expect_readers "as installed" "$(pcscd_scan installed)" "other serial reader;"
fi
(
  export HOME=$work
  sed -i -e 's/^# \(FRIENDLYNAME\|DEVICENAME\|LIBPATH\)  /\1  /' \
    -e "s|^DEVICENAME .*|DEVICENAME    rwdriver:$HOME/rw-reader|" /etc/libifd-rwdriver/reader.conf
  dpkg-reconfigure libifd-rwdriver
) >"$work/complete.log" 2>&1 || fail "completing the configuration: $(cat "$work/complete.log")"
completed=$(md5sum <"$conffile")
[[ $(grep -vE '^[[:space:]]*(#|$)' "$active") == "$(grep -vE '^[[:space:]]*(#|$)' "$conffile")" ]] ||
  fail "$active does not hold the entries of $conffile:"$'\n'"$(cat "$active")"
grep -qx "DEVICENAME    rwdriver:$work/rw-reader" "$active" || fail "$active does not name the emulated reader"
if have_namespaces; then
  out=$(pcscd_scan completed)
  expect_readers "completed" "$out" "other serial reader;rwdriver serial reader;"
  grep -q "ATR: 3B F9" <<<"$out" || fail "pcscd completed: no ATR of the T=1 card:"$'\n'"$out"
fi
apt_get remove libifd-rwdriver >"$work/remove.log" 2>&1 ||
  fail "apt-get remove libifd-rwdriver: $(cat "$work/remove.log")"
[[ ! -e $active && ! -e $driver_dir/libifd-rwdriver.so ]] || fail "the driver or $active is left after the remove"
[[ $(md5sum <"$conffile") == "$completed" ]] || fail "$conffile changed on remove"
if have_namespaces; then
  expect_readers "after the remove" "$(pcscd_scan removed)" "other serial reader;"
  pass "pcscd: the other reader as installed; both readers and their cards once completed and reconfigured; after apt-get remove it starts and serves the other reader"
else
  echo "SKIP: no mount namespace here; pcscd was not started with the packages' configuration"
fi

apt_get remove "${packages[@]}" >"$work/apt.log" 2>&1 || fail "apt-get remove: $(cat "$work/apt.log")"
left=$(for path in "${new_paths[@]}"; do [[ -e $path || -L $path ]] && echo "$path"; done | sort | tr '\n' ' ' || true)
expected_left="$conffile "
[[ " ${new_paths[*]} " == *" /etc/libifd-rwdriver "* ]] && expected_left="/etc/libifd-rwdriver $expected_left"
[[ $left == "$expected_left" ]] || fail "left after the remove: '$left', not '$expected_left'"
# The other packages have no conffile: removed, dpkg has forgotten them.
apt_get purge libifd-rwdriver >"$work/apt.log" 2>&1 || fail "apt-get purge libifd-rwdriver: $(cat "$work/apt.log")"
installed_packages=()
left=$(for path in "${new_paths[@]}"; do [[ -e $path || -L $path ]] && echo "$path"; done || true)
[[ -z $left ]] || fail "left after apt-get purge:"$'\n'"$left"
for p in "${packages[@]}"; do
  ! dpkg -s "$p" >/dev/null 2>&1 || fail "dpkg still has $p after the purge: $(dpkg -s "$p" | grep '^Status')"
done
pass "removed, only the completed conffile is left (unchanged); purged, nothing (${#new_paths[@]} paths checked)"

echo "install tests passed"
