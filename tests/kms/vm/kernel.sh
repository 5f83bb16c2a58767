# Sourced by scripts/deps.sh and tests/kms/vm/build.sh: which Debian kernel the KMS VM test
# boots. Pinned, since the generic linux-image-amd64 moves with every point release; but
# Debian stops serving an old ABI some time after a point release, and a test command that
# then cannot install anything would fail every run. So when the pinned kernel is neither
# installed nor served, the newest 6.1 ABI served with both image and headers is taken
# instead, with one line saying so (update the pin then).
LB_KVER_PINNED=6.1.0-50-amd64
LB_KPKG_PINNED=6.1.176-1

# Sets KVER and KPKG_VERSION. Needs apt's package lists when the pin is not installed.
lb_kernel_choose() {
  KVER=$LB_KVER_PINNED
  KPKG_VERSION=$LB_KPKG_PINNED
  [ -d "/usr/src/linux-headers-$KVER" ] && return 0
  if apt-cache show "linux-image-$KVER=$KPKG_VERSION" >/dev/null 2>&1 &&
    apt-cache show "linux-headers-$KVER=$KPKG_VERSION" >/dev/null 2>&1; then
    return 0
  fi
  local abi version
  for abi in $(apt-cache search --names-only '^linux-headers-6\.1\.0-[0-9]+-amd64$' 2>/dev/null |
    cut -d' ' -f1 | sed 's/^linux-headers-//' | sort -V -r); do
    version=$(apt-cache show "linux-image-$abi" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
    if [ -n "$version" ] &&
      apt-cache show "linux-headers-$abi=$version" >/dev/null 2>&1; then
      echo "kms vm: the pinned kernel $LB_KVER_PINNED ($LB_KPKG_PINNED) is not served; using $abi ($version)" >&2
      KVER=$abi
      KPKG_VERSION=$version
      return 0
    fi
  done
  return 0
}
