#!/usr/bin/env bash
# Builds what the KMS VM test boots: the uncompressed Debian kernel image, the modules the
# VM loads (the DRM core and helpers, virtio for the results disk) and vkms, built out of
# tree from linux-source-6.1 with tests/kms/vm/vkms-test.patch.
# Usage: build.sh CACHE_DIR   Everything is kept in CACHE_DIR; a second run does nothing.
# Exit status 0: CACHE_DIR/ready lists the products. 77: something this machine lacks (the
# line says what; the test then skips). Anything else: a real failure.
set -euo pipefail

cache=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/kernel.sh"
lb_kernel_choose
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
stamp="$KVER $(sha256sum "$here/vkms-test.patch" "$here/kernel.sh" "$0" | sha256sum | cut -c1-16)"
if [ -f "$cache/ready" ] && [ "$(cat "$cache/ready")" = "$stamp" ]; then exit 0; fi
rm -f "$cache/ready"

missing() { echo "kms vm: $*" >&2; exit 77; }
headers=/usr/src/linux-headers-$KVER
source_tar=/usr/src/linux-source-6.1.tar.xz
[ -d "$headers" ] || missing "$headers is not installed (scripts/deps.sh test installs it)"
[ -f "$source_tar" ] || missing "$source_tar is not installed (package linux-source-6.1)"
for tool in xz patch make gcc; do
  command -v "$tool" >/dev/null || missing "$tool is not installed"
done

# The kernel package, downloaded once.
deb=$(ls "$cache"/linux-image-"$KVER"_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  (cd "$cache" && apt-get download -q "linux-image-$KVER=$KPKG_VERSION" >/dev/null 2>&1) ||
    missing "cannot download linux-image-$KVER=$KPKG_VERSION (is it still served?)"
  deb=$(ls "$cache"/linux-image-"$KVER"_*.deb | head -n 1)
fi

work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Only the files the VM needs leave the package.
moddir=./lib/modules/$KVER/kernel/drivers
mods=(gpu/drm/drm gpu/drm/drm_kms_helper gpu/drm/drm_shmem_helper virtio/virtio_ring
  virtio/virtio virtio/virtio_pci_modern_dev virtio/virtio_pci_legacy_dev virtio/virtio_pci
  block/virtio_blk)
members=("./boot/vmlinuz-$KVER")
for m in "${mods[@]}"; do members+=("$moddir/$m.ko"); done
dpkg-deb --fsys-tarfile "$deb" | tar x -C "$work" "${members[@]}"

# The uncompressed image boots in a third of the time under TCG (no decompression by an
# emulated CPU); qemu loads it as an ELF through its PVH entry note. The payload is the xz
# stream that starts at the first xz magic in the bzImage.
vmlinuz=$work/boot/vmlinuz-$KVER
offset=$(LC_ALL=C grep -abo -m 1 $'\xfd7zXZ' "$vmlinuz" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || { echo "kms vm: no xz payload in $vmlinuz" >&2; exit 1; }
tail -c +"$((offset + 1))" "$vmlinuz" | xz -dc 2>/dev/null >"$work/vmlinux" || true
[ "$(head -c 4 "$work/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] ||
  { echo "kms vm: the payload of $vmlinuz is not an ELF image" >&2; exit 1; }

# vkms: only its folder of the source tree is unpacked.
tar xJf "$source_tar" -C "$work" linux-source-6.1/drivers/gpu/drm/vkms
vkms=$work/linux-source-6.1/drivers/gpu/drm/vkms
patch -s -p1 -d "$vkms" <"$here/vkms-test.patch"
make -s -C "$headers" M="$vkms" CONFIG_DRM_VKMS=m modules -j 6 >"$work/make.log" 2>&1 ||
  { cat "$work/make.log" >&2; exit 1; }

rm -rf "$cache/modules" && mkdir -p "$cache/modules"
for m in "${mods[@]}"; do cp "$work/$moddir/$m.ko" "$cache/modules/"; done
cp "$vkms/vkms.ko" "$cache/modules/"
mv "$work/vmlinux" "$cache/vmlinux"
echo "$stamp" >"$cache/ready"
