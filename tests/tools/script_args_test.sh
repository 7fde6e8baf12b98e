#!/usr/bin/env bash
# The scripts check their arguments before they start work, and --help
# answers at once: every row must end without installing or building
# anything. cmake, apt-get, dpkg-query and sudo are stand-ins here that
# leave a mark, so that a row that starts work fails instead of building.
#   script_args_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/yolconfig-script-args.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in cmake apt-get dpkg-query sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/started"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH" YOLCONFIG_BUILD_DIR="$work/build" YOLCONFIG_BENCH_DIR="$work/build"

failures=0
# script | arguments | exit status | a line of the output (standard output for
# status 0, standard error otherwise) matches
rows=(
  "fuzz|abc|2|^usage: scripts/fuzz"
  "fuzz|0|2|^usage: scripts/fuzz"
  "fuzz|5s|2|^usage: scripts/fuzz"
  "fuzz|10 nosuch|2|no fuzz target 'nosuch'"
  "fuzz|10 ../fuzz|2|no fuzz target"
  "fuzz|--help|0|^usage: scripts/fuzz"
  "netscale|--help|0|^usage: "
  "netscale|--namespaces abc|2|invalid int value"
  "scale|--help|0|--profile"
  "scale|--hosts abc|2|--hosts takes counts"
  "scale|--profile slow|2|invalid choice"
  "demo|--help|0|^The quick start"
  "demo|extra|2|^usage: scripts/demo"
  "test|--help|0|^The test command"
  "test|extra|2|^usage: scripts/test"
  "bench|--help|0|REPETITIONS"
  "bench|abc|2|^usage: scripts/bench"
  "bench|3 4|2|^usage: scripts/bench"
)
for row in "${rows[@]}"; do
  IFS='|' read -r script args want pattern <<<"$row"
  rm -f "$work/started"
  # shellcheck disable=SC2086 # the arguments are words
  (cd "$source_dir" && timeout 60 bash "scripts/$script" $args >"$work/out" 2>"$work/err")
  status=$?
  shown=$work/err
  [ "$want" = 0 ] && shown=$work/out
  problem=""
  if [ "$status" != "$want" ]; then
    problem="exit $status, want $want"
  elif ! grep -qE -- "$pattern" "$shown"; then
    problem="no line matches '$pattern'"
  elif [ -e "$work/started" ]; then
    problem="it started work: $(head -1 "$work/started")"
  elif [ -e "$work/build" ]; then
    problem="it made the build folder"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL scripts/$script $args: $problem"
    sed 's/^/  out: /' "$work/out" | head -5
    sed 's/^/  err: /' "$work/err" | head -5
    failures=$((failures + 1))
  fi
done
if ((failures)); then
  echo "$failures of ${#rows[@]} rows failed"
  exit 1
fi
echo "all ${#rows[@]} rows passed"
