#!/usr/bin/env bash
# Start-up with the agent's log-in entry written against the same start
# without it, side by side: two copies of the demo drive that differ only in
# the agent's launch list (RunAtLoad true: the entry is written; RunAtLoad
# left out: the same decision is made and no entry is written). Each run
# starts from an empty home folder, so the list, the agent and (on one side)
# the entry are installed fresh, and is timed from exec to the launcher's
# "after call launchApplication" line (the agent deployed and started); the
# launcher is then ended. Runs alternate between the two sides, in a PID
# namespace of their own (root).
#
#   bench/autostart_compare.sh [RUNS]   (default 40 per side)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
runs=${1:-40}
build=${CVN_BUILD:-build}

work=$(mktemp -d /tmp/cvn-autostart-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
tools/make_demo_drive.sh "$build" "$work/demo" >/dev/null
for side in with without; do
  cp -a "$work/demo/drive" "$work/$side"
  res="$work/$side/Start.app/Contents/Resources"
  printf 'exit_after_ms=60000\npid_file=%s\n' "$work/$side.agent.pid" \
    >"$res/MountWatch.app/Contents/Resources/fakeapp.conf"
  # The stand-in application ends at once, so no run finds it running.
  printf 'exit_after_ms=0\npid_file=%s\n' "$work/$side.app.pid" \
    >"$res/Corvane.app/Contents/Resources/fakeapp.conf"
done
list=Start.app/Contents/Resources/com.yourcompany.MountWatch.plist
sed -i '/<key>RunAtLoad<\/key>/,/<true\/>/d' "$work/without/$list"
grep -q RunAtLoad "$work/with/$list"
! grep -q RunAtLoad "$work/without/$list"

cat >"$work/measure.sh" <<'INNER'
set -euo pipefail
work=$1 runs=$2
export PATH=/usr/bin:/bin LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY XDG_CONFIG_HOME
one() {  # side -> microseconds from exec to the agent started
  local side=$1 out=$work/$1.out
  rm -rf "$work/home" && mkdir -p "$work/home"
  : >"$out"
  local t0 t1
  t0=$(date +%s%N)
  (cd "$work/$side" && HOME=$work/home exec ./Start.app/Contents/MacOS/Start) >"$out" 2>&1 &
  local pid=$!
  until grep -q 'after call launchApplication' "$out"; do :; done
  t1=$(date +%s%N)
  # The application is launched right after: let it come and go first.
  for _ in $(seq 200); do [ -s "$work/$side.app.pid" ] && break; sleep 0.01; done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  for f in "$work/$side.agent.pid" "$work/$side.app.pid"; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  sleep 0.05
  [ "$side" = with ] && [ ! -f "$work/home/.config/autostart/com.yourcompany.MountWatch.desktop" ] &&
    { echo "no entry written" >&2; exit 1; }
  [ "$side" = without ] && [ -e "$work/home/.config/autostart" ] &&
    { echo "an entry written without RunAtLoad" >&2; exit 1; }
  echo $(( (t1 - t0) / 1000 ))
}
for side in with without; do one "$side" >/dev/null; done   # warm-up
for i in $(seq "$runs"); do
  for side in with without; do echo "$side $(one "$side")"; done
done
INNER
unshare --pid --mount --fork --mount-proc bash "$work/measure.sh" "$work" "$runs" >"$work/times"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
with=$(awk '$1=="with"{print $2}' "$work/times" | median)
without=$(awk '$1=="without"{print $2}' "$work/times" | median)
echo "| start to agent started (median of $runs, µs) | without entry | with entry | ratio |"
echo "|---|---|---|---|"
awk -v a="$without" -v b="$with" 'BEGIN {printf "| fresh install | %.0f | %.0f | %.3f× |\n", a, b, b/a}'
