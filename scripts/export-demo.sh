#!/bin/bash
# The main job: builds the plug-in and the reference host, then exports the
# host's built-in animation through lumareel.dir2.
# Usage: scripts/export-demo.sh [OUTPUT.gif]   (default: lumareel-demo.gif)
set -euo pipefail
output=${1:-lumareel-demo.gif}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/native" -j2 --target lumareel lumareel-host >/dev/null
"$root/build/native/lumareel-host" "$output"
