#!/bin/bash
# Builds the Windows x64 plug-in (build/windows/lumareel.dir2, the host and
# the Windows tests) with mingw-w64, and its package
# (build/windows/lumareel-<version>-win64.zip), and runs the tests under Wine.
#
# Usage: scripts/windows-test.sh [--install] [CTEST_ARGS...]
#   --install  first installs what the build and the tests need (Debian, root)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/windows

if [ "${1:-}" = --install ]; then
    shift
    apt-get update
    # Compiler and Wine; giflib, Pillow and ffprobe decode what the tests
    # write; locales holds the Japanese locale the dialog test runs Wine in.
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine64 \
        libgif7 python3 python3-pil ffmpeg locales
fi

# The native host of build/native, when built, makes the Windows host's GIF
# of the built-in animation be compared with its own.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DLUMAREEL_NATIVE_HOST="$root/build/native/lumareel-host"
cmake --build "$build" -j"${LUMAREEL_BUILD_JOBS:-2}"
# The package users download, lumareel-<version>-win64.zip (its test opens it).
cmake --build "$build" --target package

export WINEPREFIX=$build/wineprefix
source "$root/scripts/wine-env.sh"
"$root/scripts/wine-prefix.sh"
# One wineserver for the whole run (each Wine process then starts quickly),
# stopped however the run ends.
stop_wine() {
    "$WINESERVER" -k >/dev/null 2>&1 || true
    "$WINESERVER" -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT
"$WINESERVER" -p
# Wine's own background programs (services, the desktop) start with the first
# program of a session and live as long as the server: start them here, away
# from ctest's output pipes, which they would otherwise hold open.
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure -j2 "$@"
