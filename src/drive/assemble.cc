#include "drive/assemble.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "drive/check.h"
#include "drive/digest.h"
#include "drive/ini_check.h"
#include "drive/installed_bundle.h"
#include "drive/manifest.h"
#include "drive/progress.h"
#include "drive/verify.h"
#include "host/beneath.h"
#include "host/bundle_layout.h"
#include "host/files.h"
#include "host/scoped_fd.h"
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

// "dir/name", built in one buffer.
std::string pathIn(const std::string& dir, const std::string& name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append(1, '/').append(name);
  return path;
}

constexpr int kGoOn = -1;                 // a step's result: on to the next step
constexpr size_t kMaxIniBytes = 1 << 20;  // far more than any settings file
constexpr size_t kChunk = 1 << 20;

struct Item {
  bool folder = false;
  std::string source;  // a file in the maker's folder (no link left in it); empty: `content`
  std::string content;
  uint64_t size = 0;
  mode_t mode = 0644;
  bool recordFolder = false;
};

using Plan = std::map<std::string, Item>;  // path on the drive -> item; parents sort first

// A name for messages: control characters shown as the manifest writes them.
std::string shown(const std::string& name) { return escapeName(name); }

// Why opening a path below the drive root failed, for messages.
std::string wayProblem(int err) {
  if (err == ELOOP || err == EXDEV) return "a link on the way: it could lead off the drive";
  if (err == ENOTDIR) return "a file on the way where a folder should be";
  return std::strerror(err);
}

void addFolder(Plan& plan, const std::string& rel) {
  std::string prefix;
  size_t at = 0;
  while (at <= rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    prefix = rel.substr(0, end);
    Item& item = plan[prefix];
    item.folder = true;
    item.mode = 0755;
    at = end + 1;
  }
}

void addFile(Plan& plan, const std::string& rel, Item item) {
  size_t slash = rel.rfind('/');
  if (slash != std::string::npos) addFolder(plan, rel.substr(0, slash));
  plan[rel] = std::move(item);
}

// The maker's folder, read so that nothing outside it is taken: a link is
// followed only to a place inside the folder (and laid out as what it points
// to: FAT and exFAT keep no links), anything but folders and plain files is
// refused, and so is a name no manifest line could hold as it is.
class MakerFolder {
 public:
  explicit MakerFolder(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }
  const std::vector<std::string>& refusals() const { return refusals_; }
  void refuse(const std::string& shownPath, const std::string& why) {
    refusals_.push_back(shown(shownPath) + ": " + why);
  }

  // The item at `path` (its folders already free of links; shown as
  // `shownPath`): where it really is and what it is. false when it is not
  // there, or refused (a link leading out).
  bool resolve(const fs::path& path, const std::string& shownPath, fs::path* real,
               struct stat* st) {
    if (::lstat(path.c_str(), st) != 0) return false;
    *real = path;
    if (!S_ISLNK(st->st_mode)) return true;
    std::error_code ec;
    std::string target = fs::read_symlink(path, ec).string();
    fs::path resolved = fs::canonical(path, ec);
    if (ec || ::stat(resolved.c_str(), st) != 0) {
      refuse(shownPath, "a link to nothing (" + shown(target) + ")");
      return false;
    }
    std::string text = resolved.string();
    std::string base = root_.string();
    if (text != base && text.rfind(base + "/", 0) != 0) {
      refuse(shownPath, "a link to " + shown(target) + ", outside the maker's folder");
      return false;
    }
    *real = resolved;
    return true;
  }

  // Adds what lies at `path` to `plan` at `rel`: a file, or a folder with
  // all it holds.
  void addTree(Plan& plan, const fs::path& path, const std::string& shownPath,
               const std::string& rel) {
    std::vector<std::pair<dev_t, ino_t>> open;
    add(plan, path, shownPath, rel, open);
  }

