#!/usr/bin/env bash
# Starts the built bundle as a user would on a machine we do not control: a
# Debian 13 system made with `debootstrap --variant=minbase trixie` (no GTK,
# no libplist, a newer glibc than the build machine's), installed onto a
# "drive" inside it (cmake --install), run in a chroot and a PID namespace of its own with a temporary
# home folder and no display.
#
#   tools/portability_check.sh BUILD_DIR
#
# Three runs: the early way out (a cvn.ini whose flag path cannot be built:
# the alert is logged and the launcher quits), and the whole job (a stand-in
# main application in the bundle writes its ready flag, the launcher sees it,
# deletes it and quits), and the whole job again with GTK 3 installed in a
# copy of the system and an Xvfb as its display. Between them, the maker's
# package (cpack -G DEB) is installed with dpkg -i, lays out and checks a
# drive from a maker's folder without a Start.app, and is purged again. The systems are cached in BUILD_DIR/portability/ (made
# once; delete the folder to make it afresh). Needs root (debootstrap, chroot,
# unshare). Exit status 0 when both runs end as they should.
set -euo pipefail

build=$(cd "${1:?build folder}" && pwd)
cache="$build/portability"
root="$cache/trixie"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'portability: %s\n' "$*" >&2; exit 1; }

[ -x "$build/Start.app/Contents/MacOS/Start" ] || fail "no Start.app in $build (build first)"
[ -x "$build/fakeapp" ] || fail "no fakeapp in $build (build first)"

if [ ! -e "$root/.made" ]; then
  say "Making a Debian 13 (trixie) minbase system in $root (once)"
  rm -rf "$root"
  mkdir -p "$cache"
  debootstrap --variant=minbase trixie "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap failed (log: $cache/debootstrap.log)"; }
  touch "$root/.made"
fi
echo "   system: Debian $(cat "$root/etc/debian_version"), $(chroot "$root" /usr/bin/ldd --version | head -n 1)"
for lib in libplist-2.0.so.3 libplist-2.0.so.4 libgtk-3.so.0 libglib-2.0.so.0; do
  if [ -e "$root/usr/lib/x86_64-linux-gnu/$lib" ]; then echo "   note: the system has $lib"; fi
done

# A fresh drive and home on every run.
drive="$root/drive"
rm -rf "$drive" "$root/tmp/cvn-home"
mkdir -p "$drive" "$root/tmp/cvn-home"
# Installed the way a maker lays out a drive.
cmake --install "$build" --component drive --prefix "$drive" >/dev/null
[ -x "$drive/Start.app/Contents/MacOS/Start" ] || fail "cmake --install laid out no Start.app"
resources="$drive/Start.app/Contents/Resources"

# Runs the launcher inside the system; its log goes to $cache/<name>.log.
run_launcher() {  # name
  local log="$cache/$1.log" status=0
  unshare --pid --fork --mount --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i HOME=/tmp/cvn-home PATH=/usr/bin:/bin LANG=C.UTF-8 \
    /drive/Start.app/Contents/MacOS/Start >"$log" 2>&1 || status=$?
  echo "$status"
}

expect_line() {  # log text
  grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "missing from the log: $2"; }
}

say "Early way out: a cvn.ini with only initFlagDir"
printf 'initFlagDir=.corvane\n' >"$resources/cvn.ini"
status=$(run_launcher early)
log="$cache/early.log"
if grep -q 'error while loading shared libraries' "$log"; then cat "$log" >&2; fail "the launcher did not start"; fi
[ "$status" = 0 ] || { cat "$log" >&2; fail "exit status $status"; }
expect_line "$log" "in applicationDidFinishLaunching(), getCvnFlagPath return nil, close app."
expect_line "$log" "headless: alert"
echo "   started, took the headless way out, exit status 0"

say "Whole job: the main application starts, writes its ready flag, the launcher quits"
app="$resources/Corvane.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
cp "$build/fakeapp" "$app/Contents/MacOS/Corvane"
cat >"$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Corvane</string>
	<key>CFBundleIdentifier</key>
	<string>2.corvane.orl.quill.app</string>
</dict>
</plist>
PLIST
printf 'record_args=/tmp/cvn-home/corvane.args\ncreate_file=/tmp/cvn-home/.corvane/appRunning~\ncreate_after_ms=300\nexit_after_ms=4000\n' \
  >"$app/Contents/Resources/fakeapp.conf"
printf 'modelType=driveCarry\ncvnAppName=Corvane\ninitImg=splash\ninitImg_CN=splash_cn\ninitImgType=png\ninitFlagDir=.corvane\ninitFlag=appRunning~\n' \
  >"$resources/cvn.ini"
status=$(run_launcher whole)
log="$cache/whole.log"
[ "$status" = 0 ] || { cat "$log" >&2; fail "exit status $status"; }
expect_line "$log" "launchCVN2"
[ -e "$root/tmp/cvn-home/corvane.args" ] || { cat "$log" >&2; fail "the main application was not started"; }
tr '\0' ' ' <"$root/tmp/cvn-home/corvane.args" | grep -q 'ManualProtection -m=DriveCarry' ||
  fail "the main application got other arguments: $(tr '\0' ' ' <"$root/tmp/cvn-home/corvane.args")"
