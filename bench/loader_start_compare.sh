#!/usr/bin/env bash
# The launcher started through its loader (as autorun.sh starts it on a
# drive without execute bits, FAT32 as desktops mount it) against a direct
# start of the same bundle, side by side in one run, in a PID namespace of
# its own.
#
#   bench/loader_start_compare.sh [BUILD_DIR]
#
# BUILD_DIR (default build-bench, built here with the bench preset) holds
# the Start.app measured. Two copies of it: one as built (started directly),
# one with every execute bit taken away (started as
# `<its PT_INTERP> .../Start`). Headless, the early way out of a cvn.ini
# with only initFlagDir (the flag name is missing: the alert is logged and
# the launcher quits), so the figure is the start-up itself: finding its own
# file, its bundle, the settings. hyperfine: 10 warm-ups, 100 runs each,
# one after the other. Prints a Markdown table; bench/README.md keeps the last.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
out=${1:-build-bench}
if [ $# -eq 0 ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target bundle >&2
fi

work=$(mktemp -d /tmp/cvn-loader-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/direct" "$work/loader"
for side in direct loader; do
  cp -a "$out/Start.app" "$work/$side/Start.app"
  printf 'initFlagDir=.corvane\n' >"$work/$side/Start.app/Contents/Resources/cvn.ini"
done
find "$work/loader" -type f -exec chmod a-x {} +
loader=$(readelf -l "$out/Start.app/Contents/MacOS/Start" |
  sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')

cat >"$work/measure.sh" <<'INNER'
set -euo pipefail
work=$1 loader=$2
export HOME=$work/home PATH=/usr/bin:/bin LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
hyperfine -N --style none --warmup 10 --runs 100 --export-csv "$work/times.csv" \
  -n direct "$work/direct/Start.app/Contents/MacOS/Start" \
  -n loader "$loader $work/loader/Start.app/Contents/MacOS/Start" >/dev/null 2>&1
INNER
unshare --pid --fork --mount --mount-proc bash "$work/measure.sh" "$work" "$loader"

awk -F, -v machine="$(nproc) cores, $(uname -r), load $(cut -d' ' -f1 /proc/loadavg)" '
  NR > 1 { median[$1] = $4; cpu[$1] = $5 + $6 }
  END {
    printf "| figure | direct start (anchor) | through the loader | ratio | goal |\n|---|---|---|---|---|\n"
    printf "| headless start-up, wall (median of 100) | %.2f ms | %.2f ms | %.3f× | ≤ 1.1× |\n", median["direct"]*1e3, median["loader"]*1e3, median["loader"]/median["direct"]
    printf "| headless start-up, CPU (user + system, mean) | %.2f ms | %.2f ms | %.3f× | |\n", cpu["direct"]*1e3, cpu["loader"]*1e3, cpu["loader"]/cpu["direct"]
    printf "\nMachine: %s.\n", machine
  }' "$work/times.csv"
