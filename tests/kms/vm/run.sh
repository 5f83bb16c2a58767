#!/usr/bin/env bash
# Boots the KMS test VM once and leaves the driver's results in OUT_DIR/results.img.
# Usage: run.sh CACHE_DIR OUT_DIR SCENARIO LANTERNBOARD DRIVER
#   CACHE_DIR: what build.sh made; SCENARIO: overlay, fallback or comings.
# Exit status 0: the VM ran and powered off; 77: qemu is not installed or cannot start
# here (the line on standard error says which); 124: the watchdog
# ended a VM that did not finish in time; anything else: a failure (OUT_DIR/console.log).
set -euo pipefail
cache=$1 out=$2 scenario=$3 program=$4 driver=$5
here=$(cd "$(dirname "$0")" && pwd)
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || { echo "kms vm: qemu-system-x86_64 is not installed" >&2; exit 77; }
[ -x /bin/busybox ] && /bin/busybox --list 2>/dev/null | grep -qx insmod ||
  { echo "kms vm: a static busybox with insmod is not installed (busybox-static)" >&2; exit 77; }

rm -rf "$out" && mkdir -p "$out/root"
root=$out/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$root/bin/busybox"
cp "$here/init.sh" "$root/init" && chmod +x "$root/init"
cp "$cache"/modules/*.ko "$root/lib/modules/"
cp "$program" "$root/bin/lanternboard"
# The command is a static launcher that starts the program proper at this path from itself.
proper=$(dirname "$program")/../libexec/lanternboard/lanternboard-program
mkdir -p "$root/libexec/lanternboard"
cp "$proper" "$root/libexec/lanternboard/lanternboard-program"
cp "$driver" "$root/bin/kms_vm_driver"
# The programs' shared libraries, at the paths the loader looks in.
for lib in $(for f in "$proper" "$driver"; do ldd "$f"; done |
  awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | sort -u); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
(cd "$root" && find . | cpio -o -H newc --quiet) >"$out/initramfs.cpio"
truncate -s 32M "$out/results.img"

# Watchdog: a VM that has not powered off in 90 s is ended (TCG boots in about 3 s; the
# scenarios take 5 to 25 s). One virtual CPU: with two, the emulator's threads compete
# for the host's cores and the guest misses vblanks it would otherwise make.
status=0
timeout -s KILL 90 "$qemu" -machine q35,accel=tcg -cpu max -smp 1 -m 512 \
  -kernel "$cache/vmlinux" -initrd "$out/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1 lb_scenario=$scenario" \
  -drive "file=$out/results.img,format=raw,if=virtio" \
  -display none -serial "file:$out/console.log" -monitor none -no-reboot \
  </dev/null >"$out/qemu.log" 2>&1 || status=$?
[ $status -eq 137 ] && status=124
# qemu refusing to start (no TCG, no memory) is this machine's limit, not a test failure.
if [ $status -eq 1 ] && grep -q '^qemu-system-x86_64:' "$out/qemu.log"; then
  echo "kms vm: qemu cannot run here: $(head -n 1 "$out/qemu.log")" >&2
  exit 77
fi
exit $status
