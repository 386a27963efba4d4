#include "drive/assemble.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "drive/check.h"
#include "drive/ini_check.h"
#include "host/bundle_layout.h"
#include "host/files.h"
#include "launcher/decisions.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace cvn::drive {

std::string autorunScript(const std::string& bundleName) {
  return R"SH(#!/bin/sh
# Starts the launcher from this drive, wherever the drive is mounted.
# Written by cvn-drive assemble.
#
# Linux desktops offer to run this file when the drive is mounted; from a
# terminal: sh /path/to/the/drive/autorun.sh
# Started from a terminal, the launcher's log goes to the terminal; started
# by the desktop, to ~/.local/state/corvane-start/launcher.log (the run
# before it: launcher.log.1).
drive=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P) || exit 1
launcher="$drive/)SH" +
         bundleName + R"SH(/Contents/MacOS/Start"
if [ ! -x "$launcher" ]; then
  echo "autorun.sh: $launcher cannot be run here (a FAT32 drive as desktops mount it has no execute bits: use exFAT or ext4)" >&2
  exit 126
fi
cd "$drive" || exit 1
if [ ! -t 2 ] && [ -n "${HOME:-}" ]; then
  logs="${XDG_STATE_HOME:-$HOME/.local/state}/corvane-start"
  if mkdir -p "$logs" 2>/dev/null; then
    [ -f "$logs/launcher.log" ] && mv -f "$logs/launcher.log" "$logs/launcher.log.1"
    exec "$launcher" "$@" >"$logs/launcher.log" 2>&1
  fi
fi
exec "$launcher" "$@"
)SH";
}

namespace {

struct Item {
  bool folder = false;
  std::string source;  // a file to copy; empty: `content`
  std::string content;
  mode_t mode = 0644;
  bool recordFolder = false;
};

using Plan = std::map<std::string, Item>;  // relative path -> item; parents sort first

bool isApp(const fs::path& p) { return host::bundle_layout::isBundleName(p.filename().string()); }

// A relative path that stays below the drive root.
std::optional<std::string> safeRelative(const std::string& text) {
  if (text.empty()) return std::nullopt;
  fs::path p = fs::path(text).lexically_normal();
  if (p.is_absolute() || p.empty()) return std::nullopt;
  std::string s = p.string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty() || s == "." || s == ".." || s.rfind("../", 0) == 0) return std::nullopt;
  return s;
}

void addFolder(Plan& plan, const std::string& rel) {
  fs::path p(rel);
  for (fs::path prefix; const auto& part : p) {
    prefix /= part;
    Item& item = plan[prefix.string()];
    item.folder = true;
    item.mode = 0755;
  }
}

void addFile(Plan& plan, const std::string& rel, const std::string& source, mode_t mode) {
  fs::path parent = fs::path(rel).parent_path();
  if (!parent.empty()) addFolder(plan, parent.string());
  Item item;
  item.source = source;
  item.mode = mode & 0777;
  plan[rel] = item;
}

// A file or a whole folder (links followed: FAT and exFAT keep none).
void addTree(Plan& plan, const fs::path& source, const std::string& rel) {
  std::error_code ec;
  if (fs::is_directory(source, ec)) {
    addFolder(plan, rel);
    for (auto it = fs::recursive_directory_iterator(
             source, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string sub = rel + "/" + fs::relative(it->path(), source, ec).string();
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        addFolder(plan, sub);
      } else if (S_ISREG(st.st_mode)) {
        addFile(plan, sub, it->path().string(), st.st_mode);
      }
    }
  } else {
    struct stat st;
    if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      addFile(plan, rel, source.string(), st.st_mode);
    }
  }
}

// Streams `source` into `target` through a temporary file in the target's
// folder, then renames it into place.
bool copyFileAtomically(const std::string& source, const std::string& target, mode_t mode,
                        std::string* error) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot read " + source + ": " + std::strerror(errno);
    return false;
  }
  std::string tmp =
      (fs::path(target).parent_path() / ("." + fs::path(target).filename().string() + ".XXXXXX"))
          .string();
  int out = ::mkstemp(tmp.data());
  if (out < 0) {
    *error =
        "cannot write in " + fs::path(target).parent_path().string() + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        ok = false;
      else
        done += w;
    }
    if (!ok) break;
  }
  int err = errno;
  // FAT and exFAT take no modes; their mount decides.
  (void)::fchmod(out, mode);
  ok = ok && ::fsync(out) == 0;
  if (!ok) err = errno;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    *error = "cannot write " + target + ": " + std::strerror(err);
  }
  return ok;
}

