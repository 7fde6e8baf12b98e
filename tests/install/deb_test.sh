#!/usr/bin/env bash
# CPack's Debian package of the build: it is made, installs to /usr, and holds
# the libraries, the headers and both package descriptions, and the programs
# with their man pages exactly when the build made them.
#   deb_test.sh BUILD_DIR WORK_DIR [TOOLS [MAN]]   (ON or OFF, default ON)
set -euo pipefail
build=$1 work=$2 tools=${3:-ON} man=${4:-ON}
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work" -maxdepth 1 -name 'yolconfig_*.deb' -print -quit)
[ -n "$deb" ] || { echo "FAIL no package in $work"; cat "$work/cpack.log"; exit 1; }
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
failures=0
cases=0
has() {
  cases=$((cases + 1))
  grep -qxF "$1" "$work/contents" || { echo "FAIL $1 is not in $(basename "$deb")"; failures=$((failures + 1)); }
}
lacks() {
  cases=$((cases + 1))
  if grep -q "$1" "$work/contents"; then
    echo "FAIL $(basename "$deb") holds $(grep "$1" "$work/contents" | head -n 1), which the build did not make"
    failures=$((failures + 1))
  fi
}
for file in ./usr/lib/libyolconfig.so.1 ./usr/lib/libyolconfig.so ./usr/lib/liboxilsettingsdb.so.1 \
  ./usr/include/yolconfig/YolConfig.h ./usr/include/yolconfig/interfaces/settingsdb/SimGroup.h \
  ./usr/lib/pkgconfig/yolconfig.pc ./usr/lib/cmake/yolconfig/yolconfigConfig.cmake; do
  has "$file"
done
if [ "$tools" = ON ]; then
  has ./usr/bin/yolctl
  has ./usr/bin/oxil-settings
else
  lacks '^\./usr/bin/.'
fi
if [ "$man" = ON ]; then
  # Compressed, as Debian keeps man pages.
  has ./usr/share/man/man1/yolctl.1.gz
  has ./usr/share/man/man1/oxil-settings.1.gz
  lacks '^\./usr/share/man/man1/.*\.1$'
else
  lacks '^\./usr/share/man/.'
fi
cases=$((cases + 1))
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libsqlite3*) ;;
  *) echo "FAIL Depends lacks the SQLite library: $depends"; failures=$((failures + 1)) ;;
esac
echo "$((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
