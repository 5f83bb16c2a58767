#!/usr/bin/env bash
# Installs the Debian packages that building and testing lanternboard need, if missing, on
# Debian 12 or 13 (each release's own compiler versions are looked up, not named).
# Usage: scripts/deps.sh [MODE...]   (default: test)
#   run: what building and running needs; test: all of the amd64 build and tests;
#   bench: what `ninja bench-count` needs beyond the tests and the cross builds (Debian's
#   qemu-user, whose emulators load TCG plugins; qemu-user-static's do not; the two install
#   side by side and binfmt_misc keeps pointing at the static ones);
#   crossbuild: cross compilers and the arm64 and armhf libraries, for scripts/package.sh;
#   cross: crossbuild, plus what running the cross-built tests under qemu-user needs
#   (the foreign architectures are added to dpkg; multiarch needs the same version of each
#   library on every architecture, so apt may upgrade some native packages to match);
#   release: what scripts/package.sh and the test command need to make and enter the
#   minimal Debian 12 and 13 roots (mmdebstrap, qemu-user for the ARM ones).
# LB_KMS_VM=0 leaves out the KMS VM test's packages (qemu, a 6.1 kernel's source and
# headers), as inside the Debian 13 root, where that test does not run.
set -euo pipefail

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt_updated=0
apt_update() {
  [ "$apt_updated" = 1 ] && return 0
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt_updated=1
}

# The LLVM version the release's clang is: its sanitizer runtime and llvm-symbolizer carry
# that number (Debian 12: 14, Debian 13: 19).
llvm_version() {
  local v
  v=$(dpkg-query -W -f='${Depends}' clang 2>/dev/null | grep -o 'clang-[0-9]\+' | head -n 1)
  if [ -z "$v" ]; then
    apt-cache show clang >/dev/null 2>&1 || apt_update
    v=$(apt-cache depends clang 2>/dev/null | grep -o 'clang-[0-9]\+' | head -n 1)
  fi
  [ -n "$v" ] || { echo "deps.sh: cannot tell which clang this release has" >&2; exit 1; }
  echo "${v#clang-}"
}

modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(test)

run_packages=(g++ cmake ninja-build pkg-config libfreetype-dev libpng-dev
  libwayland-dev libwayland-bin wayland-protocols
  libxcb1-dev libxcb-shm0-dev libxcb-shape0-dev libxcb-randr0-dev libxcb-xfixes0-dev libdrm-dev)
# The fleet bridge lanternboard-mqtt: the MQTT client library and a JSON reader.
run_packages+=(libmosquitto-dev nlohmann-json3-dev)
cross_arches=(arm64 armhf)
# For scripts/package.sh: the programs' libraries on each ARM architecture; pkgconf for its
# <triplet>-pkg-config wrapper, which the toolchain files name (Debian 12's -dev packages
# pull it in, Debian 13's do not); libstdc++6: the cross compilers' own copy sits outside
# the loader's path, where dpkg-shlibdeps does not look, and built programs also run
# straight through binfmt_misc, so the target needs the multiarch one.
crossbuild_libs=(libfreetype-dev libpng-dev libxcb1-dev libxcb-shm0-dev libxcb-shape0-dev
  libxcb-randr0-dev libxcb-xfixes0-dev libwayland-dev libdrm-dev libmosquitto-dev pkgconf
  libstdc++6)
# For the cross-built suite.
cross_libs=("${crossbuild_libs[@]}" libcairo2-dev libgtest-dev)

wanted=("${run_packages[@]}")
kernel_headers=()
foreign=0
for mode in "${modes[@]}"; do
  case "$mode" in
    run) ;;
    test)
      llvm=$(llvm_version)
      wanted+=(libcairo2-dev libgtest-dev libbenchmark-dev fonts-dejavu-core fontconfig
        clang "libclang-rt-$llvm-dev" xvfb xcompmgr xserver-xephyr valgrind strace
        sway grim weston)
      # The bridge's tests: a real broker (mosquitto, mosquitto_passwd) and openssl for
      # their test CA; the Python library's tests: pytest, and pip for installing it as
      # users do.
      wanted+=(mosquitto openssl python3 python3-pytest python3-pip)
      # llvm: llvm-symbolizer, so sanitizer and fuzzer reports name each frame's function
      # and line (clang comes without it when recommends are left out).
      wanted+=("llvm-$llvm")
      # The man pages are checked with groff; useradd (passwd, in any Debian but a minimal
      # root) makes the user the Wayland tests run sway as when they run as root.
      wanted+=(groff-base passwd)
      # The KMS output's VM test (tests/kms/vm): qemu, the initramfs tools, vkms's source and
      # the headers of the kernel it boots (the version build.sh pins; amd64 only).
      # A release that serves no 6.1 kernel source (Debian 13) leaves them out: the VM tests
      # then skip, saying what is missing.
      vm=${LB_KMS_VM:-1}
      if [ "$vm" != 0 ] && ! dpkg-query -W linux-source-6.1 >/dev/null 2>&1; then
        apt-cache show linux-source-6.1 >/dev/null 2>&1 || apt_update
        if ! apt-cache show linux-source-6.1 >/dev/null 2>&1; then
          echo "deps.sh: this release serves no linux-source-6.1; the KMS VM tests will skip" >&2
          vm=0
        fi
      fi
      if [ "$vm" != 0 ] && [ "$(dpkg --print-architecture)" = amd64 ]; then
        wanted+=(qemu-system-x86 busybox-static cpio xz-utils patch make linux-source-6.1)
        . "$(dirname "$0")/../tests/kms/vm/kernel.sh"
        [ -d "/usr/src/linux-headers-$LB_KVER_PINNED" ] || kernel_headers=(pinned)
      fi ;;
    crossbuild | cross | bench)
      foreign=1
      # nlohmann-json3-dev is headers alone (Multi-Arch: foreign): the native one serves
      # every target.
      wanted+=(crossbuild-essential-arm64 crossbuild-essential-armhf nlohmann-json3-dev)
      libs=("${crossbuild_libs[@]}")
      if [ "$mode" != crossbuild ]; then
        wanted+=(qemu-user-static binfmt-support fonts-dejavu-core)
        libs=("${cross_libs[@]}")
      fi
      if [ "$mode" = bench ]; then wanted+=(valgrind libcairo2-dev fonts-dejavu-core qemu-user); fi
      for a in "${cross_arches[@]}"; do
        for p in "${libs[@]}"; do wanted+=("$p:$a"); done
      done ;;
    release) wanted+=(mmdebstrap arch-test qemu-user-static binfmt-support) ;;
    *) echo "usage: $0 [run|test|crossbuild|cross|bench|release]..." >&2; exit 2 ;;
  esac
done

# scripts/package.sh makes Debian packages.
wanted+=(dpkg-dev)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#kernel_headers[@]} -eq 0 ] && exit 0

if [ "$foreign" = 1 ]; then
  for a in "${cross_arches[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$a" || "${sudo[@]}" dpkg --add-architecture "$a"
  done
  apt_updated=0
fi
apt_update
# The VM test's kernel headers: which ones is known once the package lists are fresh.
if [ ${#kernel_headers[@]} -gt 0 ]; then
  lb_kernel_choose
  missing+=("linux-headers-$KVER=$KPKG_VERSION")
fi
echo "Installing: ${missing[*]}" >&2
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >&2
