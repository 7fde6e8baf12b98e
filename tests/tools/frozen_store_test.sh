#!/usr/bin/env bash
# yolctl against a PostgreSQL server that takes connections and never
# answers: each command waits for it once (one connection, the connect
# bound), fails with one reason line, and says that it is waiting only on a
# terminal. On a terminal, oxil-settings says so too, and yolctl check names
# the bus, not the store, while a bus peer of the same kind keeps it waiting.
#   frozen_store_test.sh YOLCTL [OXIL_SETTINGS]
set -uo pipefail
yolctl=$1
settings=${2:-}
work=$(mktemp -d)
listener=
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
cases=0
fail() {
  failures=$((failures + 1))
  printf 'FAIL %s\n' "$*"
}

# Accepts every connection, records it, and holds it without a byte.
python3 - "$work/port" "$work/accepted" <<'PY' &
import os, socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    with open(sys.argv[2], "a") as f:
        f.write("connection\n")
PY
listener=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
[ -f "$work/port" ] || { echo "FAIL the silent server did not start"; exit 1; }
# libpq's shortest connect bound is 2 s.
export OXIL_SETTINGS_DB="host=127.0.0.1 port=$(cat "$work/port") dbname=frozen connect_timeout=2"
unset YOL_BUS_ENDPOINT

connections() { if [ -f "$work/accepted" ]; then wc -l <"$work/accepted"; else echo 0; fi; }

for command in "list --json" "lookup alarm" "check --json"; do
  cases=$((cases + 1))
  rm -f "$work/accepted"
  # shellcheck disable=SC2086
  "$yolctl" $command >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" = 1 ] || fail "$command: status $status, wanted 1"
  [ "$(connections)" = 1 ] || fail "$command: $(connections) connections to the silent server, wanted 1"
  grep -q 'cannot be opened' "$work/err" || fail "$command: no reason on stderr: $(cat "$work/err")"
  grep -q 'waiting' "$work/err" "$work/out" && fail "$command: a waiting line without a terminal"
  case $command in
    check*) python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/out" ||
      fail "$command: stdout is not JSON: $(cat "$work/out")" ;;
    *) [ -s "$work/out" ] && fail "$command: stdout not empty: $(cat "$work/out")" ;;
  esac
  [ "$(wc -l <"$work/err")" = 1 ] || fail "$command: more than one line on stderr: $(cat "$work/err")"
done

cases=$((cases + 1))
if ! command -v script >/dev/null; then
  echo "SKIP the waiting line on a terminal: no script(1) to give yolctl one"
else
  script -qefc "$yolctl lookup alarm" /dev/null >"$work/tty" 2>&1 </dev/null
  grep -q '^yolctl: waiting for the settings store OXIL_SETTINGS_DB=.*frozen' "$work/tty" ||
    fail "on a terminal: no waiting line: $(cat "$work/tty")"
  grep -q 'cannot be opened' "$work/tty" || fail "on a terminal: no reason: $(cat "$work/tty")"
  # The same silent server as a bus peer: it takes the connection and
  # answers no LocateRequest.
  cases=$((cases + 1))
  bus="corbaloc::127.0.0.1:$(cat "$work/port")/YolBus"
  script -qefc "env -u OXIL_SETTINGS_DB YOL_BUS_ENDPOINT=$bus $yolctl check" /dev/null >"$work/tty" 2>&1 </dev/null
  grep -q "^yolctl: waiting for the bus peer at YOL_BUS_ENDPOINT=$bus to take a connection" "$work/tty" ||
    fail "check on a terminal, silent bus peer: no line naming the bus: $(cat "$work/tty")"
  grep -q 'waiting for the settings store' "$work/tty" &&
    fail "check on a terminal, silent bus peer: a line naming the store: $(cat "$work/tty")"
  if [ -n "$settings" ]; then
    for command in "get" "export"; do
      cases=$((cases + 1))
      args=""
      [ "$command" = get ] && args="/oxil/"
      script -qefc "$settings $command '$OXIL_SETTINGS_DB' $args" /dev/null >"$work/tty" 2>&1 </dev/null
      grep -q '^oxil-settings: waiting for the settings store .*frozen.* to answer' "$work/tty" ||
        fail "oxil-settings $command on a terminal: no waiting line: $(cat "$work/tty")"
    done
  fi
fi
echo "$((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
