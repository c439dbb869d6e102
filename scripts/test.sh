#!/bin/bash
# Runs the whole test suite: builds the ASan+UBSan and the ThreadSanitizer
# flavours once each, runs every test of the ASan+UBSan build, then every test
# of the ThreadSanitizer build (a race report anywhere, in a test or in a
# program a test started, fails the run), then a short run of every fuzz
# target. Prints the wall time of each phase. Exits non-zero on failure.
#   scripts/test.sh            both flavours and the fuzz targets
#   scripts/test.sh --asan     the ASan+UBSan build and the fuzz targets only
#   scripts/test.sh --tsan     the ThreadSanitizer build only
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
flavours=(asan tsan)
case "${1:-}" in
  --asan) flavours=(asan) ;;
  --tsan) flavours=(tsan) ;;
  "") ;;
  *) echo "usage: $0 [--asan|--tsan]" >&2; exit 2 ;;
esac
fuzz_seconds=${ZLV_FUZZ_SECONDS:-10}
# Tests at once. Most of a ThreadSanitizer test's time goes to waiting on its
# peers, so that build runs twice as many as there are cores.
asan_jobs=${ZLV_TEST_JOBS:-$(nproc)}
tsan_jobs=${ZLV_TEST_JOBS:-$(($(nproc) * 2))}

phases=()
phase_start=0
phase() { phase_start=$(date +%s); echo "== $1"; }
phase_end() { phases+=("$(printf '%-28s %5ds  %s' "$1" $(($(date +%s) - phase_start)) "$2")"); }
summary() {
  echo "== wall time per phase"
  printf '%s\n' "${phases[@]}"
}
has() { local f; for f in "${flavours[@]}"; do [ "$f" = "$1" ] && return 0; done; return 1; }
# Runs ctest with the given arguments, keeping its output for the totals.
passed_total=0 failed_total=0
run_ctest() {
  local log rc line
  log=$(mktemp)
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  rm -f "$log"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  return "$rc"
}

phase "dependencies and layers"
bash scripts/check-layers.sh || exit 1
bash scripts/install-deps.sh || exit 1
phase_end "dependencies and layers" ok

for f in "${flavours[@]}"; do
  phase "build $f"
  if ! bash scripts/build.sh "$f"; then phase_end "build $f" FAILED; summary; exit 1; fi
  phase_end "build $f" ok
done

# CI must not skip the tests that need private namespaces.
[ "${CI:-}" = "true" ] && export ZLV_REQUIRE_NAMESPACES=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
if has asan; then
  phase "tests asan"
  if run_ctest ctest --test-dir build/asan --output-on-failure -j "$asan_jobs" --timeout 900; then
    phase_end "tests asan" ok
  else
    phase_end "tests asan" FAILED; failed=1
  fi
fi

if has tsan; then
  phase "tests tsan"
  # Every report, from the test binaries and from the programs they start,
  # lands in its own file: a race in a child whose exit status no test looks
  # at still fails the run.
  reports="$root/build/tsan/race-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report}
  # ThreadSanitizer of this toolchain needs the address-space layout fixed;
  # the setting is inherited by every test and program ctest starts.
  tsan_ok=1
  # The soak and its faults hold a thousand flows to deadlines: under the
  # tool's slowdown they measure the tool, so they run in the ASan+UBSan build.
  run_ctest setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$tsan_jobs" --timeout 900 \
    -E '^NetproxySoak\.' || tsan_ok=0
  if compgen -G "$reports/report*" >/dev/null; then
    for r in "$reports"/report*; do echo "---- $r"; cat "$r"; done
    races=$(cat "$reports"/report* | grep -cE '^(WARNING|ERROR): ThreadSanitizer')
    echo "ThreadSanitizer reports: $races"
    [ "$races" -eq 0 ] || tsan_ok=0
  fi
  if [ $tsan_ok -eq 1 ]; then phase_end "tests tsan" ok; else phase_end "tests tsan" FAILED; failed=1; fi
fi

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

if has asan && [ -d build/asan/fuzzers ]; then
  phase "fuzz"
  targets=(build/asan/fuzzers/fuzz_*)
  results=$(printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1"' _ {})
  echo "$results"
  fuzz_pass=$(grep -c ' clean$' <<<"$results")
  echo "fuzz targets run clean: $fuzz_pass of ${#targets[@]}"
  if [ "$fuzz_pass" -eq "${#targets[@]}" ]; then phase_end "fuzz" ok; else phase_end "fuzz" FAILED; failed=1; fi
fi

summary
echo "tests: $passed_total passed, $failed_total failed"
exit $failed
