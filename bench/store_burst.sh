#!/bin/sh
# listen storing one burst of 100,000 messages into the SQLite file and into PostgreSQL, side by
# side and interleaved (SQLite, PostgreSQL, SQLite, …): messages acknowledged a second, missing
# ones, the ratio of PostgreSQL's rate to SQLite's in the same round, and the share of a core that
# listen's busiest thread and the sandbox used from the first push to the last acknowledgement
# (the side at 1.00 is the limit).
#
#   bench/store_burst.sh [BUILD_DIR] [ROUNDS] [COUNT]   (default: build 4 100000; needs
#                                          corvel-dingtalk and listen_bench built, PostgreSQL's
#                                          server installed)
#
# The sandbox builds the whole burst and holds it before the clock starts (stream/burst with
# "hold"), so that the figure is listen's and not the time the sandbox takes to build frames.
# The PostgreSQL cluster is a throw-away one on a free loopback port (as `nobody` when run as
# root), SCRAM login over TCP, fsync on, as in bench/inbox_postgres.sh.
set -eu

build=${1:-build}
rounds=${2:-4}
count=${3:-100000}
bin=$(cd "$build/bin" && pwd)
. "$(dirname "$0")/postgres_cluster.sh"
export PGPASSWORD=$password
psql_as() { "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel "$@"; }

# acknowledged a second, missing, and the cores busy (listen's busiest thread, the sandbox), from
# listen_bench's report
rate_of() { sed -n 's/^all acknowledged within .* (\([0-9]*\) msg\/s)$/\1/p' "$1"; }
missing_of() { sed -n 's/.*pushed but missing \([0-9]*\)$/\1/p' "$1"; }
cores_of() { sed -n 's/^cores busy .*(its busiest thread \([0-9.]*\)), sandbox \([0-9.]*\)$/\1 \/ \2/p' "$1"; }

# One burst into each first, not counted: a fresh cluster's catalog and buffers are cold.
psql_as -d postgres -c "CREATE DATABASE burst"
"$bin/listen_bench" --count "$count" --burst > /dev/null
"$bin/listen_bench" --count "$count" --burst --journal "postgresql://corvel:$password@127.0.0.1:$port/burst" > /dev/null

echo "| round | SQLite msg/s | PostgreSQL msg/s | PostgreSQL / SQLite | missing (SQLite, PostgreSQL) | cores busy, SQLite: listen's busiest thread / sandbox | the same, PostgreSQL |"
echo "|---|---:|---:|---:|---|---|---|"
round=1
while [ "$round" -le "$rounds" ]; do
  psql_as -d postgres -c "DROP DATABASE burst" -c "CREATE DATABASE burst"
  "$bin/listen_bench" --count "$count" --burst > "$work/sqlite.out"
  "$bin/listen_bench" --count "$count" --burst \
    --journal "postgresql://corvel:$password@127.0.0.1:$port/burst" > "$work/postgres.out"
  sqlite=$(rate_of "$work/sqlite.out")
  postgres=$(rate_of "$work/postgres.out")
  awk -v r="$round" -v s="$sqlite" -v p="$postgres" -v ms="$(missing_of "$work/sqlite.out")" \
    -v mp="$(missing_of "$work/postgres.out")" -v cs="$(cores_of "$work/sqlite.out")" \
    -v cp="$(cores_of "$work/postgres.out")" \
    'BEGIN { printf "| %d | %d | %d | %.2f | %d, %d | %s | %s |\n", r, s, p, p / s, ms, mp, cs, cp }'
  round=$((round + 1))
done
