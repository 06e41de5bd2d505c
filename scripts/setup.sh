#!/bin/bash
# Installs everything the build, the tests and the Windows build need, from
# Debian's packages. Does nothing when all of it is already there.
set -euo pipefail

packages=(
  cmake g++ make                       # native build
  libgtest-dev libbenchmark-dev        # tests and benchmarks
  libgif-dev giflib-tools python3-pil  # independent GIF decoders for the tests
  ffmpeg                               # the host's video input; ffprobe in the tests
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64  # the Windows build, run under Wine
  locales                              # ja_JP for Wine's Japanese code page in the dialog test
  binutils-mingw-w64-x86-64            # windres: the resources of both builds; strip, objdump
  dpkg-dev                             # the Debian package of the host (dpkg-shlibdeps)
  help2man                             # the host's manual page, made from its --help
  clang-14 libclang-rt-14-dev llvm-14  # libFuzzer targets and their sanitizers; llvm-symbolizer
  time                                 # peak memory of the long runs (scripts/soak.sh)
  dosfstools fusefat                   # a FAT file system through FUSE for the staged output's tests
  exfatprogs exfat-fuse                # and an exFAT one
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root (or with sudo) to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]} (this takes a few minutes)" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
