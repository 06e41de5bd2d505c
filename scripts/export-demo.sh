#!/bin/bash
# The main job: builds the plug-in and the reference host, then exports the
# host's built-in animation through lumareel.dir2.
# Usage: scripts/export-demo.sh [OUTPUT.gif]   (default: lumareel-demo.gif)
set -euo pipefail
output=${1:-lumareel-demo.gif}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What it is doing, on standard error: on a new machine the first two steps
# take minutes.
say() { echo "export-demo: $*" >&2; }

say "checking the packages the build needs (scripts/setup.sh installs what is missing)"
bash "$root/scripts/setup.sh"
say "building lumareel.dir2 and lumareel-host in build/native"
cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/native" -j2 --target lumareel lumareel-host >/dev/null
say "exporting the built-in animation to '$output'"
"$root/build/native/lumareel-host" "$output"
