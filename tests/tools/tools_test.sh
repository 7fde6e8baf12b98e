#!/usr/bin/env bash
# yolctl and oxil-settings as a user runs them: exit status, standard output
# and standard error for each case of the table below, on a store made from
# examples/settings.ini.
#   tools_test.sh YOLCTL OXIL_SETTINGS EXAMPLE_INI [YOLBUS_LISTEN]
# With YOLCONFIG_TEST_STORE=postgres:CLUSTER_ENV the stores of the table are
# databases in that test cluster (tests/pg/cluster) instead of SQLite files;
# the same table must then give the same answers, and no output may show a
# password.
set -uo pipefail
yolctl=$1
settings=$2
example=$3
listen=${4:-}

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

# matches FILE PATTERN: the whole of FILE, line ends included, matches the
# extended regular expression (bash's, where '^' and '$' are the start and the
# end of the text and a newline is a character like any other).
matches() {
  local text
  text=$(cat "$1" && printf x)
  text=${text%x}
  [[ $text =~ $2 ]]
}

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
  elif ! matches "$work/out" "$out_re"; then
    problem+=" stdout lacks /$out_re/;"
  fi
  if [ "$err_re" = '^$' ]; then
    [ -z "$err" ] || problem+=" stderr not empty;"
  elif ! matches "$work/err" "$err_re"; then
    problem+=" stderr lacks /$err_re/;"
  fi
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    printf 'FAIL %s:%s\n  command: %s\n  stdout: %s\n  stderr: %s\n' \
      "$name" "$problem" "$*" "$out" "$err"
  fi
}

