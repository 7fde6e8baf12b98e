#!/usr/bin/env bash
# CPack's Debian package of the build: it is made, installs to /usr, and holds
# the libraries, the programs, the headers and both package descriptions.
#   deb_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work" -maxdepth 1 -name 'yolconfig_*.deb' -print -quit)
[ -n "$deb" ] || { echo "FAIL no package in $work"; cat "$work/cpack.log"; exit 1; }
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
failures=0
for file in ./usr/lib/libyolconfig.so.1 ./usr/lib/libyolconfig.so ./usr/lib/liboxilsettingsdb.so.1 \
  ./usr/include/yolconfig/YolConfig.h ./usr/include/yolconfig/interfaces/settingsdb/SimGroup.h \
  ./usr/lib/pkgconfig/yolconfig.pc ./usr/lib/cmake/yolconfig/yolconfigConfig.cmake \
  ./usr/bin/yolctl ./usr/bin/oxil-settings; do
  grep -qxF "$file" "$work/contents" || { echo "FAIL $file is not in $(basename "$deb")"; failures=$((failures + 1)); }
done
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libsqlite3*) ;;
  *) echo "FAIL Depends lacks the SQLite library: $depends"; failures=$((failures + 1)) ;;
esac
echo "$((10 - failures)) passed, $failures failed"
[ "$failures" = 0 ]
