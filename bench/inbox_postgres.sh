#!/bin/sh
# `inbox` on a PostgreSQL journal against the same on the SQLite file: nothing new and 100 new,
# each run on a connection of its own and through PgBouncer (transaction pooling); `recent 20`;
# `recent 1` while a listener stores a burst; then bench/inbox_wait.py on the PostgreSQL journal
# (push to line, CPU per message handed out, an idle wait's CPU, and how long its session had been
# idle).
#
#   bench/inbox_postgres.sh [BUILD_DIR]   (default: build; needs corvel-dingtalk, journal-gen and
#                                          dingtalk-sandbox built, PostgreSQL's server and pgbouncer
#                                          installed)
#
# Starts a throw-away PostgreSQL cluster on a free loopback port (as `nobody` when run as root,
# SCRAM login over TCP, fsync on), a journal of 10,000 received messages in both, and the sandbox
# for the listener. Prints hyperfine's figures, then the medians and their ratios to SQLite.
set -eu

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
. "$(dirname "$0")/postgres_cluster.sh"
uri="postgresql://corvel:$password@127.0.0.1:$port/bench"
PGPASSWORD=$password "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel -d postgres -c 'CREATE DATABASE bench'
psql_bench() { PGPASSWORD=$password "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel -d bench "$@"; }

export HOME="$work/home" CORVEL_HOME="$work/fleet"
mkdir -p "$HOME"
unset CORVEL_DINGTALK_JOURNAL
journal="$CORVEL_HOME/var/dingtalk/messages.db"
# journal-gen --owner-only writes every message from staff-owner-1: allowed, so each is printed.
"$bin/corvel-dingtalk" allow add staff-owner-1 --role owner --name Ada >/dev/null
"$bin/journal-gen" fill "$journal" 10000 --owner-only
"$bin/corvel-dingtalk" inbox > /dev/null
CORVEL_DINGTALK_JOURNAL=$uri "$bin/corvel-dingtalk" import "$journal"

rewind_file="$bin/journal-gen rewind $journal 100"
rewind_postgres="$pg_bin/psql -q -h 127.0.0.1 -p $port -U corvel -d bench -c 'UPDATE messages SET claimed = 0 WHERE rowid > (SELECT max(rowid) - 100 FROM messages)'"
export PGPASSWORD=$password
# `recent` before the 100 made new again, and after a VACUUM: each time they are claimed once more,
# and the dead rows that leaves (until autovacuum comes) lie where `recent` reads.
measure() {  # NAME, with CORVEL_DINGTALK_JOURNAL as the run should see it
  [ -n "${CORVEL_DINGTALK_JOURNAL:-}" ] && psql_bench -c 'VACUUM ANALYZE'
  hyperfine -N --warmup 5 --runs 60 --export-json "$work/$1-none.json" -n "$1: nothing new" "$bin/corvel-dingtalk inbox"
  hyperfine -N --warmup 5 --runs 60 --export-json "$work/$1-recent.json" -n "$1: recent 20" "$bin/corvel-dingtalk recent 20"
  rewind=$rewind_postgres
  [ -z "${CORVEL_DINGTALK_JOURNAL:-}" ] && rewind=$rewind_file
  hyperfine --warmup 3 --runs 40 --export-json "$work/$1-100.json" --prepare "$rewind" \
    -n "$1: 100 new" "$bin/corvel-dingtalk inbox > /dev/null"
}

measure sqlite
CORVEL_DINGTALK_JOURNAL=$uri
export CORVEL_DINGTALK_JOURNAL
measure postgres-own

# PgBouncer in front, as a fleet runs it for many short clients: transaction pooling, clients logging
# in with SCRAM against the server's own secret, a pool of 20 server connections kept open.
mkdir -p "$work/pgbouncer"
bouncer_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
secret=$(psql_bench -At -c "SELECT rolpassword FROM pg_authid WHERE rolname = 'corvel'")
printf '"corvel" "%s"\n' "$secret" > "$work/pgbouncer/userlist.txt"
cat > "$work/pgbouncer/pgbouncer.ini" <<INI
[databases]
* = host=127.0.0.1 port=$port
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $work/pgbouncer/userlist.txt
pool_mode = transaction
default_pool_size = 20
pidfile = $work/pgbouncer/pid
logfile = $work/pgbouncer/log
INI
[ "$(id -u)" -eq 0 ] && chown -R nobody "$work/pgbouncer"
as_server pgbouncer -d "$work/pgbouncer/pgbouncer.ini"
pids="$pids $(cat "$work/pgbouncer/pid")"
while ! python3 -c "import socket; socket.create_connection(('127.0.0.1', $bouncer_port), 1)" 2>/dev/null; do sleep 0.05; done
CORVEL_DINGTALK_JOURNAL="postgresql://corvel:$password@127.0.0.1:$bouncer_port/bench"
measure postgres-pgbouncer
CORVEL_DINGTALK_JOURNAL=$uri
"$bin/dingtalk-sandbox" --quiet > "$work/sandbox.out" &
pids="$pids $!"
while [ ! -s "$work/sandbox.out" ]; do sleep 0.05; done
CORVEL_DINGTALK_API_BASE=$(head -n1 "$work/sandbox.out") DINGTALK_CLIENT_ID=sandbox-client-id \
  DINGTALK_CLIENT_SECRET=sandbox-client-secret "$bin/corvel-dingtalk" listen --quiet 2>"$work/listen.err" &
pids="$pids $!"
until [ "$(psql_bench -Atc "SELECT count(*) FROM meta WHERE key LIKE 'listener:%'")" = 1 ]; do sleep 0.1; done

# At the limit: the listener storing a burst of 100,000 while `recent 1` runs.
curl -s -o /dev/null -X POST "$(head -n1 "$work/sandbox.out")/_sandbox/stream/burst" \
  -d '{"count":100000,"prefix":"burst-","text":"burst message"}'
sleep 1
hyperfine -N --runs 30 --export-json "$work/burst-own.json" -n "during a burst: own connection" \
  "$bin/corvel-dingtalk recent 1"

median() { sed -n 's/^ *"median": *\([0-9.e-]*\),*$/\1/p' "$work/$1.json"; }
echo
echo "medians (ms) and ratios to SQLite:"
for case in none 100 recent; do
  base=$(median "sqlite-$case")
  for name in sqlite postgres-own postgres-pgbouncer; do
    awk -v name="$name" -v case="$case" -v m="$(median "$name-$case")" -v b="$base" \
      'BEGIN { printf "  %-18s %-5s %7.2f ms  %5.2fx\n", name, case, m * 1000, m / b }'
  done
done
echo "recent 1 while the listener stores a burst of 100,000:"
awk -v m="$(median burst-own)" 'BEGIN { printf "  %-15s %7.2f ms\n", "own connection", m * 1000 }'

for pid in $pids; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=""
echo
echo "inbox --wait on the PostgreSQL journal (bench/inbox_wait.py, 1000 pushes at 20/s):"
psql_bench -c 'CREATE DATABASE wait_bench' >/dev/null
PATH="$pg_bin:$PATH" CORVEL_DINGTALK_JOURNAL="postgresql://corvel@127.0.0.1:$port/wait_bench" \
  python3 "$(dirname "$0")/inbox_wait.py" "$build"
