#!/usr/bin/env bash
# yolctl and oxil-settings as a user runs them: exit status, standard output
# and standard error for each case of the table below, on a store made from
# examples/settings.ini.
#   tools_test.sh YOLCTL OXIL_SETTINGS EXAMPLE_INI
# With YOLCONFIG_TEST_STORE=postgres:CLUSTER_ENV the stores of the table are
# databases in that test cluster (tests/pg/cluster) instead of SQLite files;
# the same table must then give the same answers, and no output may show a
# password.
set -uo pipefail
yolctl=$1
settings=$2
example=$3

work=$(mktemp -d)
databases=()
cleanup() {
  local db
  for db in "${databases[@]}"; do
    "${psql[@]}" -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
cases=0
secrets=()

on_postgres=false
case ${YOLCONFIG_TEST_STORE:-} in
  postgres:*)
    on_postgres=true
    cluster_env=${YOLCONFIG_TEST_STORE#postgres:}
    if [ ! -f "$cluster_env" ]; then
      echo "FAIL the PostgreSQL test cluster is not running ($cluster_env is missing)"
      echo "0 passed, 1 failed"
      exit 1
    fi
    # shellcheck disable=SC1090
    . "$cluster_env"
    psql=("$YOLPG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$YOLPG_HOST" -p "$YOLPG_PORT" -U "$YOLPG_ADMIN")
    secrets=("$YOLPG_WRITER_PASSWORD" "$YOLPG_READER_PASSWORD")
    # The table's stores name no password: libpq finds it in the password
    # file, as a deployment keeps it.
    export PGPASSFILE=$work/pgpass
    printf '*:*:*:%s:%s\n' "$YOLPG_WRITER" "$YOLPG_WRITER_PASSWORD" >"$PGPASSFILE"
    chmod 600 "$PGPASSFILE"
    ;;
esac

# new_store NAME: the location of a new, empty store (a file not made yet, or
# an empty database).
new_store() {
  if ! $on_postgres; then
    echo "$work/$1.db"
    return
  fi
  local db
  db=yol_tools_$$_$1
  "${psql[@]}" -d postgres -c "CREATE DATABASE $db OWNER $YOLPG_WRITER" >/dev/null || exit 1
  echo "host=$YOLPG_HOST port=$YOLPG_PORT dbname=$db user=$YOLPG_WRITER"
}
# Not in a subshell: new_store records the database for the cleanup.
new_store_into() {
  local out
  out=$(new_store "$2") || exit 1
  if $on_postgres; then databases+=("yol_tools_$$_$2"); fi
  printf -v "$1" '%s' "$out"
}
new_store_into store settings
new_store_into copy copy

# expect NAME STATUS STDOUT_PATTERN STDERR_PATTERN COMMAND...
# Patterns are extended regular expressions over the whole output; '^$'
# demands an empty one.
expect() {
  local name=$1 status=$2 out_re=$3 err_re=$4
  shift 4
  cases=$((cases + 1))
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  local out err problem=""
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  [ "$got" = "$status" ] || problem+=" status $got, wanted $status;"
  local secret
  for secret in "${secrets[@]}"; do
    if grep -qF -- "$secret" "$work/out" "$work/err"; then problem+=" shows a password;"; fi
  done
  if [ "$out_re" = '^$' ]; then
    [ -z "$out" ] || problem+=" stdout not empty;"
  elif ! grep -Eqz -- "$out_re" "$work/out"; then
    problem+=" stdout lacks /$out_re/;"
  fi
  if [ "$err_re" = '^$' ]; then
    [ -z "$err" ] || problem+=" stderr not empty;"
  elif ! grep -Eqz -- "$err_re" "$work/err"; then
    problem+=" stderr lacks /$err_re/;"
  fi
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    printf 'FAIL %s:%s\n  command: %s\n  stdout: %s\n  stderr: %s\n' \
      "$name" "$problem" "$*" "$out" "$err"
  fi
}

unset OXIL_SETTINGS_DB YOL_BUS_ENDPOINT
with_store() { OXIL_SETTINGS_DB=$1 "${@:2}"; }

printf '[/a/]\nk = v\nthis line has no equals sign\n' >"$work/bad.ini"
printf 'not a settings store\n' >"$work/text.db"

# --- oxil-settings
expect "init" 0 '^$' '^$' "$settings" init "$store"
expect "import example" 0 '^$' '^$' "$settings" import "$store" "$example"
expect "init again keeps data" 0 '^$' '^$' "$settings" init "$store"
expect "get group" 0 '^\[/oxil/sac/services/alarm/\]
svctype = alarmsvc
svcagent = faultagent
moduleid = 3
$' '^$' "$settings" get "$store" /oxil/sac/services/alarm/
expect "get entry" 0 '^faultagent
$' '^$' "$settings" get "$store" /oxil/sac/services/alarm/ svcagent
expect "get missing group" 1 '^$' 'no group /nope/ in ' "$settings" get "$store" /nope/
expect "get missing entry" 1 '^$' 'no entry nope in group /oxil/sac/services/alarm/' \
  "$settings" get "$store" /oxil/sac/services/alarm/ nope
"$settings" export "$store" >"$work/before.ini"
expect "import bad line" 1 '^$' 'bad\.ini:3: expected .name = value. \(nothing was imported\)' \
  "$settings" import "$store" "$work/bad.ini"
expect "import missing file" 1 '^$' 'cannot read .*/missing\.ini: No such file or directory' \
  "$settings" import "$store" "$work/missing.ini"
expect "import into missing store" 1 '^$' "create the store with 'oxil-settings init" \
  "$settings" import "$work/none.db" "$example"
expect "export of a text file" 1 '^$' 'text\.db is not a settings store' \
  "$settings" export "$work/text.db"
expect "export of a missing store" 1 '^$' 'cannot open settings store .*/none\.db' \
  "$settings" export "$work/none.db"
expect "init in a missing folder" 1 '^$' 'cannot create settings store .*folder exists' \
  "$settings" init "$work/no/such/dir.db"
# The failed imports above changed nothing.
"$settings" export "$store" >"$work/after.ini"
cases=$((cases + 1))
if ! cmp -s "$work/before.ini" "$work/after.ini"; then
  failures=$((failures + 1))
  echo "FAIL failed imports changed the store:"
  diff "$work/before.ini" "$work/after.ini"
fi
expect "unknown command" 2 '^$' "unknown command 'frob'" "$settings" frob
expect "no command" 2 '^$' 'A subcommand is required' "$settings"
expect "missing argument" 2 '^$' 'VALUE is required' "$settings" set "$store" /g/ k
expect "value like an option" 2 '^$' 'write -- before it' "$settings" set "$store" /g/ k -v
expect "help" 0 'Settings file format' '^$' "$settings" --help
expect "set after --" 0 '^$' '^$' "$settings" set "$store" /g/ k -- -v
expect "set replaces" 0 '^$' '^$' "$settings" set "$store" /g/ k w
expect "get what was set" 0 '^w
$' '^$' "$settings" get "$store" /g/ k

# An import of an export gives the same store, byte for byte.
"$settings" export "$store" >"$work/after.ini"
"$settings" init "$copy" && "$settings" import "$copy" "$work/after.ini"
cases=$((cases + 1))
if ! "$settings" export "$copy" | cmp -s - "$work/after.ini"; then
  failures=$((failures + 1))
  echo "FAIL export, import, export is not byte-exact"
fi

# --- yolctl
expect "list without store" 1 '^$' 'no settings store is configured.*set OXIL_SETTINGS_DB' \
  "$yolctl" list --json
expect "list of a missing file" 1 '^$' 'cannot be opened.*OXIL_SETTINGS_DB=.*/none\.db' \
  with_store "$work/none.db" "$yolctl" list --json
expect "list of a text file" 1 '^$' 'OXIL_SETTINGS_DB=.*/text\.db is not a settings store' \
  with_store "$work/text.db" "$yolctl" list --json
expect "list" 0 '^TYPE        NAME     AGENT        AGENT ID  AGENT HANDLE  MODULE ID
alarmsvc    alarm    faultagent        101             1          3
billingsvc  billing  chargeagent       102             2         12
tracesvc    trace    faultagent        101             1          1
reportsvc   report   printagent          0             0          8
netmonsvc   netmon   nodeagent         103             3         21
netmonsvc   netmon   nodeagent         103             3         22
backupsvc   backup   chargeagent       102             2         23
$' '^$' with_store "$store" "$yolctl" list
expect "list --json" 0 '^\[
  \{
    "type": "alarmsvc",
    "name": "alarm",
    "agent": "faultagent",
    "agentId": 101,
    "agentHandle": 1,
    "moduleId": 3
  \},
.*"name": "backup".*\]
$' '^$' with_store "$store" "$yolctl" list --json
expect "lookup" 0 '^agent id:  101
module id: 3
$' '^$' with_store "$store" "$yolctl" lookup alarm
expect "lookup --json" 0 '^\{
  "name": "billing",
  "agentId": 102,
  "moduleId": 12
