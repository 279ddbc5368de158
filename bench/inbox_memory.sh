#!/bin/sh
# Peak resident memory (GNU time) of one `inbox` that hands out a backlog of N new messages, on the
# SQLite file and on PostgreSQL, for each N given.
#
#   bench/inbox_memory.sh [BUILD_DIR] [PROGRAM] [N...]   (default: build, its corvel-dingtalk,
#                                                        100000 1000000; needs journal-gen built)
#
# PROGRAM may be another build of corvel-dingtalk (an older one, to compare); journal-gen of
# BUILD_DIR fills the journals. Each backlog is made new again before the run that measures it.
set -eu

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
program=${2:-$bin/corvel-dingtalk}
shift 2 2>/dev/null || shift $#
counts=${*:-100000 1000000}
work=$(mktemp -d)
pids=""
. "$(dirname "$0")/postgres_cluster.sh"

export HOME="$work/home" CORVEL_HOME="$work/fleet"
mkdir -p "$HOME"
journal="$CORVEL_HOME/var/dingtalk/messages.db"
"$program" allow add staff-owner-1 --role owner --name Ada >/dev/null
filled=0
peak_kb() { /usr/bin/time -f %M "$program" inbox 2>&1 >/dev/null | tail -n 1; }
for count in $counts; do
  unset CORVEL_DINGTALK_JOURNAL
  "$bin/journal-gen" fill "$journal" $((count - filled)) --owner-only --prefix "n$count-" >/dev/null
  filled=$count
  "$bin/journal-gen" rewind "$journal" "$count" >/dev/null
  sqlite=$(peak_kb)
  CORVEL_DINGTALK_JOURNAL=$uri "$program" import "$journal" >/dev/null
  psql_bench -c "UPDATE messages SET claimed = 0" -c 'VACUUM ANALYZE messages'
  postgres=$(CORVEL_DINGTALK_JOURNAL=$uri peak_kb)
  echo "$count new: peak RSS SQLite $((sqlite / 1024)) MB, PostgreSQL $((postgres / 1024)) MB"
done
