#!/bin/sh
# Init of the test guest (the initramfs that guest_kernel.py makes). It
# loads the virtio, 9p and overlay modules, mounts the host's root (9p tag
# "hostroot", read-only) under a tmpfs overlay as the new root, the results
# folder (9p tag "results", writable) at /results inside it, the kernel's
# own file systems and module folder, puts busybox's lsmod, modprobe and
# rmmod first on the new root's program path (the host may have no module
# tools), runs /results/guest.sh in a chroot there and powers the guest off.
# The OpenIPMI modules are left to that script.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe "$m" || echo "guest: modprobe $m failed"
done
nine="trans=virtio,version=9p2000.L,msize=512000"
mount -t 9p -o "$nine,ro,cache=loose" hostroot /host || echo "guest: no host root"
mount -t 9p -o "$nine" results /results || echo "guest: no results folder"
mount -t tmpfs -o mode=0755 rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work overlay /newroot || echo "guest: no overlay"
for fs in proc sysfs devtmpfs; do
    case $fs in proc) at=proc ;; sysfs) at=sys ;; devtmpfs) at=dev ;; esac
    mount -t "$fs" "$fs" "/newroot/$at"
done
mkdir -p /newroot/results /newroot/lib/modules /newroot/usr/local/sbin /newroot/tmp
mount --bind /results /newroot/results
mount --bind /lib/modules /newroot/lib/modules
cp /bin/busybox /newroot/usr/local/sbin/guest-busybox
for tool in lsmod modprobe rmmod insmod; do
    ln -sf guest-busybox "/newroot/usr/local/sbin/$tool"
done
echo "guest: ready"
chroot /newroot /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 /bin/sh /results/guest.sh
echo "guest: done $?"
sync
poweroff -f
