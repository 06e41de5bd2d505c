#!/bin/bash
# Long and huge runs, outside the test suite: 10,000 small frames in one
# export, one 7680x4320 export, and 1,000 exports in one process, on the
# Release build (build/native). Prints each run's own measurements and its
# wall time and peak memory (GNU time).
# Usage: scripts/soak.sh [frames|huge|repeat]...   (default: all three)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/native
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$build" -j2 --target soak lumareel || exit 1

runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(frames huge repeat)
failed=0
for run in "${runs[@]}"; do
    echo "== soak $run"
    /usr/bin/time -f "$run: wall %e s, peak RSS %M kB" "$build/soak" "$run" || failed=$((failed + 1))
done
[ "$failed" -eq 0 ]
