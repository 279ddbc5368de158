#!/bin/sh
# listen storing one burst of 100,000 messages into the SQLite file and into PostgreSQL, side by
# side and interleaved (SQLite, PostgreSQL, SQLite, …): messages acknowledged a second, missing
# ones, and the ratio of PostgreSQL's rate to SQLite's in the same round.
#
#   bench/store_burst.sh [BUILD_DIR] [ROUNDS] [COUNT]   (default: build 2 100000; needs
#                                          corvel-dingtalk and listen_bench built, PostgreSQL's
#                                          server installed)
#
# The PostgreSQL cluster is a throw-away one on a free loopback port (as `nobody` when run as
# root), SCRAM login over TCP, fsync on, as in bench/inbox_postgres.sh.
set -eu

build=${1:-build}
rounds=${2:-2}
count=${3:-100000}
bin=$(cd "$build/bin" && pwd)
. "$(dirname "$0")/postgres_cluster.sh"
export PGPASSWORD=$password
psql_as() { "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel "$@"; }

# acknowledged a second, and missing, from listen_bench's report
rate_of() { sed -n 's/^all acknowledged within .* (\([0-9]*\) msg\/s)$/\1/p' "$1"; }
missing_of() { sed -n 's/.*pushed but missing \([0-9]*\)$/\1/p' "$1"; }

echo "| round | SQLite msg/s | PostgreSQL msg/s | PostgreSQL / SQLite | missing (SQLite, PostgreSQL) |"
echo "|---|---|---|---|---|"
round=1
while [ "$round" -le "$rounds" ]; do
  psql_as -d postgres -c "DROP DATABASE IF EXISTS burst" -c "CREATE DATABASE burst"
  "$bin/listen_bench" --count "$count" --burst > "$work/sqlite.out"
  "$bin/listen_bench" --count "$count" --burst \
    --journal "postgresql://corvel:$password@127.0.0.1:$port/burst" > "$work/postgres.out"
  sqlite=$(rate_of "$work/sqlite.out")
  postgres=$(rate_of "$work/postgres.out")
  awk -v r="$round" -v s="$sqlite" -v p="$postgres" -v ms="$(missing_of "$work/sqlite.out")" \
    -v mp="$(missing_of "$work/postgres.out")" \
    'BEGIN { printf "| %d | %d | %d | %.2f | %d, %d |\n", r, s, p, p / s, ms, mp }'
  round=$((round + 1))
done
