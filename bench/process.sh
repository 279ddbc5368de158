#!/bin/sh
# Whole-process figures of the verbs that talk to DingTalk, against a local sandbox: wall time
# (hyperfine) and peak resident memory (GNU time) of `--describe`, `status` and `send`, and of
# `listen` connected and idle for 60 seconds.
#
#   bench/process.sh [BUILD_DIR] [LISTEN_SECONDS]   (default: build 60; needs corvel-dingtalk and
#                                                    dingtalk-sandbox built)
set -eu

build=${1:-build}
listen_seconds=${2:-60}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export HOME="$work/home" CORVEL_HOME="$work/fleet"
mkdir -p "$HOME"
"$bin/dingtalk-sandbox" --quiet > "$work/base" &
sandbox_pid=$!
while [ ! -s "$work/base" ]; do sleep 0.05; done
export CORVEL_DINGTALK_API_BASE="$(head -n 1 "$work/base")"
export DINGTALK_CLIENT_ID=sandbox-client-id DINGTALK_CLIENT_SECRET=sandbox-client-secret

program="$bin/corvel-dingtalk"
hyperfine -N --warmup 5 --runs 100 --export-markdown "$build/bench-process.md" --export-json "$build/bench-process.json" \
  -n "describe" "$program --describe" \
  -n "status" "$program status" \
  -n "send" "$program send staff-0001 benchmark"
echo
"$(dirname "$0")/medians.sh" "$build/bench-process.json"

peak() {  # peak resident memory in KiB of one run of the given command
  /usr/bin/time -f '%M' -o "$work/peak" "$@" > /dev/null 2>&1 || true
  cat "$work/peak"
}
echo
echo "peak resident memory (KiB, one run each):"
printf '  %-12s %s\n' "--describe" "$(peak "$program" --describe)"
printf '  %-12s %s\n' "status" "$(peak "$program" status)"
printf '  %-12s %s\n' "send" "$(peak "$program" send staff-0001 benchmark)"

# listen: connected and idle, then stopped as a service manager stops it.
/usr/bin/time -f '%e s wall, %U s user, %S s system, %M KiB peak' -o "$work/listen" \
  "$program" listen --quiet 2> "$work/listen.log" &
time_pid=$!
sleep "$listen_seconds"
pkill -TERM -P "$time_pid" -f "corvel-dingtalk listen" || true
wait "$time_pid" || true
echo "  listen idle ${listen_seconds}s: $(tail -n 1 "$work/listen")"
