#!/bin/sh
# listen on SQLite at a steady 500 and 2,000 messages a second, for each pause between stores
# (CORVEL_DINGTALK_COMMIT_DELAY_US): acknowledgement p50 / p99 and listen's CPU per 10,000 messages,
# ROUNDS runs of each, the settings interleaved. The first table is the default (no pause).
#
#   bench/ack_curve.sh [BUILD_DIR] [ROUNDS] [SECONDS] [PAUSES_US]
#                      (default: build 2 8 "0 500 1000 2000 5000"; needs listen_bench built)
set -eu

build=${1:-build}
rounds=${2:-2}
seconds=${3:-8}
pauses=${4:-0 500 1000 2000 5000}
bin=$(cd "$build/bin" && pwd)
. "$(dirname "$0")/listen_figures.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

round=1
while [ "$round" -le "$rounds" ]; do
  for pause in $pauses; do
    for rate in 500 2000; do
      CORVEL_DINGTALK_COMMIT_DELAY_US=$pause "$bin/listen_bench" --count $((rate * seconds)) --rate "$rate" \
        > "$work/$pause-$rate-$round.out"
    done
  done
  round=$((round + 1))
done

# "a–b" over the rounds of one figure
spread() {
  figure=$1 pause=$2 rate=$3
  for out in "$work/$pause-$rate"-*.out; do "$figure" "$out" | tr -d "\n"; echo; done |
    sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { if (low == high) print low; else print low "–" high }'
}

echo "| rate | ack p50 | ack p99 | listen CPU per 10,000 | missing |"
echo "|---|---:|---:|---:|---:|"
for rate in 500 2000; do
  echo "| $rate/s | $(spread ack_p50_ms 0 $rate) ms | $(spread ack_p99_ms 0 $rate) ms | $(spread cpu_per_10k 0 $rate) s | $(spread missing_of 0 $rate) |"
done
echo
echo "| pause | 500/s: p50 / p99 | 500/s: CPU per 10,000 | 2,000/s: p50 / p99 | 2,000/s: CPU per 10,000 |"
echo "|---|---:|---:|---:|---:|"
for pause in $pauses; do
  echo "| $pause µs | $(spread ack_p50_ms "$pause" 500) / $(spread ack_p99_ms "$pause" 500) ms | $(spread cpu_per_10k "$pause" 500) s | $(spread ack_p50_ms "$pause" 2000) / $(spread ack_p99_ms "$pause" 2000) ms | $(spread cpu_per_10k "$pause" 2000) s |"
done