std::set<std::string> readManifest(const std::string& root) {
  std::set<std::string> entries;
  std::optional<std::string> text = host::files::readFile(root + "/" + kManifestName);
  if (!text) return entries;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto rel = safeRelative(line)) entries.insert(*rel);
  }
  return entries;
}

// Whether every folder on the way from the root to `rel` (not `rel` itself)
// is a real folder, no link: writing there cannot leave the drive root.
bool staysInside(const std::string& root, const std::string& rel) {
  fs::path walk(root);
  fs::path p(rel);
  for (auto it = p.begin(); it != p.end(); ++it) {
    walk /= *it;
    struct stat st;
    if (::lstat(walk.c_str(), &st) != 0) return true;  // not there yet: made by us
    bool last = std::next(it) == p.end();
    if (S_ISLNK(st.st_mode)) return false;
    if (!last && !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

int assembleDrive(const AssembleOptions& options, std::ostream& out, std::ostream& err,
                  Report& report) {
  std::error_code ec;
  fs::path from = fs::canonical(options.from, ec);
  if (ec || !fs::is_directory(from)) {
    err << "cvn-drive assemble: no maker's folder at " << options.from << "\n";
    return 2;
  }
  fs::path root = fs::canonical(options.to, ec);
  if (ec || !fs::is_directory(root)) {
    err << "cvn-drive assemble: no drive root at " << options.to
        << " (mount the drive, or create the folder)\n";
    return 2;
  }
  auto inside = [](const fs::path& a, const fs::path& b) {
    auto r = a.lexically_relative(b);
    return !r.empty() && r.native().rfind("..", 0) != 0;
  };
  if (inside(root, from) || inside(from, root)) {
    err << "cvn-drive assemble: the maker's folder and the drive root must not hold each other\n";
    return 2;
  }
  fs::path bundle = from / "Start.app";
  if (!fs::is_directory(bundle / "Contents", ec)) {
    err << "cvn-drive assemble: no Start.app (the launcher as built) in " << from.string() << "\n";
    return 2;
  }
  std::optional<std::string> ini = host::files::readFile((from / "cvn.ini").string());
  if (!ini) {
    err << "cvn-drive assemble: no cvn.ini in " << from.string() << "\n";
    return 2;
  }
  Report scratch;
  std::map<std::string, std::string> settings = checkIni(*ini, scratch).entries;
  auto setting = [&](const std::string& key) -> std::optional<std::string> {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
  const int32_t model = modelTypeFromSetting(setting(keys::kModelType));

  // A drive the launcher cannot run from is refused before anything is written.
  std::optional<FileSystem> fileSystem = fileSystemOf(root.string());
  if (fileSystem && fileSystem->kind == FsKind::kFat) {
    err << "cvn-drive assemble: " << root.string() << " is " << fileSystem->name
        << ": Linux desktops mount it with \"showexec\", so no file on it can be started; "
           "use exFAT or ext4"
        << (options.force ? " (going on: --force)\n" : " (--force lays it out anyway)\n");
    if (!options.force) return 1;
  }

  // --- the plan: every folder and file, relative to the drive root ---------
  Plan plan;
  const std::string res = "Start.app/Contents/Resources";
  addTree(plan, bundle, "Start.app");
  addFile(plan, res + "/cvn.ini", (from / "cvn.ini").string(), 0644);
  std::optional<std::string> appFolder;
  if (model == 0) {
    if (auto v = setting(keys::kCvnAppPath)) {
      appFolder = safeRelative(*v);
      if (!appFolder) {
        err << "cvn-drive assemble: cvnAppPath \"" << *v
            << "\" does not name a folder on the drive\n";
        return 1;
      }
    }
  }
  for (const auto& entry : fs::directory_iterator(from / "apps", ec)) {
    if (!isApp(entry.path())) continue;
    std::string name = entry.path().filename().string();
    addTree(plan, entry.path(), res + "/" + name);
    if (appFolder) addTree(plan, entry.path(), *appFolder + "/" + name);
  }
  ec.clear();
  for (const auto& entry : fs::directory_iterator(from / "agent", ec)) {
    addTree(plan, entry.path(), res + "/" + entry.path().filename().string());
  }
  ec.clear();
  for (const auto& entry : fs::directory_iterator(from / "pictures", ec)) {
    if (entry.is_regular_file()) {
      addTree(plan, entry.path(), res + "/" + entry.path().filename().string());
    }
  }
  ec.clear();
  for (const auto& entry : fs::directory_iterator(from / "strings", ec)) {
    if (entry.is_directory()) {
      addTree(plan, entry.path(), res + "/" + entry.path().filename().string());
    }
  }
  Item autorun;
  autorun.content = autorunScript("Start.app");
  autorun.mode = 0755;
  plan[kAutorunName] = autorun;
  std::optional<std::string> recordFolder;
  if (model != 2) {
    if (auto v = setting(keys::kUsbConfigPath)) {
      recordFolder = safeRelative(*v);
      if (!recordFolder) {
        err << "cvn-drive assemble: usbConfigPath \"" << *v
            << "\" does not name a folder on the drive\n";
        return 1;
      }
      addFolder(plan, *recordFolder);
      plan[*recordFolder].recordFolder = true;
    }
  }

  // --- what is there already ------------------------------------------------
  const std::string rootText = root.string();
  std::set<std::string> ours = readManifest(rootText);
  std::vector<std::string> refused;
  for (const auto& [rel, item] : plan) {
    std::string path = rootText + "/" + rel;
    if (!staysInside(rootText, rel)) {
      refused.push_back(rel + " (a link or file on the way: it could lead off the drive)");
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (item.folder) {
      if (!S_ISDIR(st.st_mode)) refused.push_back(rel + " (there, but not a folder)");
    } else if (!S_ISREG(st.st_mode)) {
      refused.push_back(rel + " (there, but not a plain file)");
    } else if (!ours.count(rel) && !options.force) {
      refused.push_back(rel + " (not made by cvn-drive)");
    }
  }
  if (!refused.empty()) {
    // Links and odd items are refused even when forced: writing through them
    // could leave the drive root.
    err << "cvn-drive assemble: refusing to replace what it did not make"
        << (options.force ? "" : " (--force replaces plain files)") << ":\n";
    for (const auto& r : refused) err << "  " << r << "\n";
    return 1;
  }

  // --- leftovers of an earlier layout --------------------------------------
  std::vector<std::string> stale;
  for (const auto& rel : ours) {
    if (!plan.count(rel)) stale.push_back(rel);
  }
  std::sort(stale.rbegin(), stale.rend());  // deepest first
  for (const auto& rel : stale) {
    if (!staysInside(rootText, rel)) continue;
    std::string path = rootText + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(path.c_str());  // only when empty: anything else in it is not ours
    } else if (S_ISREG(st.st_mode)) {
      ::unlink(path.c_str());
    }
  }

  // --- laying it out ------------------------------------------------------------
  std::set<std::string> made;
  size_t files = 0;
  for (const auto& [rel, item] : plan) {
    std::string path = rootText + "/" + rel;
    std::string error;
    if (item.folder) {
      bool existed = host::files::isDirectory(path);
      if (!existed && ::mkdir(path.c_str(), item.mode) != 0) {
        err << "cvn-drive assemble: cannot create " << path << ": " << std::strerror(errno) << "\n";
        return 1;
      }
      if (!existed || ours.count(rel)) made.insert(rel);
      if (item.recordFolder && made.count(rel) && fileSystem &&
          fileSystem->kind == FsKind::kPosix) {
        // The user who starts the launcher creates and replaces the record
        // here: theirs, or everyone's; never sticky, which would stop the
        // replacement of a record another user wrote.
        bool ok = true;
        if (options.runner.uid) {
          ok = ::chown(path.c_str(), *options.runner.uid, options.runner.gid) == 0 &&
               ::chmod(path.c_str(), 0755) == 0;
        } else {
          ok = ::chmod(path.c_str(), 0777) == 0;
        }
        if (!ok) {
          err << "cvn-drive assemble: cannot hand " << path << " to "
              << (options.runner.uid ? options.runner.name : std::string("everyone")) << ": "
              << std::strerror(errno) << "\n";
        }
      }
      continue;
    }
    bool ok = item.source.empty() ? host::files::writeFileAtomically(path, item.content, &error) &&
                                        (::chmod(path.c_str(), item.mode), true)
                                  : copyFileAtomically(item.source, path, item.mode, &error);
    if (!ok) {
      err << "cvn-drive assemble: " << error << "\n";
      return 1;
    }
    made.insert(rel);
    ++files;
  }
  std::string manifest = "# Written by cvn-drive assemble: what it made here and may replace.\n";
  for (const auto& rel : made) manifest += rel + "\n";
  std::string error;
  if (!host::files::writeFileAtomically(rootText + "/" + kManifestName, manifest, &error)) {
    err << "cvn-drive assemble: " << error << "\n";
    return 1;
  }
  // Flush the drive before the maker pulls it out.
  if (int fd = ::open(rootText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  out << "Laid out " << files << " files on " << rootText << "\n\n";

  CheckOptions check;
  check.runner = options.runner;
  checkDrive(rootText, check, report);
  return report.fit() ? 0 : 1;
}

}  // namespace cvn::drive
