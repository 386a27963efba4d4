/*
 * Builds the text of autorun.sh and reads from an ELF program the loader path which that script
 * can fall back on. What programInterpreter returns fits the interpreter argument of
 * autorunScript, an empty string included: the script then has no loader to try. Nothing here
 * writes to the drive; both functions only return strings.
 */
#include "drive/autorun.h"

#include "host/elf_file.h"

namespace cvn::drive {
namespace {

// `text` as one word of sh, whatever it holds.
std::string shellQuoted(const std::string& text) {
  // Between single quotes sh takes every character literally, so the single quote itself is the
  // only one that needs care.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  // Empty text still gives '', a valid empty word.
  return quoted + "'";
}

}  // namespace

// The order of the script's steps matters. The log is opened first, so that later messages reach
// it on a desktop start. The noexec test precedes both exec attempts, as the loader cannot help
// there. Among mount points holding the drive the longest wins, /media/a over /, and at equal
// length the later line, which is the mount on top. If awk fails, the note stays empty and the
// start goes on.
std::string autorunScript(const std::string& bundleName, const std::string& interpreter) {
  // Plain POSIX sh (dash, busybox): desktops run it with /bin/sh. The mount
  // of the drive is found in mountinfo, whose mount points escape blank,
  // tab, line end and backslash as \040, \011, \012 and \134; the drive's
  // path reaches awk through the environment, which, unlike -v, undoes no
  // backslash.
  return R"SH(#!/bin/sh
# Starts the launcher from this drive, wherever the drive is mounted.
# Written by cvn-drive assemble.
#
# Linux desktops offer to run this file when the drive is mounted; from a
# terminal: sh /path/to/the/drive/autorun.sh
# Started from a terminal, the launcher's log goes to the terminal; started
# by the desktop, to ~/.local/state/corvane-start/launcher.log (the run
# before it: launcher.log.1).
# On a drive that gives no execute bits (FAT32 as desktops mount it) the
# launcher is started through the loader that its program names.
drive=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P) || exit 1
launcher="$drive/)SH" +
         bundleName + R"SH(/Contents/MacOS/Start"
loader=)SH" +
         shellQuoted(interpreter) +
         R"SH(
cd "$drive" || exit 1
if [ ! -t 2 ] && [ -n "${HOME:-}" ]; then
  logs="${XDG_STATE_HOME:-$HOME/.local/state}/corvane-start"
  if mkdir -p "$logs" 2>/dev/null; then
    [ -f "$logs/launcher.log" ] && mv -f "$logs/launcher.log" "$logs/launcher.log.1"
    exec >"$logs/launcher.log" 2>&1
  fi
fi
# Nothing on a drive mounted "noexec" can be started, not even through the
# loader: say which mount it is and what to do.
note=$(CVN_DRIVE="$drive" awk '
  function unescape(s,  out, i, code) {
    out = ""
    while ((i = index(s, "\\")) > 0) {
      code = substr(s, i + 1, 3)
      out = out substr(s, 1, i - 1)
      if (code == "040") out = out " "
      else if (code == "011") out = out "\t"
      else if (code == "012") out = out "\n"
      else if (code == "134") out = out "\\"
      else { out = out "\\"; s = substr(s, i + 1); continue }
      s = substr(s, i + 4)
    }
    return out s
  }
  {
    point = unescape($5)
    path = ENVIRON["CVN_DRIVE"]
    if (point == "/" || path == point || substr(path, 1, length(point) + 1) == point "/") {
      if (length(point) >= length(best)) {
        best = point; options = $6; device = "DEVICE"
        for (f = 7; f < NF; f++) if ($f == "-") { device = unescape($(f + 2)); break }
      }
    }
  }
  END {
    if (("," options ",") ~ /,noexec,/) {
      printf "autorun.sh: %s is mounted \"noexec\", so nothing on it can be started: mount it again with \"exec\" (udisksctl unmount -b %s && udisksctl mount -b %s -o exec, or: sudo mount -o remount,exec \"%s\")\n", best, device, device, best
    }
  }
' /proc/self/mountinfo 2>/dev/null)
if [ -n "$note" ]; then
  printf '%s\n' "$note" >&2
  exit 126
fi
if [ -x "$launcher" ]; then
  exec "$launcher" "$@"
fi
if [ -f "$launcher" ] && [ -n "$loader" ] && [ -x "$loader" ]; then
  exec "$loader" "$launcher" "$@"
fi
printf 'autorun.sh: %s cannot be run here: it has no execute bit, and its loader %s is not on this machine\n' "$launcher" "${loader:-(none named)}" >&2
exit 126
)SH";
}

// Returns an empty string both for a file that cannot be read as ELF and for one that names no
// interpreter, such as a statically linked program; callers cannot tell the two apart.
std::string programInterpreter(const std::string& path) {
  std::optional<host::elf::ElfFile> elf = host::elf::readElfFile(path, nullptr);
  if (!elf || !elf->interpreter) return {};
  return *elf->interpreter;
}

}  // namespace cvn::drive
