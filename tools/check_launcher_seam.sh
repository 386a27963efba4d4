#!/usr/bin/env bash
# Fails, naming the lines, when the launcher's own logic (src/launcher)
# reaches the file system around host::Files: through std::filesystem, the
# host's own free functions (host::files::...), or C and POSIX file calls.
# Everything the launcher reads or writes goes through the Files of its
# host, so a test's failing Files can fail it.
#   tools/check_launcher_seam.sh
set -euo pipefail
cd "$(dirname "$0")/.."

calls='open|openat|openat2|creat|fopen|freopen|stat|lstat|fstat|fstatat|statx|access|faccessat'
calls+='|mkdir|mkdirat|rmdir|unlink|unlinkat|rename|renameat|renameat2|chmod|fchmod|fchmodat'
calls+='|chown|opendir|fdopendir|readdir|readlink|readlinkat|realpath|getcwd|truncate|ftruncate'
calls+='|flock|lockf|mkstemp|mkostemp|mkdtemp|symlink|symlinkat|link|linkat|remove|utimensat'
pattern="std::filesystem|<filesystem>|<fstream>|host::files::|(^|[^[:alnum:]_.>])(::)?($calls)[[:space:]]*\\("

if grep -nE "$pattern" src/launcher/*.cc src/launcher/*.h; then
  echo "src/launcher reaches the file system around host::Files (above): use the host's Files" >&2
  exit 1
fi
echo "src/launcher: every file access goes through host::Files"
