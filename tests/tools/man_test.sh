#!/usr/bin/env bash
# Each program's man page holds its description (help2man turns its own usage
# line into the synopsis) and the usage line of every command its --help lists.
#   man_test.sh MAN_DIR PROGRAM...
set -uo pipefail
mandir=$1
shift
failures=0
cases=0

# usage PROGRAM [COMMAND]: the "Usage:" line of a command's --help, or the
# program's description.
usage() {
  if [ $# = 1 ]; then "$1" --help | head -n 1; else "$@" --help | grep -m 1 '^Usage: '; fi
}
# The page's text with help2man's and ManCommands' roff escapes undone.
page_text() { sed -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' "$1"; }

for program in "$@"; do
  name=$(basename "$program")
  page=$mandir/$name.1
  cases=$((cases + 1))
  if [ ! -f "$page" ]; then
    failures=$((failures + 1))
    echo "FAIL $name has no man page at $page"
    continue
  fi
  text=$(page_text "$page")
  # Commands as the program's own --help lists them, after "Subcommands:".
  commands=$("$program" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}')
  for command in "" $commands; do
    cases=$((cases + 1))
    # shellcheck disable=SC2086
    line=$(usage "$program" $command)
    if [ -z "$line" ]; then
      failures=$((failures + 1))
      echo "FAIL $name $command --help has no usage line or description"
    elif ! grep -qF -- "$line" <<<"$text"; then
      failures=$((failures + 1))
      echo "FAIL the page of $name lacks the usage line of '${command:-$name}': $line"
    fi
  done
done
# Lines of a command's own footer that a page must keep (help2man reflows
# them, so each is matched across line ends): PROGRAM|TEXT.
for row in "yolctl|the server line" "yolctl|the change log line" "yolctl|no option is read after CODE"; do
  name=${row%%|*}
  want=${row#*|}
  page=$mandir/$name.1
  [ -f "$page" ] || continue
  cases=$((cases + 1))
  if ! page_text "$page" | tr '\n' ' ' | tr -s ' ' | grep -qF -- "$want"; then
    failures=$((failures + 1))
    echo "FAIL the page of $name lacks '$want'"
  fi
done
echo "$((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