 private:
  void add(Plan& plan, const fs::path& path, const std::string& shownPath, const std::string& rel,
           std::vector<std::pair<dev_t, ino_t>>& open) {
    if (holdsControlCharacter(path.filename().string())) {
      refuse(shownPath, "its name holds a control character (a line feed, a tab, ...)");
      return;
    }
    fs::path real;
    struct stat st;
    if (!resolve(path, shownPath, &real, &st)) return;
    if (S_ISDIR(st.st_mode)) {
      std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(open.begin(), open.end(), id) != open.end()) {
        refuse(shownPath, "a link to a folder that holds it (the copy would never end)");
        return;
      }
      addFolder(plan, rel);
      std::vector<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
      if (ec) refuse(shownPath, "cannot be read: " + ec.message());
      std::sort(names.begin(), names.end());
      open.push_back(id);
      for (const auto& name : names) {
        add(plan, real / name, pathIn(shownPath, name), pathIn(rel, name), open);
      }
      open.pop_back();
    } else if (S_ISREG(st.st_mode)) {
      Item item;
      item.source = real.string();
      item.size = static_cast<uint64_t>(st.st_size);
      item.mode = st.st_mode & 0777;
      addFile(plan, rel, std::move(item));
    } else {
      refuse(shownPath, host::beneath::kindOf(st.st_mode) + ", not a plain file");
    }
  }

  fs::path root_;
  std::vector<std::string> refusals_;
};

// One run of assemble: what each step finds, for the steps after it.
struct Run {
  Run(const AssembleOptions& o, std::ostream& output, std::ostream& errors)
      : options(o), out(output), err(errors) {}

  const AssembleOptions& options;
  std::ostream& out;
  std::ostream& err;

  fs::path from;
  fs::path bundle;  // the Start.app laid out: the maker's, or the one installed with the tool
  std::string rootText;
  host::ScopedFd root;  // the drive root: every path on the drive is resolved below it
  std::map<std::string, std::string> settings;
  std::string ini;  // cvn.ini as read, once
  int32_t model = 0;
  std::optional<FileSystem> fileSystem;

  Plan plan;
  Manifest earlier;                // what earlier runs made
  std::set<std::string> existing;  // items of the plan already on the drive
  std::vector<std::string> stale;  // what earlier runs made that leaves the layout
  uint64_t freedBytes = 0;         // space given back by replaced and stale files
  uint64_t largestReplaced = 0;
  Manifest made;  // what this run made

  std::optional<std::string> setting(const std::string& key) const {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  }
  std::optional<ManifestUser> user() const {
    if (!options.runner.uid) return std::nullopt;
    return ManifestUser{*options.runner.uid, options.runner.name};
  }
  bool ours(const std::string& rel) const {
    auto found = earlier.entries.find(rel);
    return found != earlier.entries.end() && !found->second.folder;
  }
  // The folder below the root that holds `rel`, opened without following a
  // link; -1 with errno set.
  int openParent(const std::string& rel, std::string* name) const {
    std::string folder;
    host::beneath::splitParent(rel, &folder, name);
    return host::beneath::openFolder(root.get(), folder);
  }
  int fail(const std::string& text) const {
    err << "cvn-drive assemble: " << text << "\n";
    return 1;
  }
};

