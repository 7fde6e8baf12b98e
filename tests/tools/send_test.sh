#!/usr/bin/env bash
# yolctl send end to end: each case of the table goes through libyolconfig
# and the bus to the reference listener, whose output must show exactly the
# code and text that were given, in order; the same for a listener with
# --json, which reads the text as UTF-8. yolctl check must find the listener,
# and a second listener on its port must say in one line that it is in use.
# Then the listener is stopped, and a send must exit 1 naming the refusal.
#   send_test.sh YOLCTL YOLBUS_LISTEN OXIL_SETTINGS EXAMPLE_INI
set -uo pipefail
yolctl=$1
listen=$2
settings=$3
example=$4

work=$(mktemp -d)
listener=""
json_listener=""
cleanup() {
  local p
  for p in $listener $json_listener; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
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

# start_listener OUT READY ARGS...: a listener on a free port that printed a
# line matching READY into OUT; its pid in $started, its port in
# $started_port; ARGS go to the listener.
start_listener() {
  local out=$1 ready=$2
  shift 2
  started=""
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    started_port=$((20000 + RANDOM % 40000))
    "$listen" --exit-with-parent --host 127.0.0.1 --port "$started_port" "$@" >"$out" 2>"$out.err" &
    started=$!
    wait_for_lines "$out" 1 "$ready" "$started" && return 0
    kill "$started" 2>/dev/null
    wait "$started" 2>/dev/null
    started=""
  done
  echo "FAIL the listener did not start:"
  cat "$out.err"
  return 1
}
start_listener "$work/listener.out" '^ready ' || exit 1
listener=$started
port=$started_port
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
# Whatever the text begins with, it is the text.
send "message code=5 text=\"-high load\" $record" 5 "-high load"
send "message code=7 text=\"-h\" $record" 7 -h
send "message code=7 text=\"--help\" $record" 7 --help
send "message code=-7 text=\"--\" $record" -7 --

cases=$((cases + 1))
if ! wait_for_lines "$work/listener.out" "${#expected[@]}" '^message ' "$listener"; then
  failures=$((failures + 1))
  echo "FAIL the listener did not receive ${#expected[@]} messages"
fi
if ! diff <(printf '%s\n' "${expected[@]}") <(grep '^message ' "$work/listener.out"); then
  failures=$((failures + 1))
  echo "FAIL the listener received other messages than sent (above: < sent, > received)"
fi

# --json: the text read as UTF-8, U+FFFD for what is not.
start_listener "$work/json.out" '"event":"ready"' --json || exit 1
json_listener=$started
json_expected=(
  '{"event":"message","code":7,"text":"héllo ✓","record":[1,0,66,1,0,5,0]}'
  $'{"event":"message","code":8,"text":"h\xef\xbf\xbdllo","record":[1,0,66,1,0,5,0]}'
)
YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:$started_port/YolBus "$yolctl" send 7 "héllo ✓" 2>/dev/null
YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:$started_port/YolBus "$yolctl" send 8 $'h\xe9llo' 2>/dev/null
cases=$((cases + 1))
wait_for_lines "$work/json.out" 2 '"event":"message"' "$json_listener"
if ! diff <(printf '%s\n' "${json_expected[@]}") <(grep '"event":"message"' "$work/json.out"); then
  failures=$((failures + 1))
  echo "FAIL the JSON listener showed other texts (above: < expected, > shown)"
fi

# A second listener on the same port: one line of its own, no ORB log.
cases=$((cases + 1))
"$listen" --exit-with-parent --host 127.0.0.1 --port "$port" >"$work/second.out" 2>"$work/second.err"
status=$?
if [ "$status" != 1 ] || [ "$(cat "$work/second.err")" != "yolbus-listen: port $port on 127.0.0.1 is in use" ]; then
  failures=$((failures + 1))
  echo "FAIL a second listener on port $port: status $status, stderr:"
  cat "$work/second.err"
fi

# yolctl check finds the listener (and sends nothing to it).
"$settings" init "$work/settings.db" && "$settings" import "$work/settings.db" "$example"
cases=$((cases + 1))
if ! OXIL_SETTINGS_DB=$work/settings.db "$yolctl" check >"$work/out" 2>"$work/err" ||
  ! grep -q "^  connects        yes, to 127.0.0.1:$port (no message was sent)$" "$work/out" ||
  ! grep -q '^all is well$' "$work/out" || [ -s "$work/err" ]; then
  failures=$((failures + 1))
  echo "FAIL check with a listener:"
  cat "$work/out" "$work/err"
fi
cases=$((cases + 1))
if [ "$(grep -c '^message ' "$work/listener.out")" != "${#expected[@]}" ]; then
  failures=$((failures + 1))
  echo "FAIL check sent a message"
fi

# A wrong object key: check asks the listener with a LocateRequest and names
# the key; send hears OBJECT_NOT_EXIST and says so; the listener notes the
# request on standard error in one line, the key's control octets escaped.
cases=$((cases + 1))
if OXIL_SETTINGS_DB=$work/settings.db YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:$port/WrongKey \
  "$yolctl" check >"$work/out" 2>"$work/err" ||
  ! grep -q "^  object          no, the peer at 127.0.0.1:$port has no object WrongKey$" "$work/out" ||
  ! grep -q "^yolctl: the bus peer at 127.0.0.1:$port has no object with key WrongKey (it answered a LocateRequest with UNKNOWN_OBJECT)" "$work/err"; then
  failures=$((failures + 1))
  echo "FAIL check with a wrong object key:"
  cat "$work/out" "$work/err"
fi
cases=$((cases + 1))
if YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:$port/Wrong%0aKey "$yolctl" send 9 lost 2>"$work/err" ||
  ! grep -q '^yolctl: the bus peer has no object with key Wrong\\x0aKey (it answered OBJECT_NOT_EXIST), so the message was not delivered' "$work/err"; then
  failures=$((failures + 1))
  echo "FAIL send to a wrong object key:"
  cat "$work/err"
fi
cases=$((cases + 1))
if ! wait_for_lines "$work/listener.out.err" 1 'no object with key' "$listener" ||
  [ "$(grep -c 'no object with key' "$work/listener.out.err")" != 1 ] ||
  ! grep -q '^yolbus-listen: no object with key "Wrong\\x0aKey" here (op83031 from giop:tcp:127\.0\.0\.1:[0-9]*)$' "$work/listener.out.err"; then
  failures=$((failures + 1))
  echo "FAIL the listener's note on the wrong key:"
  cat "$work/listener.out.err"
fi

# A bare IPv6 address for the listener, where this machine has IPv6 loopback.
if ip -6 addr show dev lo 2>/dev/null | grep -q 'inet6 ::1/'; then
  v6_port=$((20000 + RANDOM % 40000))
  "$listen" --exit-with-parent --host ::1 --port "$v6_port" >"$work/v6.out" 2>"$work/v6.err" &
  v6=$!
  cases=$((cases + 1))
  if ! wait_for_lines "$work/v6.out" 1 "^ready corbaloc::\[::1\]:$v6_port/YolBus$" "$v6" ||
    ! YOL_BUS_ENDPOINT="corbaloc::[::1]:$v6_port/YolBus" "$yolctl" send 6 six 2>/dev/null ||
    ! wait_for_lines "$work/v6.out" 1 '^message code=6 text="six"' "$v6"; then
    failures=$((failures + 1))
    echo "FAIL a listener on --host ::1 (its port $v6_port may have been taken):"
    cat "$work/v6.out" "$work/v6.err"
  fi
  kill "$v6" 2>/dev/null
  wait "$v6" 2>/dev/null
else
  echo "skipped: the listener on --host ::1 (no IPv6 loopback here)"
fi

# A listener that is down: the call returns, and the status and the reason
# say that nothing was posted.
kill "$listener"
wait "$listener" 2>/dev/null
listener=""
cases=$((cases + 1))
"$yolctl" send 8 late 2>"$work/err"
status=$?
if [ "$status" != 1 ] ||
  ! grep -q "^yolctl: no bus peer takes connections at YOL_BUS_ENDPOINT=corbaloc::127\.0\.0\.1:$port/YolBus (127\.0\.0\.1:$port: Connection refused), so the message was not posted" "$work/err"; then
  failures=$((failures + 1))
  echo "FAIL send to a stopped listener:"
  cat "$work/err"
fi

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
