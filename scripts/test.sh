#!/bin/bash
# Runs the whole test suite: builds once with ASan+UBSan, runs every test in
# that build, then a short run of every fuzz target. With --tsan the suite runs
# in the ThreadSanitizer build instead (no fuzzing). Exits non-zero on failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
flavour=asan
[ "${1:-}" = "--tsan" ] && flavour=tsan
fuzz_seconds=${ZLV_FUZZ_SECONDS:-20}

bash scripts/check-layers.sh || exit 1
bash scripts/install-deps.sh || exit 1
bash scripts/build.sh "$flavour" || exit 1

# CI must not skip the tests that need private namespaces.
[ "${CI:-}" = "true" ] && export ZLV_REQUIRE_NAMESPACES=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

runner=()
# ThreadSanitizer of this toolchain needs the address-space layout fixed.
[ "$flavour" = tsan ] && runner=(setarch "$(uname -m)" -R)

failed=0
"${runner[@]}" ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" --timeout 900 || failed=1

# One short fuzz run per target, as many at once as there are cores.
fuzz_one() {
  local f=$1 name work dict=() d
  name=$(basename "$f"); name=${name#fuzz_}
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  for d in fuzz/*/"$name".dict; do [ -f "$d" ] && dict=(-dict="$d"); done
  if "$f" "$work" "${dict[@]}" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 >"$work.log" 2>&1; then
    echo "fuzz $name: ${fuzz_seconds}s clean"
    rm -rf "$work" "$work.log"
    return 0
  fi
  tail -50 "$work.log"
  echo "fuzz $name FAILED"
  rm -rf "$work" "$work.log"
  return 1
}
export -f fuzz_one
export fuzz_seconds

fuzz_fail=0
if [ "$flavour" = asan ] && [ -d build/asan/fuzzers ]; then
  targets=(build/asan/fuzzers/fuzz_*)
  results=$(printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1"' _ {})
  echo "$results"
  fuzz_pass=$(grep -c ' clean$' <<<"$results")
  fuzz_fail=$(grep -c ' FAILED$' <<<"$results")
  echo "fuzz targets run clean: $fuzz_pass of ${#targets[@]}"
  [ "$fuzz_pass" -eq "${#targets[@]}" ] || fuzz_fail=$((fuzz_fail + 1))
fi

[ $fuzz_fail -eq 0 ] || failed=1
exit $failed
