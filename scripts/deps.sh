#!/usr/bin/env bash
# Installs the Debian packages that building and testing lanternboard need, if missing.
# Usage: scripts/deps.sh [run|test]   (run: what building and running needs; test: all)
set -euo pipefail

run_packages=(g++ cmake ninja-build pkg-config libfreetype-dev libpng-dev
  libxcb1-dev libxcb-shm0-dev libxcb-shape0-dev)
test_packages=(libcairo2-dev libgtest-dev libbenchmark-dev fonts-dejavu-core fontconfig
  clang libclang-rt-14-dev xvfb xcompmgr valgrind)

wanted=("${run_packages[@]}")
if [ "${1:-test}" = test ]; then wanted+=("${test_packages[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >&2
