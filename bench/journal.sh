#!/bin/sh
# Whole-process wall time of the journal readers on a journal of 1,000,000 rows.
#
#   bench/journal.sh [BUILD_DIR]      (default: build; needs corvel-dingtalk and journal-gen built)
#
# Prints hyperfine's report, then the median of each command and how the program compares with
# the sqlite3 shell and /bin/true; the full results go to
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

# The floors: /bin/true (starting any process at all) and the sqlite3 shell opening the same file
# and running the same queries — `recent 20`'s newest-20 read, and `inbox`'s claim (a write
# transaction around the cursor read and the rows after it) with nothing new.
newest_20="SELECT from_id, display, body, at, from_me, is_group FROM messages WHERE from_me = 0 ORDER BY at DESC, rowid DESC LIMIT 20"
cursor_read="BEGIN IMMEDIATE; SELECT rowid, from_id, display, body, at, is_group FROM messages WHERE rowid > (SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'dispatch_cursor') AND from_me = 0 ORDER BY rowid ASC; COMMIT"

# The baseline is the program doing no journal work at all: the floor every verb stands on.
hyperfine -N --warmup 10 --runs 200 --export-markdown "$build/bench-journal.md" --export-json "$build/bench-journal.json" \
  -n "/bin/true" --prepare true "/bin/true" \
  -n "sqlite3: newest 20" --prepare true "sqlite3 $journal '$newest_20'" \
  -n "sqlite3: cursor read" --prepare true "sqlite3 $journal \"$cursor_read\"" \
  -n "baseline: --describe" --prepare true "$bin/corvel-dingtalk --describe" \
  -n "inbox (no new rows)" --prepare true "$bin/corvel-dingtalk inbox" \
  -n "inbox --json (100 new rows)" --prepare "$bin/journal-gen rewind $journal 100" "$bin/corvel-dingtalk inbox --json" \
  -n "recent 20" --prepare true "$bin/corvel-dingtalk recent 20" \
  -n "recent 20 --allowed" --prepare true "$bin/corvel-dingtalk recent 20 --allowed"

echo
"$(dirname "$0")/medians.sh" "$build/bench-journal.json" \
  "inbox (no new rows)" "sqlite3: cursor read" \
  "recent 20" "sqlite3: newest 20" \
  "baseline: --describe" "/bin/true"
