#!/usr/bin/env bash
# bench/ask_tap.py on a PostgreSQL journal of a throw-away cluster (bench/postgres_cluster.sh): the
# listener journals each tap and notifies; `ask` waits with LISTEN.
#
#   bench/ask_tap_postgres.sh [BUILD_DIR] [COUNT]
set -eu

build=${1:-build}
count=${2:-100}
. "$(dirname "$0")/postgres_cluster.sh"
PGPASSWORD=$password "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel -d postgres -c 'CREATE DATABASE ask_bench'
PGPASSWORD=$password CORVEL_DINGTALK_JOURNAL="postgresql://corvel@127.0.0.1:$port/ask_bench" \
  python3 "$(dirname "$0")/ask_tap.py" "$build" "$count"
