#!/usr/bin/env bash
# cvn-drive assemble against `cp -a` of the same tree, the whole process from
# exec to exit, side by side (hyperfine). Two trees: the demo maker's folder
# (tools/make_demo_drive.sh) and the same with a 256 MiB application payload.
# Each run starts from an empty drive folder on the disk that holds
# /var/tmp (not a tmpfs). assemble does more than cp -a: it checks the room,
# writes a journal, hashes every file, flushes the drive, drops the files
# from the page cache and reads them back, then runs the whole check; so
# `cp -a` is also timed followed by `sync -f`, the nearest copy that is on
# the drive when it ends.
#
#   bench/assemble_compare.sh [BUILD_DIR]     (default: build)
#
# Prints hyperfine's Markdown tables; bench/README.md keeps the last ones.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /var/tmp/cvn-assemble-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

tools/make_demo_drive.sh "$build" "$work/demo" >/dev/null 2>&1
cp -a "$work/demo/maker" "$work/big"
head -c 256M /dev/urandom >"$work/big/apps/Corvane.app/Contents/Resources/payload.bin"

for tree in demo/maker big; do
  maker="$work/$tree"
  size=$(du -sh --apparent-size "$maker" | cut -f1)
  printf '\n### %s (%s)\n\n' "$tree" "$size"
  runs=20
  [ "$tree" = big ] && runs=5
  hyperfine --style none --warmup 1 --runs "$runs" --export-markdown "$work/table.md" \
    --prepare "rm -rf '$work/to' && mkdir '$work/to'" \
    -n "cp -a" "cp -a '$maker/.' '$work/to/'" \
    -n "cp -a, then sync -f" "cp -a '$maker/.' '$work/to/' && sync -f '$work/to'" \
    -n "cvn-drive assemble" "'$build/cvn-drive' assemble --any-target --from '$maker' --to '$work/to' >/dev/null" \
    >/dev/null
  cat "$work/table.md"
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
