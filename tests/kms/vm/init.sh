#!/bin/busybox sh
# /init of the KMS test VM: loads the DRM modules and vkms, runs the driver, powers off.
# The scenario comes on the kernel command line as lb_scenario=overlay|fallback|comings.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tracefs tracefs /sys/kernel/tracing
mkdir -p /tmp && mount -t tmpfs tmp /tmp
scenario=$(sed -n 's/.*lb_scenario=\([a-z]*\).*/\1/p' /proc/cmdline)
overlay=1
[ "$scenario" = fallback ] && overlay=0
cd /lib/modules
insmod drm.ko
# No fbdev console on vkms: the driver lights the display itself.
insmod drm_kms_helper.ko fbdev_emulation=0
insmod drm_shmem_helper.ko
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk; do
  insmod $m.ko
done
# comings: the driver loads vkms itself once lanternboard runs (a card that appears).
card=/dev/dri/card0
if [ "$scenario" = comings ]; then
  card=/dev/vda
else
  insmod vkms.ko enable_overlay=$overlay enable_writeback=1
fi
cd /
i=0
while [ ! -e $card ] || [ ! -e /dev/vda ]; do
  i=$((i + 1)); [ $i -gt 50 ] && break; sleep 0.1
done
TZ=UTC /bin/kms_vm_driver "$scenario" /bin/lanternboard /dev/vda
sync
poweroff -f