// The maker's folder and the drive root, both real folders, neither in the
// other.
int openFolders(Run& run) {
  std::error_code ec;
  run.from = fs::canonical(run.options.from, ec);
  if (ec || !fs::is_directory(run.from)) {
    run.err << "cvn-drive assemble: no maker's folder at " << run.options.from << "\n";
    return 2;
  }
  fs::path root = fs::canonical(run.options.to, ec);
  if (ec || !fs::is_directory(root)) {
    run.err << "cvn-drive assemble: no drive root at " << run.options.to
            << " (mount the drive, or create the folder)\n";
    return 2;
  }
  auto inside = [](const fs::path& a, const fs::path& b) {
    auto r = a.lexically_relative(b);
    return !r.empty() && r.native().rfind("..", 0) != 0;
  };
  if (inside(root, run.from) || inside(run.from, root)) {
    run.err << "cvn-drive assemble: the maker's folder and the drive root must not hold each "
               "other\n";
    return 2;
  }
  run.bundle = run.from / "Start.app";
  if (!fs::is_directory(run.bundle / "Contents", ec)) {
    // No launcher of the maker's own: the one installed with this tool.
    std::optional<std::string> installed = installedLauncherBundle();
    if (!installed) {
      run.err << "cvn-drive assemble: no Start.app (the launcher as built) in " << run.from.string()
              << ", and none installed with cvn-drive\n";
      return 2;
    }
    run.bundle = *installed;
    run.out << "cvn-drive assemble: no Start.app in " << run.from.string() << ": laying out "
            << run.bundle.string() << "\n";
  }
  run.rootText = root.string();
  run.root.reset(::open(run.rootText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run.root.valid()) {
    return run.fail("cannot open " + run.rootText + ": " + std::strerror(errno));
  }
  return kGoOn;
}

// cvn.ini, read once, never waited on; and a drive the launcher cannot run
// from refused before anything is written.
int readSettings(Run& run, MakerFolder& maker) {
  fs::path real;
  struct stat st;
  if (!maker.resolve(run.from / "cvn.ini", "cvn.ini", &real, &st)) {
    if (!maker.refusals().empty()) {
      run.err << "cvn-drive assemble: " << maker.refusals().front() << "\n";
      return 2;
    }
    run.err << "cvn-drive assemble: no cvn.ini in " << run.from.string() << "\n";
    return 2;
  }
  std::string why;
  std::optional<std::string> ini = host::files::readRegularFile(real, kMaxIniBytes, &why);
  if (!ini) {
    run.err << "cvn-drive assemble: cvn.ini cannot be read: " << why << "\n";
    return 2;
  }
  run.ini = *ini;
  Report scratch;
  run.settings = checkIni(run.ini, scratch).entries;
  run.model = modelTypeFromSetting(run.setting(keys::kModelType));

  run.fileSystem = fileSystemOf(run.rootText);
  if (run.fileSystem && run.fileSystem->kind == FsKind::kFat) {
    run.err << "cvn-drive assemble: " << run.rootText << " is " << run.fileSystem->name
            << ": Linux desktops mount it with \"showexec\", so no file on it can be started; "
               "use exFAT or ext4"
            << (run.options.force ? " (going on: --force)\n" : " (--force lays it out anyway)\n");
    if (!run.options.force) return 1;
  }
  return kGoOn;
}

// Every folder and file of the layout, relative to the drive root.
int planLayout(Run& run, MakerFolder& maker) {
  Plan& plan = run.plan;
  const std::string res = "Start.app/Contents/Resources";
  // An installed Start.app holds no links, so the maker's rules read it too.
  maker.addTree(plan, run.bundle, "Start.app", "Start.app");
  Item ini;
  ini.content = run.ini;
  ini.size = run.ini.size();
  addFile(plan, res + "/cvn.ini", ini);

  std::optional<std::string> appFolder;
  if (run.model == 0) {
    if (auto v = run.setting(keys::kCvnAppPath)) {
      appFolder = safeRelative(*v);
      if (!appFolder) {
        return run.fail("cvnAppPath \"" + *v + "\" does not name a folder on the drive");
      }
    }
  }
  // The entries of one of the maker's subfolders, sorted, each resolved.
  auto entries = [&](const std::string& folder) {
    std::vector<std::pair<std::string, fs::path>> found;
    fs::path real;
    struct stat st;
    if (!maker.resolve(run.from / folder, folder, &real, &st) || !S_ISDIR(st.st_mode)) {
      return found;
    }
    std::error_code ec;
    for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
      found.emplace_back(it->path().filename().string(), it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const auto& [name, path] : entries("apps")) {
    if (!host::bundle_layout::isBundleName(name)) continue;
    maker.addTree(plan, path, "apps/" + name, pathIn(res, name));
    if (appFolder) maker.addTree(plan, path, "apps/" + name, pathIn(*appFolder, name));
  }
  for (const auto& [name, path] : entries("agent")) {
    maker.addTree(plan, path, "agent/" + name, pathIn(res, name));
  }
  // Pictures are files, string tables folders; other things in those
  // folders are passed over, but a FIFO or device where a picture goes is
  // refused.
  for (const auto& [name, path] : entries("pictures")) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    maker.addTree(plan, path, "pictures/" + name, pathIn(res, name));
  }
  for (const auto& [name, path] : entries("strings")) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    maker.addTree(plan, path, "strings/" + name, pathIn(res, name));
  }
  if (!maker.refusals().empty()) {
    run.err << "cvn-drive assemble: refusing what the maker's folder holds (nothing was "
               "written):\n";
    for (const auto& r : maker.refusals()) run.err << "  " << r << "\n";
    return 2;
  }

  Item autorun;
  autorun.content = autorunScript("Start.app");
  autorun.size = autorun.content.size();
  autorun.mode = 0755;
  addFile(plan, kAutorunName, autorun);
  if (run.model != 2) {
    if (auto v = run.setting(keys::kUsbConfigPath)) {
      std::optional<std::string> recordFolder = safeRelative(*v);
      if (!recordFolder) {
        return run.fail("usbConfigPath \"" + *v + "\" does not name a folder on the drive");
      }
      addFolder(plan, *recordFolder);
      plan[*recordFolder].recordFolder = true;
    }
  }
  return kGoOn;
}

