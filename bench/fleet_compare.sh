#!/usr/bin/env bash
# Four drives laid out at once (`cvn-drive assemble --to A --to B --to C --to
# D`) against the same four laid out one after another (four runs of
# `cvn-drive assemble --to X`), the whole process from exec to exit, side by
# side (hyperfine). The drives are four loop-mounted ext4 images (root), else
# four folders below /var/tmp, said in the output; loop devices are not USB,
# so both sides pass --any-target. The tree is the demo maker's folder with a
# 64 MiB application payload. Each run starts from four empty drives.
#
#   bench/fleet_compare.sh [BUILD_DIR] [RUNS]     (default: build 5)
#
# Prints hyperfine's Markdown table and the ratio; bench/README.md keeps the
# last ones.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
work=$(mktemp -d /var/tmp/cvn-fleet-bench.XXXXXX)
mounted=()
cleanup() {
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

tools/make_demo_drive.sh "$build" "$work/demo" >/dev/null 2>&1
maker="$work/demo/maker"
head -c 64M /dev/urandom >"$maker/apps/Corvane.app/Contents/Resources/payload.bin"

kind="four folders below /var/tmp (ext4 of this machine's disk)"
drives=()
for n in 1 2 3 4; do
  d="$work/drive$n"
  mkdir -p "$d"
  drives+=("$d")
done
if [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null && losetup -f >/dev/null 2>&1; then
  ok=1
  for d in "${drives[@]}"; do
    truncate -s 300M "$d.img"
    mkfs.ext4 -q -F "$d.img" >/dev/null 2>&1 || { ok=0; break; }
    mount -o loop "$d.img" "$d" 2>/dev/null || { ok=0; break; }
    mounted+=("$d")
  done
  if [ "$ok" = 1 ]; then kind="four loop-mounted ext4 images of 300 MB"; fi
fi
echo "drives: $kind; tree: $(du -sh --apparent-size "$maker" | cut -f1)"

empty="for d in ${drives[*]}; do find \"\$d\" -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +; done"
tos=""
one_by_one=""
for d in "${drives[@]}"; do
  tos+=" --to '$d'"
  one_by_one+="'$build/cvn-drive' assemble --any-target --from '$maker' --to '$d' >/dev/null 2>&1 && "
done
one_by_one+="true"
hyperfine --style none --warmup 1 --runs "$runs" --export-markdown "$work/table.md" \
  --export-json "$work/times.json" --prepare "$empty" \
  -n "four drives at once" "'$build/cvn-drive' assemble --any-target --from '$maker'$tos >/dev/null 2>&1" \
  -n "four drives one after another" "$one_by_one" >/dev/null
cat "$work/table.md"
echo "load average (1, 5, 15 min) after the runs: $(cut -d" " -f1-3 /proc/loadavg)"
python3 - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"\nat once / one after another: {r[0]['mean'] / r[1]['mean']:.2f}x")
PY
