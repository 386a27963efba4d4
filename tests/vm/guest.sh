#!/bin/busybox sh
# The VM's /init (see run_vm_test.sh): loads the disk drivers, finds the
# sticks by the serial numbers qemu gave them, mounts them as a desktop does
# (udisks2's options, below /media/alice) and goes through the steps as a
# maker and as the user alice would. Each step prints one line on the console,
# "CVN-VM: ok <step>" or "CVN-VM: FAIL <step>: <why>" followed by what the
# command printed; the run ends with "CVN-VM: finished" and powers off.
/bin/busybox mkdir -p /proc /sys /dev
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
chmod 1777 /tmp
hostname -F /etc/hostname

user=alice
uid=1000
home=/home/$user
media=/media/$user
maker=/cvn/maker
cvn_drive=/cvn/build/cvn-drive
out=/tmp/out
mkdir -p "$out"

say() { echo "CVN-VM: $*"; }
ok() { say "ok $*"; }
bad() { say "FAIL $*"; }
finish() {
  sync
  say "finished"
  poweroff -f
}

# Runs a command as the user, in the user's home, with its own output file.
# as_user NAME SECONDS COMMAND...: the exit status is the command's (124 when
# it ran out of time).
as_user() {
  name=$1 seconds=$2
  shift 2
  su -s /bin/sh "$user" -c 'cd "$HOME" && exec "$@"' -- sh timeout "$seconds" "$@" \
    </dev/null >"$out/$name.txt" 2>&1
}
show() { sed 's/^/    | /' "$out/$1.txt"; }
# step NAME SECONDS COMMAND...: as the user; ok when the command exits 0.
step() {
  name=$1
  t0=$(date +%s)
  if as_user "$@"; then
    last=$(tail -n 1 "$out/$name.txt")
    ok "$name ($(($(date +%s) - t0)) s)${last:+: $last}"
    return 0
  else
    status=$?
    bad "$name: exit status $status ($(($(date +%s) - t0)) s)"
    show "$name"
    return 1
  fi
}
# expect NAME TEST...: a check of the result of a step.
expect() {
  name=$1
  shift
  if "$@"; then
    ok "$name"
  else
    bad "$name"
    failures=$((failures + 1))
  fi
}

say "kernel $(uname -r), $(nproc) CPUs"
while read -r module; do
  insmod "/lib/modules/$module" 2>/dev/null || echo "  (module $module not loaded)"
done </lib/modules/load.order
# The kernel's own messages would break into the step lines; dmesg has them.
dmesg -n 1

