#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a set time each.
#
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
#
# Each target starts from its seed corpus (tests/fuzz/corpus/NAME) and the
# inputs that once found faults (tests/fuzz/regressions/NAME); what it learns
# is kept in BUILD_DIR/fuzz-corpus/NAME, and any input that makes it fail is
# written to BUILD_DIR/fuzz-findings/NAME/. Copy such an input into
# tests/fuzz/regressions/NAME/ when the fault is fixed: the test command
# replays it from then on.
set -uo pipefail

build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
failed=0
for program in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$program" ] || continue
  name=${program##*/fuzz_}
  corpus="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "== $name: $seconds s"
  if ! "$program" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$source_dir/tests/fuzz/corpus/$name" "$source_dir/tests/fuzz/regressions/$name" \
      > "$build/fuzz-$name.log" 2>&1; then
    echo "   FAILED: see $build/fuzz-$name.log and $findings/"
    failed=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^#[0-9]+.*DONE' "$build/fuzz-$name.log" |
    sed 's/^/   /'
done
exit $failed