[ ! -e "$root/tmp/cvn-home/.corvane/appRunning~" ] || { cat "$log" >&2; fail "the ready flag was left behind"; }
echo "   started the main application, saw its ready flag, deleted it, exit status 0"

say "The maker's package: cvn-drive installed with dpkg, a drive laid out and checked with it"
rm -f "$build"/cvn-drive_*.deb
(cd "$build" && cpack -G DEB) >"$cache/cpack.log" 2>&1 ||
  { tail -n 20 "$cache/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$build"/cvn-drive_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no cvn-drive package"
cp "${debs[0]}" "$root/tmp/cvn-drive.deb"
# A command inside the system, as root there (the package's own tools).
in_root() {
  unshare --pid --fork --mount --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i HOME=/tmp/cvn-home PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
}
in_root dpkg -i /tmp/cvn-drive.deb >"$cache/dpkg.log" 2>&1 || { cat "$cache/dpkg.log" >&2; fail "dpkg -i failed"; }
version=$(in_root cvn-drive --version) || fail "cvn-drive --version failed after dpkg -i"
[ "$version" = "$("$build/cvn-drive" --version)" ] || fail "the installed cvn-drive says \"$version\""
[ -s "$root/usr/share/man/man1/cvn-drive.1.gz" ] || fail "the package installed no manual page"
echo "   $(basename "${debs[0]}") installed: $version"
# A maker's folder with no Start.app of its own: the package's is laid out.
rm -rf "$root/tmp/maker" "$root/tmp/pkg-drive" "$root/tmp/cvn-home"
mkdir -p "$root/tmp/maker/apps" "$root/tmp/pkg-drive" "$root/tmp/cvn-home"
cp -a "$app" "$root/tmp/maker/apps/Corvane.app"
cp "$resources/cvn.ini" "$root/tmp/maker/cvn.ini"
log="$cache/package.log"
in_root cvn-drive assemble --any-target --from /tmp/maker --to /tmp/pkg-drive >"$log" 2>&1 ||
  { cat "$log" >&2; fail "cvn-drive assemble failed"; }
expect_line "$log" "laying out /usr/lib/cvn-drive/Start.app"
in_root cvn-drive check /tmp/pkg-drive >>"$log" 2>&1 || { cat "$log" >&2; fail "cvn-drive check: UNFIT"; }
status=0
in_root /tmp/pkg-drive/Start.app/Contents/MacOS/Start >>"$log" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$log" >&2; fail "the laid-out launcher: exit status $status"; }
[ -e "$root/tmp/cvn-home/corvane.args" ] || { cat "$log" >&2; fail "the laid-out launcher started nothing"; }
echo "   assemble and check: FIT; the laid-out launcher did its job, exit status 0"
in_root dpkg --purge cvn-drive >>"$cache/dpkg.log" 2>&1 || fail "dpkg --purge failed"
[ ! -e "$root/usr/bin/cvn-drive" ] || fail "dpkg --purge left /usr/bin/cvn-drive"
rm -rf "$root/tmp/maker" "$root/tmp/pkg-drive" "$root/tmp/cvn-drive.deb"

say "With a window: the same system with GTK 3 installed, on an Xvfb"
gtkroot="$cache/trixie-gtk"
if [ ! -e "$gtkroot/.made" ]; then
  echo "   adding GTK 3 to a copy of the system (once)"
  rm -rf "$gtkroot"
  cp -a "$root" "$gtkroot"
  cp /etc/resolv.conf "$gtkroot/etc/resolv.conf"
  chroot "$gtkroot" /bin/sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends libgtk-3-0t64' >"$cache/gtk-install.log" 2>&1 ||
    { tail -n 20 "$cache/gtk-install.log" >&2; fail "installing GTK 3 failed"; }
  touch "$gtkroot/.made"
fi
rm -rf "$gtkroot/drive" "$gtkroot/tmp/cvn-home"
mkdir -p "$gtkroot/tmp/cvn-home" "$gtkroot/tmp/.X11-unix"
cp -a "$drive" "$gtkroot/drive"
log="$cache/window.log"
status=0
# Xvfb, then the launcher in a chroot that sees the X socket; all in one
# PID namespace, so nothing outlives the run.
unshare --pid --fork --mount --mount-proc bash -c '
  set -e
  root=$1 log=$2
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$root/tmp/display" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$root/tmp/display" ] && break; sleep 0.1; done
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
  unshare --pid --fork --mount-proc="$root/proc" chroot "$root" /usr/bin/env -i \
    HOME=/tmp/cvn-home PATH=/usr/bin:/bin LANG=C.UTF-8 NO_AT_BRIDGE=1 \
    DISPLAY=:"$(cat "$root/tmp/display")" /drive/Start.app/Contents/MacOS/Start >"$log" 2>&1
' bash "$gtkroot" "$log" || status=$?
[ "$status" = 0 ] || { cat "$log" >&2; fail "exit status $status with a window"; }
if grep -qE 'headless:|no window:' "$log"; then cat "$log" >&2; fail "no window was shown"; fi
[ ! -e "$gtkroot/tmp/cvn-home/.corvane/appRunning~" ] || { cat "$log" >&2; fail "the ready flag was left behind"; }
echo "   showed its window, did the whole job, exit status 0"
say "Portability check passed (logs in $cache)"
