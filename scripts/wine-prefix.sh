#!/bin/bash
# Creates the Wine prefix the Windows programs run in, once: a 64-bit prefix
# whose graphics driver is the null driver, so dialogs work without a display
# (LUMAREEL_WINE_GRAPHICS=x11 keeps Wine's X11 driver, for screenshots).
# Safe to run from several processes at once (the first one builds the prefix,
# the others wait for it). Usage: wine-prefix.sh [PREFIX]
set -euo pipefail
[ $# -ge 1 ] && export WINEPREFIX=$1
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

ready=$WINEPREFIX/.lumareel-ready
[ -f "$ready" ] && exit 0

mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
[ -f "$ready" ] && exit 0

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
env -u DISPLAY -u WAYLAND_DISPLAY "$WINE" wineboot -i >/dev/null 2>&1
if [ "${LUMAREEL_WINE_GRAPHICS:-null}" = null ]; then
    env -u DISPLAY -u WAYLAND_DISPLAY "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
fi
"$WINESERVER" -w
touch "$ready"