\}
$' '^$' with_store "$store" "$yolctl" lookup billing --json
expect "lookup, agent missing" 1 '^$' 'no agent id and module id for service report: check .*/oxil/sac/services/report/' \
  with_store "$store" "$yolctl" lookup report --json
expect "lookup, unknown service" 1 '^$' 'for service nosuch: check that OXIL_SETTINGS_DB=' \
  with_store "$store" "$yolctl" lookup nosuch
expect "lookup without store" 1 '^$' 'OXIL_SETTINGS_DB is not set' "$yolctl" lookup alarm
expect "send without endpoint" 0 '^$' 'YOL_BUS_ENDPOINT is not set, so the bus library had nowhere' \
  "$yolctl" send 7 hello
# Port 1 on loopback: nothing listens there, and the refusal comes at once.
expect "send to a listener that is down" 0 '^$' 'for YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus; it reports no outcome' \
  env YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" send -1 hello
expect "unknown command" 2 '^$' "unknown command 'frob'" "$yolctl" frob
expect "no command" 2 '^$' 'A subcommand is required' "$yolctl"
expect "unknown option" 2 '^$' 'not expected: --bogus' "$yolctl" list --bogus
expect "help" 0 'OXIL_SETTINGS_DB.*YOL_BUS_ENDPOINT' '^$' "$yolctl" --help
expect "send help" 0 'reports nothing back' '^$' "$yolctl" send --help
expect "lookup without name" 2 '^$' 'NAME is required' "$yolctl" lookup
expect "send non-integer" 2 '^$' "CODE must be a decimal integer.*'1x'" "$yolctl" send 1x hi
expect "send hex" 2 '^$' "CODE must be a decimal integer.*'0x10'" "$yolctl" send 0x10 hi
expect "send too large" 2 '^$' "CODE must be a decimal integer" "$yolctl" send 2147483648 hi
expect "send without text" 2 '^$' 'TEXT is required' "$yolctl" send 5