// What is on the drive already: what earlier runs made, and nothing in the
// way of the layout that this run may not replace.
int surveyDrive(Run& run) {
  std::string why;
  std::optional<std::string> text =
      host::beneath::readRegularFile(run.root.get(), kManifestName, 64u << 20, &why);
  if (text) {
    if (auto manifest = parseManifest(*text)) run.earlier = std::move(*manifest);
  }
  std::vector<std::string> refused;
  std::set<std::string> absent;  // folders not there: nothing below them is either
  auto parentOf = [](const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
  };
  std::set<std::string> blocked;
  for (const auto& [rel, item] : run.plan) {
    std::string parent = parentOf(rel);
    if (absent.count(parent)) {
      absent.insert(rel);
      continue;
    }
    if (blocked.count(parent)) {
      blocked.insert(rel);
      continue;
    }
    std::string name;
    host::ScopedFd folder(run.openParent(rel, &name));
    struct stat st;
    if (!folder.valid() || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        refused.push_back(shown(rel) + " (" + wayProblem(errno) + ")");
        blocked.insert(rel);
      } else {
        absent.insert(rel);
      }
      continue;
    }
    if (item.folder) {
      if (S_ISLNK(st.st_mode)) {
        refused.push_back(shown(rel) + " (a link or file on the way: it could lead off the drive)");
      } else if (!S_ISDIR(st.st_mode)) {
        refused.push_back(shown(rel) + " (there, but not a folder)");
      } else {
        run.existing.insert(rel);
        continue;
      }
      blocked.insert(rel);
    } else if (!S_ISREG(st.st_mode)) {
      refused.push_back(shown(rel) + " (there, but not a plain file)");
    } else if (!run.ours(rel) && !run.options.force) {
      refused.push_back(shown(rel) + " (not made by cvn-drive)");
    } else {
      run.existing.insert(rel);
      uint64_t used = static_cast<uint64_t>(st.st_blocks) * 512;
      run.freedBytes += used;
      run.largestReplaced = std::max(run.largestReplaced, used);
    }
  }
  if (!refused.empty()) {
    // Links and odd items are refused even when forced: writing through them
    // could leave the drive root.
    run.err << "cvn-drive assemble: refusing to replace what it did not make"
            << (run.options.force ? "" : " (--force replaces plain files)") << ":\n";
    for (const auto& r : refused) run.err << "  " << r << "\n";
    return 1;
  }
  for (const auto& [rel, entry] : run.earlier.entries) {
    if (run.plan.count(rel)) continue;
    run.stale.push_back(rel);
    std::string name;
    host::ScopedFd folder(run.openParent(rel, &name));
    struct stat st;
    if (!entry.folder && folder.valid() &&
        ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      run.freedBytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return kGoOn;
}

// The room the layout needs, known before the first write, against what the
// drive has free.
int checkRoom(Run& run) {
  struct statvfs vfs;
  // Some FUSE drivers (fusefat) give no figures at all: nothing to go by.
  if (::fstatvfs(run.root.get(), &vfs) != 0 || vfs.f_blocks == 0) {
    run.out << "The drive does not tell its free space: room for the layout not checked\n";
    return kGoOn;
  }
  const uint64_t block = vfs.f_bsize ? vfs.f_bsize : 4096;
  auto rounded = [&](uint64_t n) { return (n + block - 1) / block * block; };
  uint64_t need = 0, manifestBytes = 200;
  for (const auto& [rel, item] : run.plan) {
    manifestBytes += rel.size() + 90;
    if (item.folder) {
      if (!run.existing.count(rel)) need += block;
    } else {
      need += rounded(item.size);
    }
  }
  need += 2 * rounded(manifestBytes);  // the journal and the manifest, each while the other is
  // Replaced files are given back one by one as their new copies take
  // their place: at worst the largest of them is held twice.
  uint64_t freed = run.freedBytes > run.largestReplaced ? run.freedBytes - run.largestReplaced : 0;
  need = need > freed ? need - freed : 0;
  const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  const uint64_t free = blocks * static_cast<uint64_t>(vfs.f_frsize);
  if (need > free) {
    return run.fail("not enough room on " + run.rootText + ": the layout needs " +
                    Progress::size(need) + " (" + std::to_string(need) + " bytes), the drive has " +
                    Progress::size(free) + " (" + std::to_string(free) +
                    " bytes) free; nothing "
                    "was written");
  }
  return kGoOn;
}

// Writes the manifest of this run's state: `complete` with what was made,
// else a journal naming everything the run may make or remove, written
// before any of it, so a run cut off anywhere is finished or cleaned by the
// next one.
int writeManifest(Run& run, bool complete) {
  Manifest manifest;
  manifest.complete = complete;
  manifest.user = run.user();
  if (complete) {
    manifest.entries = run.made.entries;
  } else {
    for (const auto& [rel, entry] : run.earlier.entries) {
      manifest.entries[rel] = ManifestEntry{entry.folder, std::nullopt, {}};
    }
    for (const auto& [rel, item] : run.plan) {
      if (item.folder && run.existing.count(rel) && !run.earlier.entries.count(rel)) continue;
      manifest.entries[rel] = ManifestEntry{item.folder, std::nullopt, {}};
    }
  }
  std::string error;
  host::beneath::WriteOptions how;
  how.fixedTemporary = true;
  if (!host::beneath::writeFile(run.root.get(), kManifestName, formatManifest(manifest), 0644,
                                run.rootText + "/" + kManifestName, &error, how)) {
    return run.fail(error);
  }
  return kGoOn;
}

// Removes what earlier runs made that is no longer part of the layout (and
// what a run cut off left of its temporary files), deepest first. Folders go
// only when empty: anything left in them is not ours.
void removeStale(Run& run) {
  std::vector<std::string> stale = run.stale;
  std::sort(stale.rbegin(), stale.rend());
  for (const auto& rel : stale) {
    std::string name;
    host::ScopedFd folder(run.openParent(rel, &name));
    if (!folder.valid()) continue;
    const ManifestEntry& entry = run.earlier.entries.at(rel);
    struct stat st;
    if (!entry.folder) {
      std::string leftover = host::beneath::fixedTemporaryName(name);
      if (::fstatat(folder.get(), leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode)) {
        ::unlinkat(folder.get(), leftover.c_str(), 0);
      }
    }
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
    } else if (S_ISREG(st.st_mode) && !entry.folder) {
      ::unlinkat(folder.get(), name.c_str(), 0);
    }
  }
}

