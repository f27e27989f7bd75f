#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a bounded time, starting from a copy of its
# committed seed corpus so that the tree stays clean. Exits non-zero when any target finds a
# crash, hang, sanitizer report or property failure; the input that shows it is kept under
# build/fuzz/findings/.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      e.g. fuzz/run.sh 60, fuzz/run.sh 1800 lowering
#
# Build the targets first: cmake --preset fuzz && cmake --build --preset fuzz
# Environment: ZEM_FUZZ_BUILD (the fuzz build directory, default build/fuzz), ZEM_FUZZ_JOBS (how
# many targets run at once, default 4), ZEM_FUZZ_KEEP (a directory that receives every target's
# grown corpus, for a later merge into fuzz/corpus with -merge=1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${ZEM_FUZZ_BUILD:-build/fuzz}
jobs=${ZEM_FUZZ_JOBS:-4}

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

for target in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/fuzz_$target" ]]; then
    echo "fuzz/run.sh: $build/fuzz/fuzz_$target is missing; build the fuzz preset first" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/findings"
mkdir -p "$findings"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: fresh copy of its seeds, one fuzzing process, a hang being any input that takes
# longer than 10 seconds. Writes the exit status and the last statistics line to the work dir.
run_target() {
  local target=$1
  local corpus="$work/$target/corpus"
  mkdir -p "$corpus" "$work/$target/artifacts"
  if [[ -d "fuzz/corpus/$target" ]]; then
    cp -R "fuzz/corpus/$target/." "$corpus/"
  fi
  local status=0
  "$build/fuzz/fuzz_$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
    >"$work/$target/log" 2>&1 || status=$?
  echo "$status" >"$work/$target/status"
  if [[ -n "${ZEM_FUZZ_KEEP:-}" ]]; then
    mkdir -p "$ZEM_FUZZ_KEEP/$target"
    cp -R "$corpus/." "$ZEM_FUZZ_KEEP/$target/"
  fi
}

echo "fuzzing ${targets[*]} for ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait || true

passed=0
failed=0
for target in "${targets[@]}"; do
  status=$(cat "$work/$target/status" 2>/dev/null || echo 1)
  stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target/log" | tail -n 1 || true)
  if [[ "$status" == 0 ]]; then
    echo "fuzz $target: clean (${stats:-no statistics})"
    passed=$((passed + 1))
    continue
  fi
  failed=$((failed + 1))
  echo "fuzz $target: FINDING (exit status $status)"
  grep -E 'ERROR|runtime error|property violated|SUMMARY|Test unit written' "$work/$target/log" |
    head -n 20 || true
  for artifact in "$work/$target/artifacts"/*; do
    [[ -e "$artifact" ]] || continue
    cp "$artifact" "$findings/$target-$(basename "$artifact")"
    echo "  input kept as $findings/$target-$(basename "$artifact");" \
      "reproduce with $build/fuzz/fuzz_$target $findings/$target-$(basename "$artifact")"
  done
  echo "  full log:"
  tail -n 60 "$work/$target/log" | sed 's/^/    /'
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
