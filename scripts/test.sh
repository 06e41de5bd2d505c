#!/bin/bash
# Builds and runs every check the project has, each configuration built once:
#   native     the plug-in, its host and the tests (build/native), ctest
#   windows    the Windows x64 build (build/windows), its tests under Wine
#   asan       the whole suite under AddressSanitizer (with leak checking) and
#              UndefinedBehaviorSanitizer (build/asan)
#   tsan       the whole suite, every exporting test among it, under
#              ThreadSanitizer (build/tsan)
#   fuzz       each libFuzzer target for a bounded time (build/fuzz)
# Every stage runs even when an earlier one failed; the run ends with a
# summary and fails when any stage failed. Each stage's full output is also
# in build/logs/<stage>.log.
#
# Usage: scripts/test.sh [STAGE...]   (default: all of them, in that order)
#   LUMAREEL_FUZZ_SECONDS  seconds per fuzz target (default 20)
#   LUMAREEL_BUILD_JOBS    parallel build jobs (default: the cores this process may use)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
logs=$root/build/logs
mkdir -p "$logs"

bash "$root/scripts/setup.sh" || exit 1

# Builds use every core this process may use unless told otherwise; the
# tests run two at a time, as some of them time signals against an export
# and want the machine not crowded.
jobs=${LUMAREEL_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
export LUMAREEL_BUILD_JOBS=$jobs

# Sanitizer settings for every sanitized program the tests start, the
# plug-in's host and the test programs alike: any report fails the test.
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Thread leaks are not reported: the host's third Ctrl-C exits at once by
# design, with the plug-in's workers still running. Every export joins its
# workers, which the tests check through the platform's live-resource count.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0"
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer

# A sanitizer configuration of the native build: configure, build, ctest.
sanitized_suite() {
    local dir=$1 sanitize=$2
    cmake -S "$root" -B "$root/build/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DLUMAREEL_SANITIZE=$sanitize" >/dev/null &&
        cmake --build "$root/build/$dir" -j"$jobs" &&
        ctest --test-dir "$root/build/$dir" --output-on-failure -j2
}

stage_native() {
    cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
        cmake --build "$root/build/native" -j"$jobs" &&
        ctest --test-dir "$root/build/native" --output-on-failure -j2
}
stage_windows() { bash "$root/scripts/windows-test.sh"; }
stage_asan() { sanitized_suite asan 'address;undefined'; }
stage_tsan() { sanitized_suite tsan thread; }
stage_fuzz() { bash "$root/scripts/fuzz.sh" "${LUMAREEL_FUZZ_SECONDS:-20}"; }

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(native windows asan tsan fuzz)

results=()
failed=0
passed=0
start_all=$SECONDS
for stage in "${stages[@]}"; do
    if ! declare -F "stage_$stage" >/dev/null; then
        echo "test.sh: unknown stage '$stage' (native, windows, asan, tsan, fuzz)" >&2
        exit 2
    fi
    echo
    echo "===== $stage ====="
    start=$SECONDS
    "stage_$stage" 2>&1 | tee "$logs/$stage.log"
    status=${PIPESTATUS[0]}
    elapsed=$((SECONDS - start))
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
        results+=("$(printf '  %-8s passed  %4d s' "$stage" "$elapsed")")
    else
        failed=$((failed + 1))
        results+=("$(printf '  %-8s FAILED  %4d s  (exit %d; build/logs/%s.log)' "$stage" "$elapsed" "$status" "$stage")")
    fi
done

echo
echo "===== summary ($((SECONDS - start_all)) s) ====="
printf '%s\n' "${results[@]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
