#!/bin/sh
# Start-up and memory: `--describe` against /bin/true (hyperfine, pinned to one core), the page
# faults of each (perf stat, when perf is installed), and listen's resident memory connected and
# idle (listen_bench, RUNS runs, pushing nothing).
#
#   bench/startup.sh [BUILD_DIR] [RUNS] [CPU]   (default: build 5 the last core; needs corvel-dingtalk
#                                                and listen_bench built, hyperfine installed)
set -eu

build=${1:-build}
runs=${2:-5}
cpu=${3:-$(($(nproc 2>/dev/null || sysctl -n hw.ncpu) - 1))}
bin=$(cd "$build/bin" && pwd)
. "$(dirname "$0")/listen_figures.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

taskset -c "$cpu" hyperfine -N --warmup 50 --runs 1000 --export-json "$work/start.json" \
  "$bin/corvel-dingtalk --describe" /bin/true > /dev/null 2> "$work/hyperfine.err"
median_ms() {
  python3 -c 'import json, sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"] * 1000))' \
    "$work/start.json" "$1"
}
describe=$(median_ms 0)
true_ms=$(median_ms 1)
faults() {
  if command -v perf > /dev/null; then
    perf stat -x, -e page-faults -r 100 "$@" 2>&1 > /dev/null | awk -F, '/page-faults/ { print $1 }'
  else
    echo "–"
  fi
}

i=1
while [ "$i" -le "$runs" ]; do
  "$bin/listen_bench" --count 1 --rate 1 > "$work/idle-$i.out"
  i=$((i + 1))
done
idle=$(for out in "$work"/idle-*.out; do idle_kib_of "$out"; done | sort -n |
  awk '{ v[NR] = $1 } END { printf "%d–%d (median %d)", v[1], v[NR], v[int((NR + 1) / 2)] }')

echo "| figure | value |"
echo "|---|---:|"
echo "| \`--describe\`, median | $describe ms (\`/bin/true\` $true_ms ms: $(awk -v a="$describe" -v b="$true_ms" 'BEGIN { printf "%.2f", a / b }')×) |"
echo "| page faults: \`--describe\`, \`/bin/true\` | $(faults "$bin/corvel-dingtalk" --describe), $(faults /bin/true) |"
echo "| \`listen\` connected and idle: RSS, KiB ($runs runs) | $idle |"
