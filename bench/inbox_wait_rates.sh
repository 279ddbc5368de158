#!/bin/sh
# `inbox --wait` push to line at several rates, on the SQLite file and on PostgreSQL (a throw-away
# cluster, fsync on, as bench/postgres_cluster.sh makes it), interleaved: bench/inbox_wait.py
# --latency-only at each rate, the latency split where the listener acknowledges (after its
# commit).
#
#   bench/inbox_wait_rates.sh [BUILD_DIR] [SECONDS] [RATE...]   (default: build 20 20 200 1000)
set -eu

build=${1:-build}
seconds=${2:-20}
shift 2 2>/dev/null || shift $#
rates=${*:-20 200 1000}
. "$(dirname "$0")/postgres_cluster.sh"
psql_bench() { PGPASSWORD=$password "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel -d postgres "$@"; }

echo "| rate | journal | lines | push to line p50 / p99 / max | push to acknowledgement (commit) p50 / p99 | acknowledgement to line (notification, run) p50 / p99 | lines to a run started after the push | loop CPU per line |"
echo "|---|---|---|---:|---:|---:|---:|---:|"
n=0
for rate in $rates; do
  count=$(awk -v r="$rate" -v s="$seconds" 'BEGIN { print int(r * s) }')
  python3 "$(dirname "$0")/inbox_wait.py" "$build" "$count" "$rate" --latency-only | sed -n 's/^ROW //p'
  n=$((n + 1))
  psql_bench -c "CREATE DATABASE wait_$n"
  PGPASSWORD=$password CORVEL_DINGTALK_JOURNAL="postgresql://corvel@127.0.0.1:$port/wait_$n" \
    python3 "$(dirname "$0")/inbox_wait.py" "$build" "$count" "$rate" --latency-only | sed -n 's/^ROW //p'
done
