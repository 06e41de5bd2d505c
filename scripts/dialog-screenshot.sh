#!/bin/bash
# Takes a picture of the plug-in's settings dialog as a Japanese Windows user
# sees it: the Windows build under Wine's X11 driver on a virtual display
# (Xvfb), a Japanese locale and a CJK font standing in for "ＭＳ Ｐゴシック",
# the window active, and the caption's buttons drawn from Wine's Marlett
# font (fonts-wine; without it Wine draws the letter "r" for the cross).
# Saves docs/dialog.png, which the test docs.dialog_picture checks.
#
# Needs (Debian): xvfb fonts-ipafont-gothic fonts-wine locales (with ja_JP.UTF-8
# generated), python3-pil, and the Windows build (scripts/windows-test.sh).
# Usage: scripts/dialog-screenshot.sh [--install]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/windows

if [ "${1:-}" = --install ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends xvfb fonts-ipafont-gothic fonts-wine locales python3-pil
    grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen
fi

cmake --build "$build" -j2 --target lumareel dialog_snapshot

if [ ! -f /usr/share/wine/fonts/marlett.ttf ]; then
    echo "dialog-screenshot: Wine's Marlett font is missing (Debian: apt-get install fonts-wine)" >&2
    exit 1
fi

export WINEPREFIX=$build/wineprefix-x11
export LUMAREEL_WINE_GRAPHICS=x11
source "$root/scripts/wine-env.sh"
"$root/scripts/wine-prefix.sh"
# Debian's Wine 8 does not look in /usr/share/wine/fonts for its own fonts,
# so the caption's buttons would fall back to the letters Marlett maps to
# glyphs: Marlett is put in the prefix's font folder, where Wine looks.
ln -sf /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/marlett.ttf"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
    "$WINESERVER" -k >/dev/null 2>&1 || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
sleep 1

export DISPLAY=$display LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
# No window manager runs on the virtual display: Wine draws the frame and the
# caption itself.
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
# The template's font and the caption's are not installed: IPA P Gothic
# stands in for them.
for font in 'ＭＳ Ｐゴシック' 'MS PGothic' 'MS UI Gothic' 'Tahoma'; do
    "$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d 'IPAPGothic' /f >/dev/null 2>&1
done

bmp=$build/dialog.bmp
rm -f "$bmp"
"$WINE" "$build/dialog_snapshot.exe" "$build/lumareel.dir2" "$bmp"
mkdir -p "$root/docs"
/usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' "$bmp" "$root/docs/dialog.png"
echo "saved $root/docs/dialog.png"