# refute NAME PATTERN: the standard error of the case just run must not match.
refute() {
  cases=$((cases + 1))
  if matches "$work/err" "$2"; then
    failures=$((failures + 1))
    printf 'FAIL %s: stderr matches /%s/:\n  %s\n' "$1" "$2" "$(cat "$work/err")"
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
# Input past the import's limit stops at once and names the limit: an
# endless one, and a file by its size alone (sparse: no disk is used).
from_zero() { "$@" </dev/zero; }
expect "import of an endless file" 1 '^$' \
  '^oxil-settings: /dev/zero is larger than the import limit of 256 MiB \(268435456 bytes\); nothing was imported
$' "$settings" import "$store" /dev/zero
expect "import of an endless standard input" 1 '^$' \
  '<standard input> is larger than the import limit of 256 MiB \(268435456 bytes\); nothing was imported' \
  from_zero "$settings" import "$store" -
truncate -s 300M "$work/huge.ini"
expect "import of a file past the limit" 1 '^$' \
  'huge\.ini is larger than the import limit of 256 MiB \(268435456 bytes\); nothing was imported' \
  "$settings" import "$store" "$work/huge.ini"
rm -f "$work/huge.ini"
if ! $on_postgres; then
  # One byte past SQLite's limit for a text.
  { printf '[/big/]\nfirst = v\n[/bigger/]\nv = '; head -c 67108865 /dev/zero | tr '\0' x; printf '\n'; } \
    >"$work/long.ini"
  expect "import of a value past the store's limit" 1 '^$' \
    "importing .*long\.ini into .* failed \(.*past the store's limit of 64 MiB, 67108864 bytes.*\); the store is unchanged" \
    "$settings" import "$store" "$work/long.ini"
  refute "the limit, not a constraint" 'NOT NULL'
  rm -f "$work/long.ini"
fi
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
expect "set after --" 0 '^$' '^oxil-settings: note: created the new group /g/
$' "$settings" set "$store" /g/ k -- -v
expect "set replaces" 0 '^$' '^$' "$settings" set "$store" /g/ k w
expect "get what was set" 0 '^w
$' '^$' "$settings" get "$store" /g/ k

expect "set, path without its final /" 1 '^$' \
  "no group /oxil/sac/services/alarm; did you mean /oxil/sac/services/alarm/\\?.*end in '/'.*nothing was changed: give --force to create it" \
  "$settings" set "$store" /oxil/sac/services/alarm moduleid 5
expect "get after the refused set" 1 '^$' 'no group /oxil/sac/services/alarm in ' \
  "$settings" get "$store" /oxil/sac/services/alarm
expect "set --force, path without its final /" 0 '^$' \
  "note: created the new group /oxil/sac/services/alarm; did you mean /oxil/sac/services/alarm/\\?.*end in '/'" \
  "$settings" set --force "$store" /oxil/sac/services/alarm moduleid 5
expect "set, path without its leading /" 1 '^$' 'no group oxil/sac/services/billing/; did you mean /oxil/sac/services/billing/\?; nothing was changed' \
  "$settings" set "$store" oxil/sac/services/billing/ moduleid 5
expect "set --force, path without its leading /" 0 '^$' 'group oxil/sac/services/billing/; did you mean /oxil/sac/services/billing/\?' \
  "$settings" set "$store" oxil/sac/services/billing/ moduleid 5 --force
# A path near an existing group is refused, naming it: letter case, blanks
# at either end, one typing error. On a store of its own, so that the
# groups it creates change no count below.
new_store_into near near
"$settings" init "$near" && "$settings" import "$near" "$example"
for near_path in /oxil/sac/services/Alarm/ ' /oxil/sac/services/alarm/' '/oxil/sac/services/alarm/ ' \
  /oxil/sac/service/alarm/ /oxil/sac/services/alarms/; do
  expect "set, near an existing group << '$near_path'" 1 '^$' \
    "^oxil-settings: no group .*; did you mean /oxil/sac/services/alarm/\\?.*; nothing was changed: give --force to create it" \
    "$settings" set "$near" "$near_path" moduleid 5
done
expect "set --force, near an existing group" 0 '^$' \
  'note: created the new group /oxil/sac/services/Alarm/; did you mean /oxil/sac/services/alarm/\?' \
  "$settings" set --force "$near" /oxil/sac/services/Alarm/ moduleid 5
expect "set, a sibling that differs by a digit" 0 '^$' '^oxil-settings: note: created the new group /oxil/node3/sac/netmon/
$' "$settings" set "$near" /oxil/node3/sac/netmon/ svctype netmonsvc
expect "get, path without its final /" 1 '^$' 'no group /oxil/sac/services/trace in .*; did you mean /oxil/sac/services/trace/\?' \
  "$settings" get "$store" /oxil/sac/services/trace
expect "version" 0 '^oxil-settings [0-9]+\.[0-9]+\.[0-9]+
$' '^$' "$settings" --version
printf '\xef\xbb\xbf[/bom/]\r\nk = v\r\n' >"$work/bom.ini"
expect "import, byte order mark" 0 '^$' '^$' "$settings" import "$store" "$work/bom.ini"
expect "get what the marked file held" 0 '^v
$' '^$' "$settings" get "$store" /bom/ k
if ! $on_postgres; then
  sqlite3 "$work/foreign.db" 'CREATE TABLE customers(id); CREATE TABLE orders(id);'
  expect "init of a foreign SQLite file" 1 '^$' \
    'foreign\.db already holds other tables \(customers, orders\).*--force to add .*; nothing was changed' \
    "$settings" init "$work/foreign.db"
  expect "export after the refused init" 1 '^$' 'foreign\.db is not a settings store' \
    "$settings" export "$work/foreign.db"
  refute "said once" 'not a settings store.*not a settings store'
  expect "init --force" 0 '^$' '^$' "$settings" init --force "$work/foreign.db"
  expect "export after init --force" 0 '^$' '^$' "$settings" export "$work/foreign.db"
fi

if ! $on_postgres; then
  # restore: the backup is left as it was, and named as a backup.
  sqlite3 "$store" ".backup '$work/backup.db'"
  sqlite3 "$work/backup.db" 'PRAGMA journal_mode = wal' >/dev/null
  expect "restore from a WAL backup" 0 '^$' '^$' "$settings" restore "$store" "$work/backup.db"
  for beside in -wal -shm; do
    cases=$((cases + 1))
    if [ -e "$work/backup.db$beside" ]; then
      failures=$((failures + 1))
      echo "FAIL restore left backup.db$beside beside the backup"
    fi
  done
  expect "restore from a missing backup" 1 '^$' \
    '^oxil-settings: the backup .*/nosuch\.db does not exist: check its path; the store is unchanged
$' "$settings" restore "$store" "$work/nosuch.db"
  expect "restore from a text file" 1 '^$' \
    'the backup .*/text\.db is not a settings store \(file is not a database\); the store is unchanged' \
    "$settings" restore "$store" "$work/text.db"
  # renew on a store made before the change log: nothing to renew, said so.
  sqlite3 "$work/prelog.db" 'CREATE TABLE tbl_setting_group (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
    CREATE TABLE tbl_setting_para (id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL);'
  expect "renew without a change log" 1 '^$' \
    "prelog\.db has no change log, so there is no epoch to renew.*'oxil-settings init .*prelog\.db'" \
    "$settings" renew "$work/prelog.db"
  expect "renew" 0 '^$' '^$' "$settings" renew "$store"
fi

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
expect "lookup, agent missing" 1 '^$' \
  'no agent id and module id for service report: no agent group for "svcagent = printagent" in OXIL_SETTINGS_DB=.*: add one such as /oxil/agents/printagent/' \
  with_store "$store" "$yolctl" lookup report --json
expect "lookup, unknown service" 1 '^$' 'for service nosuch: OXIL_SETTINGS_DB=.* holds no group /oxil/sac/services/nosuch/
$' \
  with_store "$store" "$yolctl" lookup nosuch
expect "lookup, mistyped service" 1 '^$' 'for service alrm: OXIL_SETTINGS_DB=.* holds no group /oxil/sac/services/alrm/; did you mean alarm\?
$' with_store "$store" "$yolctl" lookup alrm
expect "lookup, node service" 1 '^$' 'holds no group /oxil/sac/services/netmon/ \(a lookup reads only that group; netmon is configured under /oxil/node1/sac/netmon/\)' \
  with_store "$store" "$yolctl" lookup netmon
"$settings" set "$store" /oxil/sac/services/lonely/ svctype lonelysvc 2>/dev/null
"$settings" set "$store" /oxil/sac/services/bare/ svcagent bareagent 2>/dev/null
"$settings" set "$store" /oxil/agents/bareagent/ note "no numbers" 2>/dev/null
expect "lookup, no svcagent" 1 '^$' 'for service lonely: its group /oxil/sac/services/lonely/ has no "svcagent"' \
  with_store "$store" "$yolctl" lookup lonely
expect "lookup, agent group without agentid" 1 '^$' \
  'for service bare: the agent group /oxil/agents/bareagent/ that "svcagent = bareagent" names has no "agentid"' \
  with_store "$store" "$yolctl" lookup bare
expect "lookup, name with a /" 1 '^$' "a service name is not empty and holds no '/'" \
  with_store "$store" "$yolctl" lookup a/b
expect "lookup of a missing file" 1 '^$' 'for service alarm: the settings store cannot be opened \(settings library code 2.*OXIL_SETTINGS_DB=.*/none\.db names an existing, readable file' \
  with_store "$work/none.db" "$yolctl" lookup alarm
expect "lookup of a text file" 1 '^$' 'for service alarm: OXIL_SETTINGS_DB=.*/text\.db is not a settings store' \
  with_store "$work/text.db" "$yolctl" lookup alarm
refute "said once" 'not a settings store.*not a settings store'
expect "list, PostgreSQL server down" 1 '^$' \
  'cannot be opened \(settings library code 2; .*Connection refused.*\): check that the server of OXIL_SETTINGS_DB=host=127\.0\.0\.1 port=1 dbname=x connect_timeout=3 runs' \
  with_store "host=127.0.0.1 port=1 dbname=x connect_timeout=3" "$yolctl" list
refute "no file advice for PostgreSQL" $'readable file|\t'
expect "lookup, PostgreSQL server down" 1 '^$' 'for service alarm: the settings store cannot be opened .*Connection refused' \
  with_store "host=127.0.0.1 port=1 dbname=x connect_timeout=3" "$yolctl" lookup alarm
expect "list, mistyped libpq keyword" 1 '^$' \
  'not a valid PostgreSQL connection string \(unknown keyword "prot" \(did you mean "port"\?\)\)' \
  with_store "host=127.0.0.1 prot=5432" "$yolctl" list
expect "list --long" 0 'netmonsvc +netmon +nodeagent +103 +3 +21  /oxil/node1/sac/netmon/
netmonsvc +netmon +nodeagent +103 +3 +22  /oxil/node2/sac/netmon/' '^$' \
  with_store "$store" "$yolctl" list --long
expect "list --long --json" 0 '"moduleId": 22,
    "group": "/oxil/node2/sac/netmon/"' '^$' with_store "$store" "$yolctl" list --json --long
"$settings" set "$store" /oxil/sac/services/evil/ svctype $'x\nforged\e]0;t\a' 2>/dev/null
"$settings" set "$store" /oxil/sac/services/evil/ svcagent faultagent 2>/dev/null
expect "list escapes control characters" 0 'x\\x0aforged\\x1b\]0;t\\x07 +evil' '^$' \
  with_store "$store" "$yolctl" list
cases=$((cases + 1))
if grep -q $'^forged\|\e' "$work/out"; then
  failures=$((failures + 1))
  echo "FAIL a stored newline or escape reached the table raw"
fi
expect "list --json keeps the text" 0 '"type": "x\\nforged\\u001b\]0;t\\u0007"' '^$' \
  with_store "$store" "$yolctl" list --json
expect "lookup without store" 1 '^$' 'OXIL_SETTINGS_DB is not set' "$yolctl" lookup alarm
expect "send without endpoint" 0 '^$' 'YOL_BUS_ENDPOINT is not set, so the bus library had nowhere' \
  "$yolctl" send 7 hello
# Port 1 on loopback: nothing listens there, and the refusal comes at once.
expect "send to a listener that is down" 1 '^$' '^yolctl: no bus peer takes connections at YOL_BUS_ENDPOINT=corbaloc::127\.0\.0\.1:1/YolBus \(127\.0\.0\.1:1: Connection refused\), so the message was not posted: start the peer' \
  env YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" send -1 hello
expect "send, malformed endpoint" 1 '^$' 'YOL_BUS_ENDPOINT=garbage cannot work, so the message was not posted: .*corbaloc::HOST' \
  env YOL_BUS_ENDPOINT=garbage "$yolctl" send 7 hello
expect "send, endpoint without corbaloc" 1 '^$' 'YOL_BUS_ENDPOINT=127\.0\.0\.1:38123 cannot work.*corbaloc::HOST' \
  env YOL_BUS_ENDPOINT=127.0.0.1:38123 "$yolctl" send 7 hello
# On PostgreSQL, check says which server it reached: the test cluster's
# only one takes writes.
server_line=
if $on_postgres; then server_line='  server +the primary \(takes writes\)
'; fi
expect "check without settings" 1 'OXIL_SETTINGS_DB is not set
bus +YOL_BUS_ENDPOINT is not set' '^yolctl: no settings store is configured' "$yolctl" check
expect "check, bus peer down" 1 'settings store +OXIL_SETTINGS_DB=.* \((SQLite file|PostgreSQL)\)
  opens +yes
  schema +the settings tables
  contents +23 groups, 8 services, 3 agents
  change check +[a-zA-Z_ ]+ \((the|not the) fast one\)
'"$server_line"'  change log +(yes|no): a reload after a change reads (only what changed|the whole store)
(  log state +version [0-9]+ of epoch [0-9]+
  one behind +a host there reads only what changed
  from version 1 +a host there reads only what changed
  other epoch +a host there reads the whole store \(another epoch\)
)?bus +YOL_BUS_ENDPOINT=corbaloc::127\.0\.0\.1:1/YolBus
  parses +yes: 127\.0\.0\.1:1, object key YolBus
  connects +no' \
  '^yolctl: no bus peer takes connections at YOL_BUS_ENDPOINT=corbaloc::127\.0\.0\.1:1/YolBus \(127\.0\.0\.1:1: Connection refused\)' \
  env OXIL_SETTINGS_DB="$store" YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" check
expect "check --json" 1 '"ok": false,
  "problem": "no bus peer takes connections.*"services": 8,
    "agents": 3,.*"changeLog": (true|false).*"reloadOtherEpoch": ("another epoch"|null)' '^yolctl: no bus peer' \
  env OXIL_SETTINGS_DB="$store" YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" check --json
expect "check of a text file" 1 '  opens +yes
  schema +not a settings store \(file is not a database\)' 'OXIL_SETTINGS_DB=.*/text\.db is not a settings store' \
  env OXIL_SETTINGS_DB="$work/text.db" YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" check
if ! $on_postgres; then
  sqlite3 "$work/other.db" 'CREATE TABLE customers(id);'
  expect "check of a foreign SQLite file" 1 '  schema +not a settings store \(it has no table [a-z_]+\)' \
    'OXIL_SETTINGS_DB=.*/other\.db is not a settings store' \
    env OXIL_SETTINGS_DB="$work/other.db" YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" check
  cases=$((cases + 1))
  if grep -q 'not a settings store (not a settings store' "$work/out"; then
    failures=$((failures + 1))
    echo "FAIL check says 'not a settings store' twice: $(cat "$work/out")"
  fi
fi
expect "check, mistyped connection string" 1 '  opens +no' \
  'OXIL_SETTINGS_DB=hots=db1 dbname=x is taken for the path of an SQLite file, yet it starts a word with "hots=", like the connection keyword "host"' \
  env OXIL_SETTINGS_DB="hots=db1 dbname=x" YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" check
for variable in OXIL_SETTINGS_PG_TIMEOUT=5s OXIL_SETTINGS_PG_TIMEOUT=0 OXIL_SETTINGS_PG_TIMEOUT=abc \
  OXIL_SETTINGS_PG_TIMEOUT=99999 OXIL_SETTINGS_STALE_IF_ERROR=5s OXIL_SETTINGS_FRESHNESS=Strict; do
  expect "check, malformed << $variable" 1 "
note: ${variable//./\\.} is (no|neither) [^
]* the default" '^yolctl: no bus peer' \
    env "$variable" OXIL_SETTINGS_DB="$store" YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:1/YolBus "$yolctl" check
done
expect "check, bare IPv6 endpoint" 1 '  parses +no' 'YOL_BUS_ENDPOINT=corbaloc:::1/YolBus cannot work: .*an IPv6 address goes in brackets: \[::1\]:2809' \
  env OXIL_SETTINGS_DB="$store" YOL_BUS_ENDPOINT=corbaloc:::1/YolBus "$yolctl" check
expect "check, malformed endpoint" 1 '  parses +no' 'YOL_BUS_ENDPOINT=garbage cannot work: .*corbaloc::HOST' \
  env OXIL_SETTINGS_DB="$store" YOL_BUS_ENDPOINT=garbage "$yolctl" check
expect "unknown command" 2 '^$' "unknown command 'frob' \\(commands" "$yolctl" frob
refute "nothing near frob" 'did you mean'
expect "mistyped command" 2 '^$' "^yolctl: unknown command 'lst'; did you mean list\\?" "$yolctl" lst
expect "mistyped top-level option" 2 '^$' \
  "^yolctl: '--versoin' is no option of yolctl; did you mean --version\\?.*
Run with --help" "$yolctl" --versoin
refute "the hint alone" 'A subcommand is required' 
expect "no command" 2 '^$' 'A subcommand is required' "$yolctl"
expect "unknown option" 2 '^$' 'not expected: --bogus' "$yolctl" list --bogus
expect "mistyped option" 2 '^$' "'--jsn' is no option of list; did you mean --json\\?" "$yolctl" list --jsn
refute "no -- hint for a mistyped option" 'write --'
expect "short option" 2 '^$' "'-j' is no option of list; did you mean --json\\?" "$yolctl" list -j
expect "option before the command" 2 '^$' "'--json' goes after the command, as in: yolctl list --json" \
  "$yolctl" --json list
# A message text is data: no option is read after the code.
for text in -x -hi -help --help --json '-high load'; do
  expect "text like an option << $text" 0 '^$' '^yolctl: YOL_BUS_ENDPOINT is not set' \
    "$yolctl" send 7 "$text"
done
expect "send, two texts" 2 '^$' "^yolctl: send takes one TEXT, and 'b' is one word too many: quote a text with blanks, as in: yolctl send 7 \"a b\"" \
  "$yolctl" send 7 a b
expect "joined help flag" 2 '^$' "^yolctl: '-hx' is no option \(-h takes nothing joined to it\); if it is a value, write -- before it" \
  "$yolctl" lookup -hx
expect "mistyped help" 2 '^$' "^yolctl: '--hlep' is no option of yolctl; did you mean --help\?" "$yolctl" --hlep
expect "help command" 0 'Usage: yolctl \[OPTIONS\] SUBCOMMAND' '^$' "$yolctl" help
expect "help of a command" 0 'Usage: yolctl lookup \[OPTIONS\] NAME' '^$' "$yolctl" help lookup
expect "version" 0 '^yolctl [0-9]+\.[0-9]+\.[0-9]+
$' '^$' "$yolctl" --version
expect "help" 0 'OXIL_SETTINGS_DB.*YOL_BUS_ENDPOINT' '^$' "$yolctl" --help
expect "send help" 0 'CODE INT REQUIRED .*TEXT TEXT REQUIRED .*reports nothing back' '^$' "$yolctl" send --help
expect "check help" 0 'the server line.*the change log line.*OXIL_SETTINGS_PG_TIMEOUT' '^$' "$yolctl" check --help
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
  expect "malformed URI" 1 '^$' 'cannot open settings store: not a valid PostgreSQL connection string.*correct it' \
    "$settings" export "$uri?bogus=1"
  expect "database without tables" 1 '^$' "is not a settings store.*'oxil-settings init' on the database" \
    "$settings" export "$bare"
  expect "import into a database without tables" 1 '^$' "is not a settings store" \
    "$settings" import "$bare" "$example"
  expect "list, password in the string" 0 '^TYPE' '^$' with_store "$uri" "$yolctl" list
fi

# --- yolbus-listen
if [ -n "$listen" ]; then
  expect "listener version" 0 '^yolbus-listen [0-9]+\.[0-9]+\.[0-9]+
$' '^$' "$listen" --version
  expect "listener, mistyped option" 2 '^$' "did you mean --port\\?" "$listen" --prot 5
  for port in abc 0 65536 80x; do
    expect "listener, bad port << $port" 2 '^$' \
      "^--port: a port is a whole number from 1 to 65535, not '$port'" "$listen" --port "$port"
  done
  for host in 'a b' '::1]' '[localhost]' $'evil\e]0;t' 'fe80::1%lo'; do
    expect "listener, bad host << $host" 2 '^$' \
      '^yolbus-listen: not a host name or address: .*\(give a name, an IPv4 address or an IPv6 address such as ::1 or \[::1\]\)
$' "$listen" --host "$host" --port 5
    refute "listener, bad host << $host: no raw escape" $'\e'
  done
fi

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
