#!/bin/bash
# Runs one Windows program under Wine: the emulator ctest uses for the Windows
# build. Creates the prefix on first use. Usage: wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
"$lumareel_root/scripts/wine-prefix.sh"
exec "$WINE" "$@"
