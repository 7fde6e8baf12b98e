#!/usr/bin/env bash
# yolctl send end to end: each case of the table goes through libyolconfig
# and the bus to the reference listener, whose output must show exactly the
# code and text that were given, in order. Then the listener is stopped and a
# send must still exit 0 with its note.
#   send_test.sh YOLCTL YOLBUS_LISTEN
set -uo pipefail
yolctl=$1
listen=$2

work=$(mktemp -d)
listener=""
cleanup() {
  if [ -n "$listener" ]; then
    kill "$listener" 2>/dev/null
    wait "$listener" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 10 s for file $1 to hold $2 lines matching $3 while process $4 lives.
wait_for_lines() {
  for _ in $(seq 100); do
    [ "$(grep -c -- "$3" "$1" 2>/dev/null)" -ge "$2" ] && return 0
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

for _ in 1 2 3 4 5 6 7 8 9 10; do
  port=$((20000 + RANDOM % 40000))
  "$listen" --host 127.0.0.1 --port "$port" >"$work/listener.out" 2>"$work/listener.err" &
  listener=$!
  wait_for_lines "$work/listener.out" 1 '^ready ' "$listener" && break
  kill "$listener" 2>/dev/null
  wait "$listener" 2>/dev/null
  listener=""
done
if [ -z "$listener" ]; then
  echo "FAIL the listener did not start:"
  cat "$work/listener.err"
  exit 1
fi
export YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:$port/YolBus

record="record=1,0,66,1,0,5,0"
failures=0
cases=0
expected=()
# send EXPECTED_LINE ARGS...: one message, the line the listener must print.
send() {
  local line=$1
  shift
  cases=$((cases + 1))
  expected+=("$line")
  if ! "$yolctl" send "$@" >"$work/out" 2>"$work/err" || [ -s "$work/out" ] ||
    ! grep -q "handed to the bus library for YOL_BUS_ENDPOINT=$YOL_BUS_ENDPOINT" "$work/err"; then
    failures=$((failures + 1))
    echo "FAIL send $*: status or output"
    cat "$work/out" "$work/err"
  fi
}
send "message code=7 text=\"hello\" $record" 7 hello
send "message code=-1 text=\"\" $record" -1 ""
send "message code=2147483647 text=\"a\\\"b\\\\c\" $record" 2147483647 'a"b\c'
send "message code=-2147483648 text=\"-dash\" $record" -- -2147483648 -dash
send "message code=10 text=\"h\\xc3\\xa9llo world\" $record" +010 "héllo world"

cases=$((cases + 1))
if ! wait_for_lines "$work/listener.out" "${#expected[@]}" '^message ' "$listener"; then
  failures=$((failures + 1))
  echo "FAIL the listener did not receive ${#expected[@]} messages"
fi
if ! diff <(printf '%s\n' "${expected[@]}") <(grep '^message ' "$work/listener.out"); then
  failures=$((failures + 1))
  echo "FAIL the listener received other messages than sent (above: < sent, > received)"
fi

# A listener that is down: the call returns, the status is 0, the note is there.
kill "$listener"
wait "$listener" 2>/dev/null
listener=""
cases=$((cases + 1))
if ! "$yolctl" send 8 late 2>"$work/err" || ! grep -q "reports no outcome" "$work/err"; then
  failures=$((failures + 1))
  echo "FAIL send to a stopped listener:"
  cat "$work/err"
fi

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