// The user who starts the launcher creates and replaces the record in the
// record folder: theirs, or everyone's; never sticky, which would stop the
// replacement of a record another user wrote.
void handOverRecordFolder(Run& run, int folder, const std::string& rel) {
  bool ok;
  if (run.options.runner.uid) {
    ok = ::fchown(folder, *run.options.runner.uid, run.options.runner.gid) == 0 &&
         ::fchmod(folder, 0755) == 0;
  } else {
    ok = ::fchmod(folder, 0777) == 0;
  }
  if (!ok) {
    run.err << "cvn-drive assemble: cannot hand " << run.rootText << "/" << shown(rel) << " to "
            << (run.options.runner.uid ? run.options.runner.name : std::string("everyone")) << ": "
            << std::strerror(errno) << "\n";
  }
}

int makeFolder(Run& run, const std::string& rel, const Item& item) {
  std::string name;
  host::ScopedFd parent(run.openParent(rel, &name));
  if (!parent.valid() ||
      (::mkdirat(parent.get(), name.c_str(), item.mode) != 0 && errno != EEXIST)) {
    return run.fail("cannot create " + run.rootText + "/" + shown(rel) + ": " + wayProblem(errno));
  }
  host::ScopedFd folder(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    return run.fail("cannot create " + run.rootText + "/" + shown(rel) + ": " +
                    wayProblem(errno == ENOTDIR ? ENOTDIR : ELOOP));
  }
  bool ours = !run.existing.count(rel) || run.earlier.entries.count(rel);
  if (ours) run.made.entries[rel] = ManifestEntry{true, std::nullopt, {}};
  if (item.recordFolder && ours && run.fileSystem && run.fileSystem->kind == FsKind::kPosix) {
    handOverRecordFolder(run, folder.get(), rel);
  }
  return kGoOn;
}

