#!/bin/sh
# A second robot costs nothing to the first: listen for one robot alone at RATE messages a second,
# then beside a second robot's listen at RATE each, interleaved, ROUNDS rounds: in one fleet home
# (both robots storing into its one SQLite journal), in two fleet homes (a journal each), and alone
# and beside a second on one PostgreSQL journal. Each listener's acknowledgement p50 and p99, its
# CPU per 10,000 messages, and the missing ones. Each listener stores one message before the measured
# ones (listen_bench --warm-up): the first store creates the journal, and two listeners creating one
# journal at once is a start-up matter, not the steady cost measured here.
#
#   bench/second_robot.sh [BUILD_DIR] [ROUNDS] [SECONDS] [RATE]   (default: build 3 8 1000;
#                                     corvel-dingtalk and listen_bench built, PostgreSQL's server
#                                     installed)
#
# The PostgreSQL cluster is a throw-away one, as in bench/store_burst.sh.
set -eu

build=${1:-build}
rounds=${2:-3}
seconds=${3:-8}
rate=${4:-1000}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
. "$here/listen_figures.sh"
. "$here/postgres_cluster.sh"
export PGPASSWORD=$password
count=$((rate * seconds))
postgres="postgresql://corvel:$password@127.0.0.1:$port/robots"

# One row: the setup, then listen_bench's arguments. A report of two listeners has each one's lines
# after "[first] " and "[second] ".
row() {
  setup=$1
  shift
  if [ "$setup" != "${setup#*PostgreSQL}" ]; then
    "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel -d postgres \
      -c "DROP DATABASE IF EXISTS robots" -c "CREATE DATABASE robots"
  fi
  "$bin/listen_bench" --count "$count" --rate "$rate" "$@" > "$work/run.out"
  if grep -q '^\[first\] ' "$work/run.out"; then
    sed -n 's/^\[first\] //p' "$work/run.out" > "$work/first"
    sed -n 's/^\[second\] //p' "$work/run.out" > "$work/second"
    echo "| $round | $setup | $(cells "$work/first") | $(cells "$work/second") | $(missing_of "$work/first"), $(missing_of "$work/second") |"
  else
    echo "| $round | $setup | $(cells "$work/run.out") | | | $(missing_of "$work/run.out") |"
  fi
}

# The cells "p50 / p99 ms | CPU s" of one listener's lines of a report.
cells() {
  printf '%s / %s ms | %s s' "$(ack_p50_ms "$1")" "$(ack_p99_ms "$1")" "$(cpu_per_10k "$1")"
}

echo "| round | the first robot's listen | first: ack p50 / p99 | first: CPU per 10,000 | second: ack p50 / p99 | second: CPU per 10,000 | missing |"
echo "|---|---|---:|---:|---:|---:|---|"
round=1
while [ "$round" -le "$rounds" ]; do
  row "alone, SQLite" --warm-up
  row "beside a second, one fleet home (SQLite)" --robots 2 --warm-up
  row "beside a second, two fleet homes (SQLite)" --robots 2 --own-homes --warm-up
  row "alone, PostgreSQL" --journal "$postgres" --warm-up
  row "beside a second, one PostgreSQL journal" --robots 2 --journal "$postgres" --warm-up
  round=$((round + 1))
done
