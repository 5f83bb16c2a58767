#!/usr/bin/env bash
# Installs the Debian packages that building and testing lanternboard need, if missing.
# Usage: scripts/deps.sh [run|test|cross|bench]
#   run: what building and running needs; test: all of the amd64 build and tests;
#   bench: what `ninja bench-count` needs beyond the tests and the cross builds (Debian's
#   qemu-user, whose emulators load TCG plugins; qemu-user-static's do not; the two install
#   side by side and binfmt_misc keeps pointing at the static ones);
#   cross: what cross-building for arm64 and armhf and running their tests under qemu-user needs
#   (the foreign architectures are added to dpkg; multiarch needs the same version of each
#   library on every architecture, so apt may upgrade some native packages to match).
set -euo pipefail

run_packages=(g++ cmake ninja-build pkg-config libfreetype-dev libpng-dev
  libwayland-dev libwayland-bin wayland-protocols
  libxcb1-dev libxcb-shm0-dev libxcb-shape0-dev libxcb-randr0-dev libxcb-xfixes0-dev libdrm-dev)
# The fleet bridge lanternboard-mqtt: the MQTT client library and a JSON reader.
run_packages+=(libmosquitto-dev nlohmann-json3-dev)
test_packages=(libcairo2-dev libgtest-dev libbenchmark-dev fonts-dejavu-core fontconfig
  clang libclang-rt-14-dev xvfb xcompmgr xserver-xephyr valgrind strace
  sway grim weston)
# The KMS output's VM test (tests/kms/vm): qemu, the initramfs tools, vkms's source and the
# headers of the kernel it boots (the version build.sh pins; amd64 only).
test_packages+=(qemu-system-x86 busybox-static cpio xz-utils patch make linux-source-6.1)
# The bridge's tests: a real broker (mosquitto, mosquitto_passwd) and openssl for their test CA.
test_packages+=(mosquitto openssl)
# llvm-14: llvm-symbolizer, so sanitizer and fuzzer reports name each frame's function and
# line (clang comes without it when recommends are left out).
test_packages+=(llvm-14)
# The Python library's tests (tests/python): pytest, and pip for installing it as users do.
test_packages+=(python3 python3-pytest python3-pip)
kernel_headers=()
if [ "${1:-test}" = test ] && [ "$(dpkg --print-architecture)" = amd64 ]; then
  . "$(dirname "$0")/../tests/kms/vm/kernel.sh"
  [ -d "/usr/src/linux-headers-$LB_KVER_PINNED" ] || kernel_headers=(pinned)
fi

cross_arches=(arm64 armhf)
# libstdc++6: the cross compilers' own copy sits outside the loader's path, and built programs
# also run straight through binfmt_misc, so the target needs the multiarch one.
cross_libs=(libfreetype-dev libpng-dev libxcb1-dev libxcb-shm0-dev libxcb-shape0-dev
  libxcb-randr0-dev libxcb-xfixes0-dev
  libwayland-dev libdrm-dev libcairo2-dev libgtest-dev libstdc++6 libmosquitto-dev)
# nlohmann-json3-dev is headers alone (Multi-Arch: foreign): the native one serves every target.
cross_packages=(crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static
  binfmt-support fonts-dejavu-core nlohmann-json3-dev)

mode=${1:-test}
wanted=("${run_packages[@]}")
case "$mode" in
  run) ;;
  test) wanted+=("${test_packages[@]}") ;;
  cross|bench)
    wanted+=("${cross_packages[@]}")
    for a in "${cross_arches[@]}"; do
      for p in "${cross_libs[@]}"; do wanted+=("$p:$a"); done
    done
    if [ "$mode" = bench ]; then wanted+=(valgrind libcairo2-dev fonts-dejavu-core qemu-user); fi ;;
  *) echo "usage: $0 [run|test|cross|bench]" >&2; exit 2 ;;
esac

# scripts/package.sh makes Debian packages; the test command checks their man pages.
wanted+=(dpkg-dev)
if [ "$mode" = test ]; then wanted+=(groff-base); fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#kernel_headers[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [ "$mode" = cross ] || [ "$mode" = bench ]; then
  for a in "${cross_arches[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$a" || "${sudo[@]}" dpkg --add-architecture "$a"
  done
fi
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
# The VM test's kernel headers: which ones is known once the package lists are fresh.
if [ ${#kernel_headers[@]} -gt 0 ]; then
  lb_kernel_choose
  missing+=("linux-headers-$KVER=$KPKG_VERSION")
fi
echo "Installing: ${missing[*]}" >&2
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >&2
