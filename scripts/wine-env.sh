# Sourced by the Wine scripts: the environment every Windows program of this
# project runs in. Honours a WINEPREFIX set by the caller; the default is the
# prefix inside the Windows build directory.
lumareel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX=${WINEPREFIX:-$lumareel_root/build/windows/wineprefix}
export WINEARCH=win64
# Quiet logs; no crash dialog (winedbg) and no Mono or Gecko installer.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