# --- PostgreSQL locations
if $on_postgres; then
  base="host=$YOLPG_HOST port=$YOLPG_PORT"
  with_password="$base dbname=yol_tools_$$_settings user=$YOLPG_WRITER password=$YOLPG_WRITER_PASSWORD"
  socket=${YOLPG_HOST//\//%2F}
  uri="postgresql://$YOLPG_WRITER:$YOLPG_WRITER_PASSWORD@$socket:$YOLPG_PORT/yol_tools_$$_settings"
  new_store_into bare bare
  "$settings" export "$store" >"$work/expected.ini"
  expect "export, password in the string" 0 '^\[' '^$' "$settings" export "$with_password"
  cases=$((cases + 1))
  if ! cmp -s "$work/out" "$work/expected.ini"; then
    failures=$((failures + 1))
    echo "FAIL the export through a URI differs"
  fi
  expect "export through a URI" 0 '^\[' '^$' "$settings" export "$uri"
  expect "export of a missing database" 1 '^$' \
    "cannot open settings store .*dbname=yol_none.*: check the server, the database, the role" \
    "$settings" export "$base dbname=yol_none user=$YOLPG_WRITER password=$YOLPG_WRITER_PASSWORD"
  expect "init of a missing database" 1 '^$' 'cannot open settings store .*database "yol_none" does not exist' \
    "$settings" init "$base dbname=yol_none user=$YOLPG_WRITER password=$YOLPG_WRITER_PASSWORD"
  expect "wrong password" 1 '^$' 'cannot open settings store .*password authentication failed' \
    "$settings" set "$base dbname=yol_none user=$YOLPG_WRITER password=wrong" /g/ k v
  expect "malformed URI" 1 '^$' 'cannot open settings store \(malformed PostgreSQL connection string\).*check its syntax' \
    "$settings" export "$uri?bogus=1"
  expect "database without tables" 1 '^$' "is not a settings store.*'oxil-settings init' on the database" \
    "$settings" export "$bare"
  expect "import into a database without tables" 1 '^$' "is not a settings store" \
    "$settings" import "$bare" "$example"
  expect "list, password in the string" 0 '^TYPE' '^$' with_store "$uri" "$yolctl" list
fi

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
