#!/bin/sh
# Prints the median of each command in a hyperfine JSON export, in milliseconds, then the ratio of
# the medians of each pair of commands named after it.
#
#   bench/medians.sh RESULTS.json [COMMAND OVER_COMMAND]...
set -eu

results=$1
shift
medians=$(sed -En 's/^ *"(command|median)": *"?([^",]*)"?,*$/\2/p' "$results")

echo "medians:"
printf '%s\n' "$medians" |
  while read -r name && read -r median; do
    awk -v name="$name" -v median="$median" 'BEGIN { printf "  %-30s %6.2f ms\n", name, median * 1000 }'
  done

[ $# -ge 2 ] && echo "ratios of the medians:"
while [ $# -ge 2 ]; do
  printf '%s\n' "$medians" | awk -v a="$1" -v b="$2" '
    NR % 2 == 1 { name = $0; next }
    { median[name] = $0 }
    END { printf "  %-30s / %-22s %5.2f\n", a, b, median[a] / median[b] }'
  shift 2
done
