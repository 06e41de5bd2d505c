#!/bin/bash
# Builds the plug-in, its host and its tests, natively and for Windows, and
# runs every test: the native ones directly, the Windows ones under Wine.
# Usage: scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/native" -j2
ctest --test-dir "$root/build/native" --output-on-failure -j2

bash "$root/scripts/windows-test.sh"