int writeOneFile(Run& run, const std::string& rel, const Item& item, Progress& progress) {
  const std::string path = run.rootText + "/" + shown(rel);
  std::string name;
  host::ScopedFd parent(run.openParent(rel, &name));
  if (!parent.valid()) return run.fail("cannot write " + path + ": " + wayProblem(errno));
  host::beneath::AtomicFile file;
  Sha256 hash;
  uint64_t size = 0;
  auto failed = [&] {
    return run.fail("cannot write " + path + ": " + std::strerror(file.error()));
  };
  if (!file.create(parent.get(), name, item.mode, true)) return failed();
  if (item.source.empty()) {
    if (!file.write(item.content.data(), item.content.size())) return failed();
    hash.update(item.content.data(), item.content.size());
    size = item.content.size();
    progress.add(size);
  } else {
    host::ScopedFd in(::open(item.source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return run.fail("cannot read " + item.source + ": " +
                      (in.valid() ? std::string("no longer a plain file") : std::strerror(errno)));
    }
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return run.fail("cannot read " + item.source + ": " + std::strerror(errno));
      if (n == 0) break;
      if (!file.write(buffer.get(), static_cast<size_t>(n))) return failed();
      hash.update(buffer.get(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
      progress.add(static_cast<uint64_t>(n));
    }
  }
  // Flushed all at once before the manifest says complete.
  if (!file.commit(false)) return failed();
  run.made.entries[rel] = ManifestEntry{false, size, hash.hexDigest()};
  return kGoOn;
}

int layOut(Run& run) {
  uint64_t total = 0;
  for (const auto& [rel, item] : run.plan) total += item.folder ? 0 : item.size;
  Progress progress(run.options.showProgress ? &run.out : nullptr, "copying", total);
  for (const auto& [rel, item] : run.plan) {
    if (item.folder) {
      if (int status = makeFolder(run, rel, item); status != kGoOn) return status;
      continue;
    }
    if (run.options.beforeFile && !run.options.beforeFile(rel)) return 1;
    if (int status = writeOneFile(run, rel, item, progress); status != kGoOn) return status;
  }
  progress.finish();
  // Everything on the drive before the manifest says so.
  if (::syncfs(run.root.get()) != 0) {
    return run.fail("cannot flush " + run.rootText + ": " + std::strerror(errno));
  }
  return kGoOn;
}

// Reads every file back from the drive, as flash tools do.
int readBackAll(Run& run) {
  if (run.options.beforeReadBack) run.options.beforeReadBack();
  uint64_t total = 0;
  for (const auto& [rel, entry] : run.made.entries) total += entry.size.value_or(0);
  Progress progress(run.options.showProgress ? &run.out : nullptr, "reading back", total);
  ReadBack result = readBack(run.root.get(), run.made, &progress);
  if (result.mismatches.empty()) return kGoOn;
  run.err << "cvn-drive assemble: read back from the drive, " << result.mismatches.size() << " of "
          << result.files << " files are not what was written (a failing drive?):\n";
  for (const auto& [name, why] : result.mismatches)
    run.err << "  " << shown(name) << ": " << why << "\n";
  return 1;
}

}  // namespace

int assembleDrive(const AssembleOptions& options, std::ostream& out, std::ostream& err,
                  Report& report) {
  Run run(options, out, err);
  if (int status = openFolders(run); status != kGoOn) return status;
  MakerFolder maker(run.from);
  for (auto step : {readSettings, planLayout}) {
    if (int status = step(run, maker); status != kGoOn) return status;
  }
  for (auto step : {surveyDrive, checkRoom}) {
    if (int status = step(run); status != kGoOn) return status;
  }
  if (int status = writeManifest(run, false); status != kGoOn) return status;
  removeStale(run);
  if (int status = layOut(run); status != kGoOn) return status;
  if (int status = writeManifest(run, true); status != kGoOn) return status;
  if (int status = readBackAll(run); status != kGoOn) return status;

  size_t files = 0;
  uint64_t bytes = 0;
  for (const auto& [rel, entry] : run.made.entries) {
    if (entry.folder) continue;
    ++files;
    bytes += entry.size.value_or(0);
  }
  out << "Laid out " << files << " files (" << Progress::size(bytes) << ") on " << run.rootText
      << ", read back and verified\n\n";

  CheckOptions check;
  check.runner = options.runner;
  checkDrive(run.rootText, check, report);
  return report.fit() ? 0 : 1;
}

}  // namespace cvn::drive
