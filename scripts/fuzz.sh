#!/bin/bash
# Runs every libFuzzer target of tests/fuzz for a bounded time, on a clang
# build with AddressSanitizer and UndefinedBehaviorSanitizer (build/fuzz).
# Each target starts from its corpus in tests/fuzz/<name>/ and the inputs
# that once found a fault in tests/fuzz/crashers/<name>/ (plus what earlier
# runs in this build found, in build/fuzz/corpus/<name>/). A finding stops
# that target and fails the run; its input is saved as
# build/fuzz/findings/<name>-crash-*: once the fault is mended, copy it into
# tests/fuzz/crashers/<name>/ under a name that says what it found, where
# the replay test (ctest fuzz.<name>) keeps it (tests/README.md).
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   default: 20 seconds for each target, two targets at a time
#   LUMAREEL_FUZZ_NO_BUILD=1 skips configuring and building
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/fuzz
seconds=${1:-20}
shift || true

if [ -z "${LUMAREEL_FUZZ_NO_BUILD:-}" ]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DLUMAREEL_SANITIZE='address;undefined' -DLUMAREEL_FUZZ=ON >/dev/null || exit 1
    cmake --build "$build" -j"${LUMAREEL_BUILD_JOBS:-2}" --target fuzzers || exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in "$root"/tests/fuzz/*/; do
        [ "$(basename "$dir")" = crashers ] || targets+=("$(basename "$dir")")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer

mkdir -p "$build/findings" "$build/logs"
run_target() {
    local name=$1
    local corpus=$build/corpus/$name
    mkdir -p "$corpus"
    # libFuzzer adds what it finds to the first folder only.
    local seeds=("$root/tests/fuzz/$name")
    [ -d "$root/tests/fuzz/crashers/$name" ] && seeds+=("$root/tests/fuzz/crashers/$name")
    # -timeout: one input may take at most 20 s; -rss_limit_mb: a leak or a
    # runaway allocation is a finding too.
    "$build/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name-" "$corpus" "${seeds[@]}" \
        >"$build/logs/$name.log" 2>&1
}

# Two targets at a time: one per core.
declare -A pid_of
failed=0
summary=()
report() {
    local name=$1 status=$2 log=$build/logs/$1.log
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ "$status" -eq 0 ]; then
        summary+=("$(printf '  %-14s %9s executions  no finding' "$name" "${runs:-?}")")
    else
        failed=$((failed + 1))
        summary+=("$(printf '  %-14s %9s executions  FINDING (exit %d), see %s' "$name" "${runs:-?}" "$status" "$log")")
        echo "--- fuzz_$name found a fault:" >&2
        grep -E 'fuzz check failed|ERROR:|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2
    fi
}
running=()
for name in "${targets[@]}"; do
    if [ ! -x "$build/fuzz_$name" ]; then
        failed=$((failed + 1))
        summary+=("$(printf '  %-14s no fuzz target built' "$name")")
        continue
    fi
    if [ ${#running[@]} -ge 2 ]; then
        wait "${pid_of[${running[0]}]}"
        report "${running[0]}" $?
        running=("${running[@]:1}")
    fi
    run_target "$name" &
    pid_of[$name]=$!
    running+=("$name")
done
for name in "${running[@]}"; do
    wait "${pid_of[$name]}"
    report "$name" $?
done

echo "fuzzing, ${seconds} s per target:"
printf '%s\n' "${summary[@]}"
[ "$failed" -eq 0 ]
