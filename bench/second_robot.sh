#!/bin/sh
# A second robot costs nothing to the first: listen for one robot alone at RATE messages a second,
# then beside a second robot's listen at RATE each, in one fleet home (one journal) and in two fleet
# homes, interleaved, ROUNDS rounds: each listener's acknowledgement p50 and p99, its CPU per
# 10,000 messages, and the missing ones.
#
#   bench/second_robot.sh [BUILD_DIR] [ROUNDS] [SECONDS] [RATE]   (default: build 3 8 1000;
#                                                   corvel-dingtalk and listen_bench built)
set -eu

build=${1:-build}
rounds=${2:-3}
seconds=${3:-8}
rate=${4:-1000}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
. "$here/listen_figures.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
count=$((rate * seconds))

# The cells "p50 / p99 ms | CPU s" of one listener's lines of a report.
cells() {
  printf '%s / %s ms | %s s' "$(ack_p50_ms "$1")" "$(ack_p99_ms "$1")" "$(cpu_per_10k "$1")"
}

echo "| round | first robot's listen | first: ack p50 / p99 | first: CPU per 10,000 | second: ack p50 / p99 | second: CPU per 10,000 | missing |"
echo "|---|---|---:|---:|---:|---:|---|"
round=1
while [ "$round" -le "$rounds" ]; do
  "$bin/listen_bench" --count "$count" --rate "$rate" > "$work/alone.out"
  echo "| $round | alone | $(cells "$work/alone.out") | | | $(missing_of "$work/alone.out") |"
  for homes in one own; do
    if [ "$homes" = one ]; then
      setup="beside a second, one fleet home"
      "$bin/listen_bench" --count "$count" --rate "$rate" --robots 2 > "$work/two.out"
    else
      setup="beside a second, two fleet homes"
      "$bin/listen_bench" --count "$count" --rate "$rate" --robots 2 --own-homes > "$work/two.out"
    fi
    sed -n 's/^\[first\] //p' "$work/two.out" > "$work/first"
    sed -n 's/^\[second\] //p' "$work/two.out" > "$work/second"
    echo "| $round | $setup | $(cells "$work/first") | $(cells "$work/second") | $(missing_of "$work/first"), $(missing_of "$work/second") |"
  done
  round=$((round + 1))
done
