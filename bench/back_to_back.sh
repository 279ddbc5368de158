#!/bin/sh
# 100,000 messages pushed back to back (four pushers, as fast as the stand-in takes them) into
# listen on SQLite: acknowledged a second and missing, ROUNDS rounds. With REFERENCE_BIN, a folder
# holding another build's corvel-dingtalk (say, of main), the two run interleaved, each under this
# build's listen_bench and stand-in, and the ratio of this build's rate to the reference's is given.
#
#   bench/back_to_back.sh [BUILD_DIR] [ROUNDS] [COUNT] [REFERENCE_BIN]   (default: build 3 100000)
set -eu

build=${1:-build}
rounds=${2:-3}
count=${3:-100000}
reference=${4:-}
bin=$(cd "$build/bin" && pwd)
. "$(dirname "$0")/listen_figures.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$reference" ]; then
  mkdir "$work/reference"
  cp "$reference/corvel-dingtalk" "$bin/listen_bench" "$work/reference/"
  echo "| round | this build: msg/s | missing | reference: msg/s | missing | this / reference |"
  echo "|---|---:|---:|---:|---:|---:|"
else
  echo "| round | acknowledged a second | missing |"
  echo "|---|---:|---:|"
fi
round=1
while [ "$round" -le "$rounds" ]; do
  "$bin/listen_bench" --count "$count" --back-to-back > "$work/this.out"
  if [ -n "$reference" ]; then
    "$work/reference/listen_bench" --count "$count" --back-to-back > "$work/reference.out"
    awk -v r="$round" -v t="$(acked_rate_of "$work/this.out")" -v tm="$(missing_of "$work/this.out")" \
      -v f="$(acked_rate_of "$work/reference.out")" -v fm="$(missing_of "$work/reference.out")" \
      'BEGIN { printf "| %d | %d | %d | %d | %d | %.2f |\n", r, t, tm, f, fm, t / f }'
  else
    echo "| $round | $(acked_rate_of "$work/this.out") | $(missing_of "$work/this.out") |"
  fi
  round=$((round + 1))
done
