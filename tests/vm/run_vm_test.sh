#!/usr/bin/env bash
# Lays out and starts drives on real USB sticks, with Linux's own vfat, exfat
# and ext4 drivers: Debian's kernel (linux-image-amd64) under
# qemu-system-x86_64 (software emulation, no KVM needed), booted with an
# initramfs made here from busybox-static, the kernel's modules for the
# disks, the build and the libraries it needs.
#
#   tests/vm/run_vm_test.sh BUILD_DIR
#
# The machine has three USB sticks on an xHCI controller, each with one
# partition as sticks come from the factory: FAT32 (USB mass storage, qemu's
# ids 46f4:0001), exFAT (USB Attached SCSI, 46f4:0003) and ext4 (mass
# storage behind a USB hub, whose own ids are 0409:55aa); a SATA disk and a
# virtio disk. tests/vm/guest.sh runs inside it as /init: it mounts the
# sticks as a desktop does and goes through the steps, printing
# "CVN-VM: ok ..." or "CVN-VM: FAIL ..." for each on the serial console,
# which is kept in BUILD_DIR/vm/console.log.
#
# Settings (environment): CVN_VM_TIMEOUT (seconds for the whole run, default
# 1200), CVN_VM_CPUS (default 2), CVN_VM_MEMORY (MiB, default 1024),
# CVN_VM_KERNEL (a /boot/vmlinuz-* whose modules are installed; default the
# newest). Exit status 0 when every step passed; otherwise the console log
# is shown.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
work="$build/vm"
timeout_s=${CVN_VM_TIMEOUT:-1200}
cpus=${CVN_VM_CPUS:-2}
memory=${CVN_VM_MEMORY:-1024}

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'vm-test: %s\n' "$*" >&2; exit 1; }

for tool in qemu-system-x86_64 busybox modprobe sfdisk mkfs.vfat mkfs.exfat mkfs.ext4 cpio ldd; do
  command -v "$tool" >/dev/null || fail "$tool not found: run ./run setup"
done
for file in Start.app/Contents/MacOS/Start cvn-drive fakeapp; do
  [ -x "$build/$file" ] || fail "no $file in $build (build first)"
done

# The kernel: the newest /boot/vmlinuz-* whose modules are installed.
kernel=${CVN_VM_KERNEL:-}
if [ -z "$kernel" ]; then
  for candidate in $(ls -v /boot/vmlinuz-* 2>/dev/null); do
    [ -d "/lib/modules/${candidate#/boot/vmlinuz-}" ] && kernel=$candidate
  done
fi
[ -n "$kernel" ] && [ -r "$kernel" ] || fail "no kernel in /boot with its modules (package linux-image-amd64)"
kver=${kernel#/boot/vmlinuz-}

rm -rf "$work"
mkdir -p "$work"
root="$work/root"

say "Making the initramfs (kernel $kver)"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,media,home,root,cvn,lib/modules}
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$here/guest.sh" "$root/init"
chmod 0755 "$root/init"

# Modules, in an order that loads each one's dependencies first.
modules=(xhci_pci usb_storage uas sd_mod ahci virtio_blk virtio_pci vfat exfat ext4
  nls_cp437 nls_ascii nls_iso8859_1 nls_utf8)
for module in "${modules[@]}"; do
  modprobe --show-depends -S "$kver" "$module" || fail "module $module not found for $kver"
done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' >"$work/modules.list"
while read -r ko; do
  cp "$ko" "$root/lib/modules/"
  basename "$ko" >>"$root/lib/modules/load.order"
done <"$work/modules.list"

# The build, as the tests and the demo use it.
mkdir -p "$root/cvn/build"
cp -a "$build/Start.app" "$root/cvn/build/Start.app"
cp "$build/cvn-drive" "$build/fakeapp" "$root/cvn/build/"
# The maker's folder of the demo (its stand-in Corvane writes the ready flag
# where the demo's home is; the guest points it at the user's home).
"$here/../../tools/make_demo_drive.sh" "$build" "$work/demo" >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log" >&2; fail "tools/make_demo_drive.sh failed"; }
cp -a "$work/demo/maker" "$root/cvn/maker"
printf '%s\n' "$work/demo/home" >"$root/cvn/demo-home"

