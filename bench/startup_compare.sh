#!/usr/bin/env bash
# Start-up before and after, side by side in one run: the launcher as it was
# at BEFORE_REV (default a0c848a, before the window became a module) and as
# it is now, each against a trivial C++ program's exec (tools/noop, built the
# same way). Everything runs in a PID namespace of its own.
#
#   bench/startup_compare.sh [BEFORE_REV]
#
# Headless, the early way out of a cvn.ini with only initFlagDir (the flag
# name is missing: the alert is logged and the launcher quits). Figures:
#   wall  median exec-to-exit time (hyperfine, 10 warm-ups, 100 runs each,
#         interleaved per command)
#   CPU   mean user + system time
#   RSS   peak resident set (GNU time, highest of 10 runs)
#   libs  NEEDED entries of the executable; shared objects loaded in a run
#         (the dynamic loader's own count, LD_DEBUG=files)
#   display  exec to the main window mapped on an Xvfb (no window manager;
#         bench/map_timer.c, median of 20 interleaved runs) against a bare GTK 3
#         window of the same size with the same picture (bench/bare_window.c)
# Prints one Markdown table; bench/README.md keeps the last one.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
rev=${1:-a0c848a}
out=build-bench

say() { printf '\n== %s\n' "$*" >&2; }

if [ ! -x "$out/before-$rev/Start.app/Contents/MacOS/Start" ]; then
  say "Building the launcher at $rev"
  rm -rf "$out/before-$rev-src" "$out/before-$rev"
  mkdir -p "$out/before-$rev-src"
  git archive "$rev" | tar -x -C "$out/before-$rev-src"
  cmake -S "$out/before-$rev-src" -B "$out/before-$rev" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCVN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$out/before-$rev" --target bundle >&2
fi
say "Building the launcher as it is now"
cmake --preset bench >/dev/null
cmake --build --preset bench --target bundle noop >&2
cc -O2 -Wall bench/map_timer.c -lX11 -o "$out/map_timer"
# shellcheck disable=SC2046
cc -O2 -Wall bench/bare_window.c $(pkg-config --cflags --libs gtk+-3.0) -o "$out/bare_window"

work=$(mktemp -d /tmp/cvn-startup-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
for side in before after; do
  from="$out/Start.app"
  [ "$side" = before ] && from="$out/before-$rev/Start.app"
  mkdir -p "$work/$side"
  cp -a "$from" "$work/$side/Start.app"
  printf 'initFlagDir=.corvane\n' >"$work/$side/Start.app/Contents/Resources/cvn.ini"
done
cp "$out/noop" "$out/map_timer" "$out/bare_window" "$work/"

say "Measuring (PID namespace of its own)"
cat >"$work/measure.sh" <<'INNER'
set -euo pipefail
work=$1
cd "$work"
export HOME=$work/home PATH=/usr/bin:/bin LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
noop=$work/noop
before=$work/before/Start.app/Contents/MacOS/Start
after=$work/after/Start.app/Contents/MacOS/Start
hyperfine -N --style none --warmup 10 --runs 100 --export-csv "$work/times.csv" \
  -n noop "$noop" -n before "$before" -n after "$after" >/dev/null 2>&1
rss() {  # highest peak RSS in kB over 10 runs
  local best=0 kb
  for _ in $(seq 10); do
    kb=$(/usr/bin/time -f %M "$1" 2>&1 >/dev/null | tail -n 1)
    [ "$kb" -gt "$best" ] && best=$kb
  done
  echo "$best"
}
loaded() { LD_DEBUG=files "$1" 2>&1 | grep -c 'generating link map' || true; }
needed() { readelf -d "$1" | grep -c NEEDED || true; }
for name in noop before after; do
  echo "$name $(rss "${!name}") $(loaded "${!name}") $(needed "${!name}")"
done >"$work/memory.txt"

# With a display: exec to the window mapped.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display") NO_AT_BRIDGE=1
picture=$work/after/Start.app/Contents/Resources/splash.png
for _ in $(seq 20); do
  echo "bare $("$work/map_timer" "$work/bare_window" "$picture")"
  echo "before $("$work/map_timer" "$before")"
  echo "after $("$work/map_timer" "$after")"
done >"$work/display.txt"
kill "$xvfb"
INNER
unshare --pid --fork --mount --mount-proc bash "$work/measure.sh" "$work"

# The median of each name's display times.
for name in bare before after; do
  echo "$name $(awk -v n="$name" '$1 == n { print $2 }' "$work/display.txt" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
done >"$work/display-median.txt"

# name -> median wall (s), cpu (s), rss (kB), loaded, needed
awk -F, -v mem="$work/memory.txt" -v disp="$work/display-median.txt" -v machine="$(nproc) cores, $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')" '
  BEGIN {
    while ((getline line < mem) > 0) { split(line, f, " "); rss[f[1]] = f[2]; loaded[f[1]] = f[3]; needed[f[1]] = f[4] }
    while ((getline line < disp) > 0) { split(line, f, " "); shown[f[1]] = f[2] }
  }
  NR > 1 { wall[$1] = $4; cpu[$1] = $5 + $6 }
  END {
    printf "| figure | before (%s) | after | goal |\n|---|---|---|---|\n", "'"$rev"'"
    printf "| headless start-up, wall (median) vs a trivial C++ program (%.2f ms) | %.1f× (%.2f ms) | %.1f× (%.2f ms) | ≤ 3× |\n", wall["noop"]*1e3, wall["before"]/wall["noop"], wall["before"]*1e3, wall["after"]/wall["noop"], wall["after"]*1e3
    printf "| headless start-up, CPU (user + system) vs a trivial C++ program (%.2f ms) | %.1f× (%.2f ms) | %.1f× (%.2f ms) | ≤ 3× |\n", cpu["noop"]*1e3, cpu["before"]/cpu["noop"], cpu["before"]*1e3, cpu["after"]/cpu["noop"], cpu["after"]*1e3
    printf "| headless peak RSS vs the 5 MiB goal (trivial C++ program: %.1f MiB) | %.2f× (%.1f MiB) | %.2f× (%.1f MiB) | ≤ 1× |\n", rss["noop"]/1024, rss["before"]/5120, rss["before"]/1024, rss["after"]/5120, rss["after"]/1024
    printf "| shared objects loaded in a headless run vs the trivial C++ program (%d) | %.1f× (%d) | %.1f× (%d) | glibc + libplist |\n", loaded["noop"], loaded["before"]/loaded["noop"], loaded["before"], loaded["after"]/loaded["noop"], loaded["after"]
    printf "| libraries the executable needs (NEEDED) vs the trivial C++ program (%d) | %.1f× (%d) | %.1f× (%d) | glibc + libplist |\n", needed["noop"], needed["before"]/needed["noop"], needed["before"], needed["after"]/needed["noop"], needed["after"]
    if (shown["bare"] > 0) printf "| start-up with a display, exec to window mapped, vs a bare GTK 3 window with the same picture (%.1f ms) | %.2f× (%.1f ms) | %.2f× (%.1f ms) | ≤ 1.0× |\n", shown["bare"], shown["before"]/shown["bare"], shown["before"], shown["after"]/shown["bare"], shown["after"]
    printf "\nMachine: %s.\n", machine
  }' "$work/times.csv"
