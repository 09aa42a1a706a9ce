#!/usr/bin/env bash
# One CTest run of a fuzz target: replays the committed corpus, then fuzzes for a few seconds.
# New inputs go to a temporary directory: the committed corpus is only read. A finding fails
# the test and is kept, with the log, in the directory it names.
#
#   run_target.sh <binary> <tests/fuzz directory> <target name> <seconds>
set -euo pipefail
binary=$1 dir=$2 name=$3 seconds=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_${name}.XXXXXX")
mkdir "$work/corpus"
# The per-input limit here only catches hangs: CI runs every target at once beside other work,
# where one P-521 operation can take far longer than on a quiet machine. scripts/fuzz holds
# inputs to 1 s.
args=(-max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-20}" -print_final_stats=1 -artifact_prefix="$work/")
if [ -f "$dir/$name.dict" ]; then
  args+=(-dict="$dir/$name.dict")
fi
if "$binary" "${args[@]}" "$work/corpus" "$dir/corpus/$name" >"$work/log" 2>&1; then
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|DONE' "$work/log" || true
  rm -rf "$work"
else
  tail -n 60 "$work/log"
  echo "fuzz_$name: finding kept in $work"
  exit 1
fi