# The shared libraries the programs need, at the paths the loader looks.
programs=("$build/cvn-drive" "$build/fakeapp" "$build/Start.app/Contents/MacOS/Start")
# cvn-drive opens libcrypto and libblkid itself on first use: not in ldd's list.
opened=$(ldconfig -p | awk '$1 == "libcrypto.so.3" || $1 == "libblkid.so.1" { print $NF }' | grep x86_64 | sort -u)
for library in $( (ldd "${programs[@]}" | awk '/=> \// { print $3 } /^\t\// { print $1 }'; echo "$opened") | sort -u); do
  case "$library" in "$build"/*) continue ;; esac
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done
ln -s lib "$root/lib64" 2>/dev/null || true
[ -e "$root/lib64/ld-linux-x86-64.so.2" ] || fail "the dynamic loader was not copied"

cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
alice:x:1000:1000:Alice:/home/alice:/bin/sh
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
alice:x:1000:
EOF
echo 'cvn-vm' >"$root/etc/hostname"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
echo "   $(du -h "$work/initramfs.cpio" | cut -f1) uncompressed, $(wc -l <"$root/lib/modules/load.order") modules"

say "Making the disks"
# A disk image with one partition of the given type holding a file system,
# as sticks come from the factory. make_disk FILE MIB TYPE MKFS...
make_disk() {
  local file=$1 mib=$2 type=$3
  shift 3
  truncate -s "${mib}M" "$file"
  printf 'label: dos\nstart=2048, type=%s\n' "$type" | sfdisk --quiet "$file"
  truncate -s "$((mib - 1))M" "$file.part"
  "$@" "$file.part" >"$file.mkfs.log" 2>&1 || { cat "$file.mkfs.log" >&2; fail "$* failed"; }
  dd if="$file.part" of="$file" bs=1M seek=1 conv=notrunc,sparse status=none
  rm -f "$file.part"
}
make_disk "$work/stick-fat32.img" 256 c mkfs.vfat -F 32 -n CVNFAT32
make_disk "$work/stick-exfat.img" 256 7 mkfs.exfat -L CVNEXFAT
make_disk "$work/stick-ext4.img" 256 83 mkfs.ext4 -q -F -L CVNEXT4 -E root_owner=1000:1000
make_disk "$work/sata.img" 128 83 mkfs.ext4 -q -F -L CVNSATA
truncate -s 128M "$work/virtio.img"
mkfs.ext4 -q -F -L CVNVIRTIO "$work/virtio.img"
echo "   sticks: FAT32, exFAT, ext4 (256 MiB each); SATA and virtio disks: ext4"

# Debian's kernel is xz-compressed, and unpacking it takes the emulated CPU
# most of a minute: unpack it here and boot the ELF image through its PVH
# entry point (the bzImage itself when that cannot be done).
boot_image=$kernel
offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel" | head -n 1 | cut -d: -f1 || true)
if [ -n "$offset" ] && command -v xz >/dev/null; then
  # xz stops at the data after the stream with an error; the image is whole.
  tail -c +"$((offset + 1))" "$kernel" | xz -dcq >"$work/vmlinux" 2>/dev/null || true
  if [ "$(head -c 4 "$work/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] &&
    readelf -n "$work/vmlinux" 2>/dev/null | grep -q 'Xen.*0x00000012'; then
    boot_image="$work/vmlinux"
  fi
fi

say "Booting the VM (qemu TCG, $cpus CPUs, $memory MiB; at most $timeout_s s)"
console="$work/console.log"
drive() { printf 'if=none,id=%s,format=raw,file=%s' "$1" "$work/$2"; }
qemu=(
  qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp "$cpus" -m "$memory"
  -display none -no-reboot -nodefaults
  -serial "file:$console"
  -monitor "unix:$work/monitor.sock,server=on,wait=off"
  -kernel "$boot_image" -initrd "$work/initramfs.cpio"
  -append "console=ttyS0 panic=-1 loglevel=4 usb-storage.delay_use=0"
  -device qemu-xhci,id=xhci
  -drive "$(drive fat32 stick-fat32.img)"
  -device usb-storage,bus=xhci.0,port=1,drive=fat32,id=stick1,serial=CVNVM0001,removable=on
  -drive "$(drive exfat stick-exfat.img)"
  -device usb-uas,bus=xhci.0,port=2,id=stick2,serial=CVNVM0002
  -device scsi-hd,bus=stick2.0,scsi-id=0,lun=0,drive=exfat,removable=on
  -device usb-hub,bus=xhci.0,port=3,id=hub
  -drive "$(drive ext4 stick-ext4.img)"
  -device usb-storage,bus=xhci.0,port=3.1,drive=ext4,id=stick3,serial=CVNVM0003,removable=on
  -drive "$(drive sata sata.img)"
  -device ide-hd,bus=ide.0,drive=sata,serial=CVNSATA01
  -drive "$(drive virtio virtio.img)"
  -device virtio-blk-pci,drive=virtio,serial=CVNVIRTIO1
)
printf '%q ' "${qemu[@]}" >"$work/qemu.command"
started=$(date +%s)
status=0
timeout -k 10 "$timeout_s" "${qemu[@]}" >"$work/qemu.log" 2>&1 &
qemu_pid=$!
trap 'kill "$qemu_pid" 2>/dev/null || true' EXIT
# The guest asks for a stick to be pulled out with "CVN-VM: pull <device id>"
# on its console: qemu's monitor removes that device, as a hand pulls a
# stick, while the guest goes on.
pulled=" "
while kill -0 "$qemu_pid" 2>/dev/null; do
  sleep 0.2
  [ -f "$console" ] || continue
  for id in $(tr -d '\r' <"$console" | sed -n 's/^CVN-VM: pull \([a-z0-9]*\)$/\1/p'); do
    case "$pulled" in *" $id "*) continue ;; esac
    pulled="$pulled$id "
    python3 - "$work/monitor.sock" "device_del $id" <<'PY' >>"$work/monitor.log" 2>&1 ||
import socket, sys, time
with socket.socket(socket.AF_UNIX) as s:
    s.settimeout(10)
    s.connect(sys.argv[1])
    s.sendall(sys.argv[2].encode() + b"\n")
    time.sleep(1)
    print(s.recv(65536).decode(errors="replace"))
PY
      echo "vm-test: could not ask qemu's monitor to remove $id (see $work/monitor.log)" >&2
  done
done
wait "$qemu_pid" || status=$?
took=$(($(date +%s) - started))

show_console() {
  echo "---- console ($console) ----" >&2
  cat "$console" >&2 || true
  echo "---- qemu ($work/qemu.log) ----" >&2
  cat "$work/qemu.log" >&2 || true
}
# The serial console ends its lines with CR LF.
tr -d '\r' <"$console" 2>/dev/null | grep -a '^CVN-VM: ' >"$work/steps.txt" || true
sed 's/^/   /' "$work/steps.txt"
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  show_console
  fail "the VM did not finish in $timeout_s s"
fi
[ "$status" = 0 ] || { show_console; fail "qemu ended with status $status"; }
passed=$(grep -c '^CVN-VM: ok ' "$work/steps.txt" || true)
failed=$(grep -c '^CVN-VM: FAIL ' "$work/steps.txt" || true)
if ! grep -qx 'CVN-VM: finished' "$work/steps.txt" || [ "$failed" != 0 ] || [ "$passed" = 0 ]; then
  show_console
  fail "$failed of $((passed + failed)) steps failed, or the guest did not finish (${took} s)"
fi
say "VM test: all $passed steps passed in ${took} s (console: $console)"
