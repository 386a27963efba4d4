#!/usr/bin/env bash
# Fails, naming the files, when a C++ file in src/ tests/ tools/ bench/ fuzz/
# is not formatted as .clang-format says. Uses clang-format-14 (Debian's
# clang-format package, which `./run setup` installs): another version may
# format differently.
#   tools/check_format.sh          check every file
#   tools/check_format.sh FILE...  check these files
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$formatter" >/dev/null; then
  echo "$formatter not found: run ./run setup" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'tools/*.cc' 'tools/*.h' \
    'bench/*.cc' 'bench/*.h' 'fuzz/*.cc' 'fuzz/*.h')
fi

unformatted=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! "$formatter" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done

if [ ${#unformatted[@]} -gt 0 ]; then
  echo "Not formatted (run $formatter -i on them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "${#files[@]} files formatted"