# The stick with this USB serial number: its disk's name (sdX).
stick_disk() {
  for block in /sys/block/sd*; do
    [ -e "$block" ] || continue
    dir=$(readlink -f "$block/device")
    while [ "$dir" != /sys ] && [ -n "$dir" ]; do
      if [ -f "$dir/idVendor" ] && [ -f "$dir/serial" ]; then
        [ "$(cat "$dir/serial")" = "$1" ] && echo "${block##*/}"
        break
      fi
      dir=${dir%/*}
    done
  done
}

# The disks come up a moment after the drivers are loaded.
i=0
while [ $i -lt 120 ]; do
  fat32=$(stick_disk CVNVM0001) exfat=$(stick_disk CVNVM0002) ext4=$(stick_disk CVNVM0003)
  if [ -n "$fat32" ] && [ -n "$exfat" ] && [ -n "$ext4" ] && [ -b "/dev/${fat32}1" ] &&
    [ -b "/dev/${exfat}1" ] && [ -b "/dev/${ext4}1" ] && [ -b /dev/vda ]; then
    break
  fi
  sleep 1
  i=$((i + 1))
done
if [ -z "$fat32" ] || [ -z "$exfat" ] || [ -z "$ext4" ] || [ ! -b /dev/vda ]; then
  bad "disks: the sticks or the virtio disk did not come up"
  ls -l /sys/block
  dmesg | tail -n 40
  finish
fi
ok "disks: sticks FAT32 on $fat32, exFAT on $exfat (UAS), ext4 on $ext4 (behind the hub); virtio vda"

# The user, and the sticks mounted for them as udisks2 mounts them.
mkdir -p "$home" "$media"
chown "$uid:$uid" "$home"
chmod 0700 "$home"
mount_stick() {  # LABEL DEVICE TYPE OPTIONS
  mkdir -p "$media/$1"
  if mount -t "$3" -o "nosuid,nodev,relatime,$4" "$2" "$media/$1"; then
    ok "mount $1: $(grep " $media/$1 " /proc/mounts)"
  else
    bad "mount $1: $3 on $2"
  fi
}
mount_stick CVNFAT32 "/dev/${fat32}1" vfat \
  "uid=$uid,gid=$uid,shortname=mixed,utf8=1,showexec,flush"
mount_stick CVNEXFAT "/dev/${exfat}1" exfat "uid=$uid,gid=$uid,iocharset=utf8,errors=remount-ro"
mount_stick CVNEXT4 "/dev/${ext4}1" ext4 "errors=remount-ro"
mkdir -p /mnt/virtio
mount -t ext4 /dev/vda /mnt/virtio
mkdir -p /mnt/virtio/cvn
chown "$uid:$uid" /mnt/virtio/cvn

# The demo's stand-in Corvane writes its ready flag in the demo's home:
# here it is the user's.
demo_home=$(cat /cvn/demo-home)
sed -i "s|=$demo_home/|=$home/|" "$maker/apps/Corvane.app/Contents/Resources/fakeapp.conf"

# Ends what the user still runs (the agent of the run before), so each run
# starts as on a machine where nothing of ours is running.
end_user_programs() {
  for pid in $(ps -o pid,user | awk -v u="$user" '$2 == u { print $1 }'); do
    kill "$pid" 2>/dev/null
  done
  sleep 1
}

# A whole start from one stick, as a desktop runs autorun.sh: /bin/sh with
# no terminal, in a home of its own; the launcher's log then goes to
# ~/.local/state/corvane-start/launcher.log.
user_start() {  # LABEL
  label=$1
  drive="$media/$label"
  end_user_programs
  rm -rf "$home"
  mkdir -p "$home"
  chown "$uid:$uid" "$home"
  chmod 0700 "$home"
  step "start-$label" 180 /bin/sh "$drive/autorun.sh"
  log="$home/.local/state/corvane-start/launcher.log"
  failures=0
  expect "start-$label: the main application wrote its ready flag and the launcher saw it" \
    grep -qF "fileExistsAtPath, path = $home/.corvane/appRunning~" "$log"
  expect "start-$label: the launcher took the stick for a USB drive" \
    grep -qF "deviceProtocol = USB" "$log"
  expect "start-$label: the ready flag was deleted" test ! -e "$home/.corvane/appRunning~"
  expect "start-$label: the agent is installed" \
    test -x "$home/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch"
  expect "start-$label: its launch list is installed" \
    test -f "$home/Library/LaunchAgents/com.yourcompany.MountWatch.plist"
  expect "start-$label: its log-in entry is written" \
    grep -q '^Exec=' "$home/.config/autostart/com.yourcompany.MountWatch.desktop"
  expect "start-$label: the folder of the agent's log files is made, the user's own" \
    test "$(stat -c '%a %u' "$home/Library/Logs" 2>/dev/null)" = "700 $uid"
  expect "start-$label: the launch path is recorded on the drive" \
    test "$(cat "$drive/.cvnconfig/launcher.cfg" 2>/dev/null)" = Start.app
  if [ "$failures" != 0 ] && [ -f "$log" ]; then
    echo "    launcher log ($label):"
    sed 's/^/    | /' "$log"
  fi

  # The agent removed again, as the user would: autorun.sh passes the
  # option on to the launcher.
  failures=0
  step "remove-agent-$label" 120 /bin/sh "$drive/autorun.sh" --remove-agent || failures=1
  expect "remove-agent-$label: the agent, its launch list and its log-in entry are gone" \
    test ! -e "$home/Library/MountWatch/MountWatch.app" -a \
    ! -e "$home/Library/LaunchAgents/com.yourcompany.MountWatch.plist" -a \
    ! -e "$home/.config/autostart/com.yourcompany.MountWatch.desktop"
  expect "remove-agent-$label: no agent of the user's runs" \
    test -z "$(ps -o pid,user,comm | awk -v u="$user" '$2 == u && $3 == "MountWatch"')"
  if [ "$failures" != 0 ] && [ -f "$log" ]; then
    echo "    launcher log ($label, --remove-agent):"
    sed 's/^/    | /' "$log"
  fi
}

# The maker lays out the stick and checks it; the user starts from it.
for label in CVNFAT32 CVNEXFAT CVNEXT4; do
  step "assemble-$label" 300 "$cvn_drive" assemble --from "$maker" --to "$media/$label" &&
    step "check-$label" 120 "$cvn_drive" check "$media/$label" &&
    user_start "$label"
done

# The production line: the maker finds the sticks, lays out all of them at
# once and checks each; a folder on a disk that is not USB is refused; a
# stick pulled out mid-run fails alone.
step list 60 "$cvn_drive" list
expect "list: exactly the three sticks" test "$(grep -c '^/dev/' "$out/list.txt")" = 3
for stick in "CVNVM0001 46f4:0001" "CVNVM0002 46f4:0003" "CVNVM0003 46f4:0001"; do
  set -- $stick
  expect "list: the stick $1 with the ids qemu gave it, $2" \
    grep -qE "^/dev/sd[a-z]+ +USB +$2 .*serial $1( |\$)" "$out/list.txt"
done
step list-json 60 "$cvn_drive" list --json
expect "list --json: three USB disks, with their serials" \
  test "$(grep -o '"usb": true' "$out/list-json.txt" | wc -l) $(grep -o '"serial": "CVNVM000[123]"' "$out/list-json.txt" | wc -l)" = "3 3"
step list-all 60 "$cvn_drive" list --all
expect "list --all: the SATA and virtio disks too, marked as not USB" \
  test "$(grep -c '^/dev/.* not USB' "$out/list-all.txt")" = 2
if as_user refuse-virtio 60 "$cvn_drive" assemble --from "$maker" --to /mnt/virtio/cvn; then
  bad "assemble onto a folder of the virtio disk: laid out"
elif [ $? = 2 ] && [ -z "$(ls -A /mnt/virtio/cvn)" ]; then
  ok "assemble onto a folder of the virtio disk: refused, nothing written: $(tail -n 1 "$out/refuse-virtio.txt")"
else
  bad "assemble onto a folder of the virtio disk: not refused as it should be"
  show refuse-virtio
fi
step all-usb 600 "$cvn_drive" assemble --all-usb --from "$maker"
expect "assemble --all-usb: all three sticks FIT" grep -qx '3 of 3 drives FIT' "$out/all-usb.txt"
for label in CVNFAT32 CVNEXFAT CVNEXT4; do
  step "verify-$label" 300 "$cvn_drive" check --verify "$media/$label"
done

# The second run has more to write (a larger file in the application), so
# the third stick is pulled while it is being laid out.
dd if=/dev/urandom of="$maker/apps/Corvane.app/Contents/Resources/filler.bin" bs=1M count=48 2>/dev/null
before=$(stat -c %Y "$media/CVNEXT4/.cvn-drive-manifest")
as_user pull 600 "$cvn_drive" assemble --all-usb --from "$maker" &
worker=$!
i=0
while [ "$(stat -c %Y "$media/CVNEXT4/.cvn-drive-manifest" 2>/dev/null)" = "$before" ] && [ $i -lt 300 ]; do
  sleep 0.2
  i=$((i + 1))
done
say "pull stick3"
i=0
while [ -e "/sys/block/$ext4" ] && [ $i -lt 120 ]; do
  sleep 0.5
  i=$((i + 1))
done
wait $worker
status=$?
expect "pulled: the third stick is gone" test ! -e "/sys/block/$ext4"
expect "pulled: the run says it failed (exit status $status)" test "$status" != 0
expect "pulled: the two others FIT" grep -qx '2 of 3 drives FIT' "$out/pull.txt"
sed 's/^/    | /' "$out/pull.txt"
for label in CVNFAT32 CVNEXFAT; do
  step "verify-after-pull-$label" 300 "$cvn_drive" check --verify "$media/$label"
done

finish
