#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a bounded time,
# starting from the committed seeds in fuzz/corpus/<target>. Any finding
# (a crash, a sanitizer report or a failed check) fails the script; the
# input that caused it is left in build/fuzz/findings/.
#
#   scripts/fuzz.sh                  about a minute per target (all at
#                                    once with two CPUs for each)
#   FUZZ_SECONDS=10 scripts/fuzz.sh  shorter
#   scripts/fuzz.sh utf paths        only those targets
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${BRIMLAKE_JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(utf paths forms)
build=build/fuzz

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$build/findings"
# Runs target $1 for the time given; its report goes to its log.
fuzzone() {
  local t=$1 work="$build/corpus/$1"
  # The fuzzer grows a working corpus of its own; the committed seeds stay
  # as they are.
  mkdir -p "$work"
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" \
    "$work" "fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1
}
# Each target has a CPU of its own: all at once where there are two CPUs
# for each (the rest is left to the system), else one after another.
declare -A pid
if [ $((jobs)) -ge $((2 * ${#targets[@]})) ]; then
  echo "== fuzz ${targets[*]}: ${seconds}s each, at once"
  for t in "${targets[@]}"; do
    fuzzone "$t" &
    pid[$t]=$!
  done
fi
status=0
for t in "${targets[@]}"; do
  rc=0
  if [ -n "${pid[$t]:-}" ]; then
    wait "${pid[$t]}" || rc=$?
  else
    echo "== fuzz $t: ${seconds}s"
    fuzzone "$t" || rc=$?
  fi
  if [ $rc -ne 0 ]; then
    echo "== fuzz $t: FINDING (see $build/fuzz_$t.log)"
    grep -E "ERROR|check failed|runtime error|Test unit written" \
      "$build/fuzz_$t.log" | head -20 || true
    status=1
  else
    echo "== fuzz $t: $(grep -E "^stat::number_of_executed_units" \
      "$build/fuzz_$t.log" || true)"
  fi
done
exit $status
