#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds a host program against
# that copy twice, with find_package(yolconfig) and with pkg-config, and runs
# each on a store written by the installed oxil-settings.
#   install_test.sh BUILD_DIR WORK_DIR HOST_SOURCE FIXTURE CXX GENERATOR [FLAGS]
set -euo pipefail
build=$1 work=$2 host=$3 fixture=$4 cxx=$5 generator=$6 flags=${7:-}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
step() { echo "--- $*"; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

step "libraries under their SONAMEs"
for lib in "$prefix"/lib*/lib*.so.*.*.*; do
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ -z "$soname" ] || [ "$(readlink -f "$(dirname "$lib")/$soname")" != "$(readlink -f "$lib")" ]; then
    echo "FAIL $lib: SONAME '$soname' is not installed as a link to it"
    exit 1
  fi
  echo "$(basename "$lib"): $soname"
done

step "store from the installed oxil-settings"
"$prefix/bin/oxil-settings" init "$work/settings.db"
"$prefix/bin/oxil-settings" import "$work/settings.db" "$fixture"
export OXIL_SETTINGS_DB=$work/settings.db

expected="alarmsvc alarm ag1 12 7 3"
check_run() {
  local program=$1 output library
  output=$("$program")
  echo "$output"
  if [ "$(head -n 1 <<<"$output")" != "$expected" ]; then
    echo "FAIL $program listed something else than: $expected"
    exit 1
  fi
  # The library must be the installed copy, not the build tree's.
  library=$(realpath "$(sed -n 's/^library //p' <<<"$output")")
  case "$library" in
    "$(realpath "$prefix")"/*) ;;
    *) echo "FAIL $program loaded $library, not the one in $prefix"; exit 1 ;;
  esac
}

step "find_package(yolconfig)"
cmake -S "$host" -B "$work/cmake-host" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/cmake-host.log"
cmake --build "$work/cmake-host" >>"$work/cmake-host.log"
check_run "$work/cmake-host/host"

step "pkg-config yolconfig"
pcdir=$(dirname "$(find "$prefix" -name yolconfig.pc -print -quit)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir yolconfig)
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$host/host.cpp" -o "$work/pc-host" \
  $(pkg-config --cflags --libs yolconfig) -Wl,-rpath,"$libdir"
check_run "$work/pc-host"
echo "2 passed, 0 failed"
