#!/usr/bin/env bash
# cvn-drive assemble against `cp -a` of the same tree, the whole process from
# exec to exit, side by side (hyperfine). Two trees: the demo maker's folder
# (tools/make_demo_drive.sh) and the same with a 185 MiB application payload
# (about 200 MB in all).
# Each run starts from an empty drive folder on the disk that holds
# /var/tmp (not a tmpfs). assemble does more than cp -a: it checks the room,
# writes a journal, hashes every file, flushes the drive, drops the files
# from the page cache and reads them back, then runs the whole check; so
# `cp -a` is also timed followed by `sync -f`, the nearest copy that is on
# the drive when it ends, and as a verifying copy done by hand: `cp -a`,
# `sync -f`, every copied file dropped from the page cache
# (posix_fadvise DONTNEED), then read back through `sha256sum`. That last one
# does what assemble promises and is the anchor its ratio is given against.
#
#   bench/assemble_compare.sh [BUILD_DIR]     (default: build)
#
# Prints hyperfine's Markdown tables and the ratios to the anchors;
# bench/README.md keeps the last ones.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /var/tmp/cvn-assemble-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

tools/make_demo_drive.sh "$build" "$work/demo" >/dev/null 2>&1
cp -a "$work/demo/maker" "$work/big"
head -c 185M /dev/urandom >"$work/big/apps/Corvane.app/Contents/Resources/payload.bin"

# Drops every file below a folder from the page cache (its pages are clean
# after the sync), so what is read next comes from the disk.
cat >"$work/drop.py" <<'PY'
import os, sys
for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY

for tree in demo/maker big; do
  maker="$work/$tree"
  size=$(du -sh --apparent-size "$maker" | cut -f1)
  printf '\n### %s (%s)\n\n' "$tree" "$size"
  runs=20
  verifying_copy="cp -a '$maker/.' '$work/to/' && sync -f '$work/to' && python3 '$work/drop.py' '$work/to' && find '$work/to' -type f -print0 | xargs -0 sha256sum >/dev/null"
  [ "$tree" = big ] && runs=5
  hyperfine --style none --warmup 1 --runs "$runs" --export-markdown "$work/table.md" \
    --export-json "$work/times.json" \
    --prepare "rm -rf '$work/to' && mkdir '$work/to'" \
    -n "cp -a" "cp -a '$maker/.' '$work/to/'" \
    -n "cp -a, then sync -f" "cp -a '$maker/.' '$work/to/' && sync -f '$work/to'" \
    -n "cp -a, sync -f, drop from the cache, sha256sum" "$verifying_copy" \
    -n "cvn-drive assemble" "'$build/cvn-drive' assemble --any-target --from '$maker' --to '$work/to' >/dev/null" \
    >/dev/null
  cat "$work/table.md"
  python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
a = r["cvn-drive assemble"]
print()
for anchor in ("cp -a", "cp -a, then sync -f", "cp -a, sync -f, drop from the cache, sha256sum"):
    print(f"assemble / {anchor}: {a / r[anchor]:.2f}x")
PY
  # Again onto the drive it laid out: every file replaced in place.
  rm -rf "$work/to" && mkdir "$work/to"
  "$build/cvn-drive" assemble --any-target --from "$maker" --to "$work/to" >/dev/null
  hyperfine --style none --warmup 1 --runs "$runs" --export-markdown "$work/table.md" \
    -n "cvn-drive assemble, again on its own drive" \
    "'$build/cvn-drive' assemble --any-target --from '$maker' --to '$work/to' >/dev/null" \
    -n "cvn-drive check --verify" "'$build/cvn-drive' check --verify '$work/to' >/dev/null" \
    -n "cvn-drive check" "'$build/cvn-drive' check '$work/to' >/dev/null" >/dev/null
  tail -n +3 "$work/table.md"
done
echo
echo "load average (1, 5, 15 min) after the runs: $(cut -d" " -f1-3 /proc/loadavg)"
