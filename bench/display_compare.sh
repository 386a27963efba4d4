#!/usr/bin/env bash
# Start-up with a display, side by side in one run: exec to the first window
# mapped on an Xvfb without a window manager (bench/map_timer.c) for a bare
# GTK 3 window of the launcher's size with the splash picture
# (bench/bare_window.c, the anchor) and for each bundle given, in turn, 5
# rounds of warm-up and then ROUNDS rounds. Each bundle is copied with a
# cvn.ini of only initFlagDir (the early way out, as in startup_compare.sh).
# Prints the median of each and its ratio to the anchor's. Root (the runs
# have a PID namespace of their own).
#
#   bench/display_compare.sh [-r ROUNDS] NAME=BUNDLE [NAME=BUNDLE ...]
#   e.g. bench/display_compare.sh now=build-bench/Start.app
#
# NO_AT_BRIDGE=1 in the environment is passed on to both sides.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=60
if [ "${1:-}" = -r ]; then
  rounds=$2
  shift 2
fi
[ $# -ge 1 ] || {
  echo "usage: $0 [-r ROUNDS] NAME=BUNDLE..." >&2
  exit 2
}
work=$(mktemp -d /tmp/cvn-display-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
cc -O2 -Wall "$here/bench/map_timer.c" -lX11 -o "$work/map_timer"
# shellcheck disable=SC2046
cc -O2 -Wall "$here/bench/bare_window.c" $(pkg-config --cflags --libs gtk+-3.0) -o "$work/bare_window"
names=()
for pair in "$@"; do
  name=${pair%%=*}
  bundle=${pair#*=}
  [ -x "$bundle/Contents/MacOS/Start" ] || {
    echo "$bundle: no Contents/MacOS/Start" >&2
    exit 2
  }
  mkdir -p "$work/$name"
  cp -a "$bundle" "$work/$name/Start.app"
  printf 'initFlagDir=.corvane\n' >"$work/$name/Start.app/Contents/Resources/cvn.ini"
  names+=("$name")
done
picture="$work/${names[0]}/Start.app/Contents/Resources/splash.png"

cat >"$work/measure.sh" <<'INNER'
set -euo pipefail
work=$1 rounds=$2 picture=$3
shift 3
cd "$work"
export HOME=$work/home PATH=/usr/bin:/bin LANG=C.UTF-8
unset WAYLAND_DISPLAY
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
for i in $(seq $((rounds + 5))); do
  b=$(./map_timer ./bare_window "$picture")
  [ "$i" -gt 5 ] && echo "bare $b"
  for name in "$@"; do
    t=$(./map_timer "$work/$name/Start.app/Contents/MacOS/Start" 2>/dev/null)
    [ "$i" -gt 5 ] && echo "$name $t"
  done
done >"$work/times.txt"
kill "$xvfb"
INNER
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
unshare --pid --fork --mount-proc bash "$work/measure.sh" "$work" "$rounds" "$picture" "${names[@]}"
median() {
  awk -v n="$1" '$1 == n { print $2 }' "$work/times.txt" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
bare=$(median bare)
printf 'bare GTK 3 window: %.1f ms (median of %d)\n' "$bare" "$rounds"
for name in "${names[@]}"; do
  m=$(median "$name")
  awk -v n="$name" -v m="$m" -v b="$bare" 'BEGIN { printf "%s: %.1f ms, %.3fx\n", n, m, m / b }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
