#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds a host program against
# that copy twice, with find_package(yolconfig) and with pkg-config as the
# README writes them, and runs each on a store written by the installed
# oxil-settings (by sqlite3 from the schema when the tools were not built).
#   install_test.sh BUILD_DIR WORK_DIR HOST_SOURCE FIXTURE CXX GENERATOR FLAGS TOOLS MAN SCHEMA
# TOOLS and MAN (ON or OFF): whether the build made the programs and their
# man pages, which must then be installed, and otherwise must not be.
set -euo pipefail
build=$1 work=$2 host=$3 fixture=$4 cxx=$5 generator=$6 flags=${7:-} tools=${8:-ON} man=${9:-ON}
schema=${10:-}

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

step "programs and man pages: tools $tools, man pages $man"
for program in yolctl oxil-settings yolbus-listen; do
  for file in "bin/$program" "share/man/man1/$program.1.gz"; do
    wanted=$tools
    case $file in share/*) wanted=$man ;; esac
    if [ "$wanted" = ON ] && [ ! -e "$prefix/$file" ]; then
      echo "FAIL $file is not installed"
      exit 1
    elif [ "$wanted" = OFF ] && [ -e "$prefix/$file" ]; then
      echo "FAIL $file is installed, but the build did not make it"
      exit 1
    fi
  done
  # Compressed as a Debian package keeps it, and man reads it.
  page=$prefix/share/man/man1/$program.1.gz
  if [ "$man" = ON ] && ! gzip -dc "$page" | grep -q '^\.TH '; then
    echo "FAIL $page is no compressed man page"
    exit 1
  fi
done

export OXIL_SETTINGS_DB=$work/settings.db
if [ "$tools" = ON ]; then
  step "store from the installed oxil-settings"
  "$prefix/bin/oxil-settings" init "$OXIL_SETTINGS_DB"
  "$prefix/bin/oxil-settings" import "$OXIL_SETTINGS_DB" "$fixture"
else
  step "store from the schema, by sqlite3"
  # The fixture's plain lines: [PATH] and NAME = VALUE.
  {
    cat "$schema"
    awk '/^\[/ { path = substr($0, 2, length($0) - 2);
                 printf "INSERT INTO tbl_setting_group(name) VALUES (\x27%s\x27);\n", path }
         / = / { split($0, kv, " = ");
                 printf "INSERT INTO tbl_setting_para(group_id, name, value) SELECT id, \x27%s\x27, \x27%s\x27 FROM tbl_setting_group WHERE name = \x27%s\x27;\n", kv[1], kv[2], path }' "$fixture"
  } | sqlite3 "$OXIL_SETTINGS_DB"
fi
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

step "pkg-config yolconfig, as the README has it"
# The .pc file sits in the library folder's pkgconfig/, which pkg-config
# searches only when told; the host finds the library by the rpath it gets
# from the same .pc file.
libdir=$(realpath --relative-to="$prefix" "$(dirname "$(find "$prefix" -name libyolconfig.so -print -quit)")")
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ -f "$PKG_CONFIG_PATH/yolconfig.pc" ] || { echo "FAIL no yolconfig.pc in $PKG_CONFIG_PATH"; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$host/host.cpp" -o "$work/pc-host" \
  $(pkg-config --cflags --libs yolconfig) -Wl,-rpath,"$(realpath "$(pkg-config --variable=libdir yolconfig)")"
check_run "$work/pc-host"
# The rpath is the library folder itself, not a path through pkgconfig/.
rpath=$(readelf -d "$work/pc-host" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
if [ "$rpath" != "$(realpath "$prefix/$libdir")" ]; then
  echo "FAIL the pkg-config host's run-time path is $rpath, not $(realpath "$prefix/$libdir")"
  exit 1
fi
echo "4 passed, 0 failed"
