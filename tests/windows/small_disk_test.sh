#!/bin/bash
# Runs export_status_test.exe --small-disks under Wine with its two folders
# on small tmpfs mounts (64 kB; 16 inodes), made in a mount namespace of the
# test's own. Wine opens and renames files in its server, so the namespace
# gets a server of its own: the prefix is seen through an overlay there (the
# real one is not written), which Wine takes for another prefix.
#
# Usage: small_disk_test.sh WINE_RUN EXPORT_STATUS_TEST.exe
# Exits with 77 (skipped) where no namespace, tmpfs or overlay can be made.
set -uo pipefail
wine_run=$1
program=$2
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env.sh"
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! unshare -m true 2>/dev/null; then
    echo "small_disk_test: needs root and unshare(1) to mount small file systems in a private mount namespace"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/full" "$scratch/no-room"
# shellcheck disable=SC2016
unshare -m --propagation private bash -c '
    mount -t overlay overlay -o "lowerdir=$WINEPREFIX,upperdir=$1/upper,workdir=$1/work" "$WINEPREFIX" &&
        mount -t tmpfs -o size=64k tmpfs "$1/full" &&
        mount -t tmpfs -o size=64k,nr_inodes=16 tmpfs "$1/no-room" || exit 77
    # Wine shows the Unix root as drive Z:.
    "$2" "$3" --small-disks "Z:$(tr / "\\\\" <<<"$1/full")" "Z:$(tr / "\\\\" <<<"$1/no-room")"
    status=$?
    "$WINESERVER" -k9 2>/dev/null # its registry goes with the overlay: nothing to save
    "$WINESERVER" -w 2>/dev/null
    exit $status
' small-disks "$scratch" "$wine_run" "$program"
