#!/bin/sh
# Prints the median of each command in a hyperfine JSON export, in milliseconds.
#
#   bench/medians.sh RESULTS.json
set -eu

echo "medians:"
sed -n 's/^ *"\(command\|median\)": *"\{0,1\}\([^",]*\)"\{0,1\},*$/\2/p' "$1" |
  while read -r name && read -r median; do
    awk -v name="$name" -v median="$median" 'BEGIN { printf "  %-30s %6.2f ms\n", name, median * 1000 }'
  done
