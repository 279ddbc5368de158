#!/bin/sh
# Whole-process wall time of the journal readers on a journal of 1,000,000 rows.
#
#   bench/journal.sh [BUILD_DIR]      (default: build; needs corvel-dingtalk and journal-gen built)
#
# Prints hyperfine's report, then the median of each command; the full results go to
# $BUILD_DIR/bench-journal.json and .md.
set -eu

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

export HOME="$work/home" CORVEL_HOME="$work/fleet"
mkdir -p "$HOME"
journal="$CORVEL_HOME/var/dingtalk/messages.db"

echo "building a journal of 1,000,000 rows (950,000 received, 50,000 sent)..."
"$bin/journal-gen" fill "$journal" 950000 --sent 50000 --allowlist "$CORVEL_HOME/config/dingtalk-allow.json"
"$bin/corvel-dingtalk" inbox > /dev/null  # everything handed out once: nothing is new now

# The baseline is the program doing no journal work at all: the floor every verb stands on.
hyperfine -N --warmup 10 --runs 200 --export-markdown "$build/bench-journal.md" --export-json "$build/bench-journal.json" \
  -n "baseline: --describe" --prepare true "$bin/corvel-dingtalk --describe" \
  -n "inbox (no new rows)" --prepare true "$bin/corvel-dingtalk inbox" \
  -n "inbox --json (100 new rows)" --prepare "$bin/journal-gen rewind $journal 100" "$bin/corvel-dingtalk inbox --json" \
  -n "recent 20" --prepare true "$bin/corvel-dingtalk recent 20" \
  -n "recent 20 --allowed" --prepare true "$bin/corvel-dingtalk recent 20 --allowed"

echo
"$(dirname "$0")/medians.sh" "$build/bench-journal.json"
