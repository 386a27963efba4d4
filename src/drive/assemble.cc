#include "drive/assemble.h"

#include <fcntl.h>
#include <pwd.h>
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

#include "drive/autorun.h"
#include "drive/check.h"
#include "drive/digest.h"
#include "drive/fat_names.h"
#include "drive/ini_check.h"
#include "drive/installed_bundle.h"
#include "drive/manifest.h"
#include "drive/progress.h"
#include "drive/verify.h"
#include "host/beneath.h"
#include "host/bundle_layout.h"
#include "host/files.h"
#include "host/mounts.h"
#include "host/scoped_fd.h"
#include "launcher/decisions.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace cvn::drive {

int DriveWriter::createFile(host::beneath::AtomicFile& file, int dirFd, const std::string& name,
                            mode_t mode, const std::string&) {
  return file.create(dirFd, name, mode, true) ? 0 : file.error();
}

int DriveWriter::flushDrive(int rootFd) { return ::syncfs(rootFd) == 0 ? 0 : errno; }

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

using Item = PlannedItem;
using Plan = std::map<std::string, Item>;  // path on the drive -> item; parents sort first

// Whether a file is still the one `before` describes, unchanged: the same
// file, size and change time (which any write moves on).
bool unchanged(const struct stat& before, const struct stat& now) {
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino &&
         before.st_size == now.st_size && before.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == now.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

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
  MakerFolder(fs::path root, bool digests) : root_(std::move(root)), digests_(digests) {}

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
      // Opened now, so a file that cannot be read stops the run before the
      // first write rather than half way through the layout.
      host::ScopedFd in(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (!in.valid()) {
        refuse(shownPath, std::string("cannot be read: ") + std::strerror(errno));
        return;
      }
      Item item;
      item.source = real.string();
      item.size = static_cast<uint64_t>(st.st_size);
      item.mode = st.st_mode & 0777;
      if (digests_) {
        // Read whole now: every drive gets these bytes or is refused.
        struct stat opened, after;
        int error = 0;
        std::optional<FileDigest> digest;
        if (::fstat(in.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
          digest = digestOf(in.get(), &error);
        } else {
          error = errno ? errno : EINVAL;
        }
        if (!digest) {
          refuse(shownPath, std::string("cannot be read: ") + std::strerror(error));
          return;
        }
        if (::fstat(in.get(), &after) != 0 || !unchanged(opened, after) ||
            static_cast<uint64_t>(after.st_size) != digest->size) {
          refuse(shownPath, "changed while it was read");
          return;
        }
        item.size = digest->size;
        item.sha256 = digest->sha256;
        item.planned = after;
      }
      addFile(plan, rel, std::move(item));
    } else {
      refuse(shownPath, host::beneath::kindOf(st.st_mode) + ", not a plain file");
    }
  }

  fs::path root_;
  bool digests_;
  std::vector<std::string> refusals_;
};

// Planning the maker's folder: what it finds, for the steps after it.
struct Planning {
  Planning(MakerPlan& p, std::ostream& output, std::ostream& errors)
      : plan(p), out(output), err(errors) {}

  MakerPlan& plan;
  std::ostream& out;
  std::ostream& err;

  std::optional<std::string> setting(const std::string& key) const {
    auto found = plan.settings.find(key);
    if (found == plan.settings.end()) return std::nullopt;
    return found->second;
  }
  int fail(const std::string& text) const {
    err << "cvn-drive assemble: " << text << "\n";
    return 1;
  }
};

// One run of assemble: what each step finds, for the steps after it.
struct Run {
  Run(const AssembleOptions& o, std::ostream& output, std::ostream& errors)
      : options(o), out(output), err(errors) {}

  const AssembleOptions& options;
  std::ostream& out;
  std::ostream& err;

  const MakerPlan* maker = nullptr;
  std::string rootText;
  host::ScopedFd root;  // the drive root: every path on the drive is resolved below it
  std::optional<FileSystem> fileSystem;

  const Plan& plan() const { return maker->items; }
  Manifest earlier;                // what earlier runs made
  std::set<std::string> existing;  // items of the plan already on the drive
  std::vector<std::string> stale;  // what earlier runs made that leaves the layout
  uint64_t freedBytes = 0;         // space given back by replaced and stale files
  uint64_t largestReplaced = 0;
  Manifest made;           // what this run made
  host::ScopedFd journal;  // the journal on the drive, open to append each file as it is made
  DriveWriter* writer = nullptr;

  std::optional<ManifestUser> user() const {
    if (!options.runner.uid) return std::nullopt;
    return ManifestUser{*options.runner.uid, options.runner.name};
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

// The way out of a drive root this user may not write: root lays it out for
// the user, or the root's owner does.
std::string permissionHint(const Run& run) {
  std::string me = std::to_string(::geteuid());
  if (struct passwd* pw = ::getpwuid(::geteuid())) me = pw->pw_name;
  std::string owner = "its owner";
  struct stat st;
  if (::fstat(run.root.get(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    struct passwd* pw = ::getpwuid(st.st_uid);
    owner = "user " + (pw ? std::string(pw->pw_name) : std::to_string(st.st_uid)) + " (mode " +
            mode + ")";
  }
  return ": the drive root belongs to " + owner +
         "; lay the drive out as root for the user who will start it (sudo cvn-drive assemble "
         "--from " +
         run.options.from + " --to " + run.options.to + " --user " + me +
         "), or as the drive root's owner";
}

// The maker's folder, a real folder, and the Start.app to lay out.
int openMakerFolder(Planning& p, const std::string& from) {
  std::error_code ec;
  p.plan.from = fs::canonical(from, ec);
  if (ec || !fs::is_directory(p.plan.from, ec)) {
    p.err << "cvn-drive assemble: no maker's folder at " << from << "\n";
    return 2;
  }
  p.plan.bundle = p.plan.from / "Start.app";
  if (!fs::is_directory(p.plan.bundle / "Contents", ec)) {
    // No launcher of the maker's own: the one installed with this tool.
    std::optional<std::string> installed = installedLauncherBundle();
    if (!installed) {
      p.err << "cvn-drive assemble: no Start.app (the launcher as built) in "
            << p.plan.from.string() << ", and none installed with cvn-drive\n";
      return 2;
    }
    p.plan.bundle = *installed;
    p.out << "cvn-drive assemble: no Start.app in " << p.plan.from.string() << ": laying out "
          << p.plan.bundle.string() << "\n";
  }
  return kGoOn;
}

// The drive root, a real folder that may be written, not in the maker's
// folder nor holding it.
int openDrive(Run& run) {
  std::error_code ec;
  fs::path root = fs::canonical(run.options.to, ec);
  bool folder = !ec && fs::is_directory(root, ec);
  if (ec && isDeadMount(ec.value())) {
    return run.fail(deadMountLine(run.options.to, ec.value()));
  }
  if (!folder) {
    run.err << "cvn-drive assemble: no drive root at " << run.options.to
            << " (mount the drive, or create the folder)\n";
    return 2;
  }
  auto inside = [](const fs::path& a, const fs::path& b) {
    auto r = a.lexically_relative(b);
    return !r.empty() && r.native().rfind("..", 0) != 0;
  };
  if (inside(root, run.maker->from) || inside(run.maker->from, root)) {
    run.err << "cvn-drive assemble: the maker's folder and the drive root must not hold each "
               "other\n";
    return 2;
  }
  run.rootText = root.string();
  run.root.reset(::open(run.rootText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run.root.valid()) {
    if (isDeadMount(errno)) return run.fail(deadMountLine(run.rootText, errno));
    return run.fail("cannot open " + run.rootText + ": " + std::strerror(errno));
  }
  struct statvfs vfs;
  if (::fstatvfs(run.root.get(), &vfs) != 0 && isDeadMount(errno)) {
    return run.fail(deadMountLine(run.rootText, errno));
  }
  if (vfs.f_flag & ST_RDONLY) {
    return run.fail(run.rootText +
                    " is mounted read-only: nothing can be laid out on it (a drive whose "
                    "write-protect switch is on, or one the system found damaged); nothing was "
                    "written");
  }
  if (::faccessat(run.root.get(), ".", W_OK | X_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM)) {
    std::string why = std::strerror(errno);
    return run.fail(run.rootText + ": " + why + permissionHint(run));
  }
  return kGoOn;
}

// cvn.ini, read once, never waited on.
int readSettings(Planning& run, MakerFolder& maker) {
  fs::path real;
  struct stat st;
  if (!maker.resolve(run.plan.from / "cvn.ini", "cvn.ini", &real, &st)) {
    if (!maker.refusals().empty()) {
      run.err << "cvn-drive assemble: " << maker.refusals().front() << "\n";
      return 2;
    }
    run.err << "cvn-drive assemble: no cvn.ini in " << run.plan.from.string() << "\n";
    return 2;
  }
  std::string why;
  std::optional<std::string> ini = host::files::readRegularFile(real, kMaxIniBytes, &why);
  if (!ini) {
    run.err << "cvn-drive assemble: cvn.ini cannot be read: " << why << "\n";
    return 2;
  }
  run.plan.ini = *ini;
  Report scratch;
  run.plan.settings = checkIni(run.plan.ini, scratch).entries;
  run.plan.model = modelTypeFromSetting(run.setting(keys::kModelType));
  return kGoOn;
}

// Every folder and file of the layout, relative to the drive root.
int planLayout(Planning& run, MakerFolder& maker) {
  Plan& plan = run.plan.items;
  const std::string res = "Start.app/Contents/Resources";
  // An installed Start.app holds no links, so the maker's rules read it too.
  maker.addTree(plan, run.plan.bundle, "Start.app", "Start.app");
  Item ini;
  ini.content = run.plan.ini;
  ini.size = run.plan.ini.size();
  addFile(plan, res + "/cvn.ini", ini);

  std::optional<std::string> appFolder;
  if (run.plan.model == 0) {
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
    if (!maker.resolve(run.plan.from / folder, folder, &real, &st) || !S_ISDIR(st.st_mode)) {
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
  autorun.content = autorunScript(
      "Start.app", programInterpreter((run.plan.bundle / "Contents/MacOS/Start").string()));
  autorun.size = autorun.content.size();
  autorun.mode = 0755;
  addFile(plan, kAutorunName, autorun);
  if (run.plan.model != 2) {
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

// What the drive's file system cannot hold (FAT and exFAT) is known now, not
// at its write.
int checkNames(Run& run) {
  run.fileSystem = fileSystemOf(run.rootText);
  if (!run.fileSystem) return kGoOn;
  std::vector<LayoutItem> items;
  items.reserve(run.plan().size());
  for (const auto& [rel, item] : run.plan()) items.push_back({rel, item.size, item.folder});
  std::vector<std::string> refusals = fatRefusals(items, run.fileSystem->kind);
  if (!refusals.empty()) {
    run.err << "cvn-drive assemble: refusing what " << run.fileSystem->name
            << " cannot hold (nothing was written):\n";
    for (const auto& r : refusals) run.err << "  " << r << "\n";
    return 2;
  }
  return kGoOn;
}

// What earlier runs made, from the manifest on the drive when only the maker
// could have written it.
void readEarlier(Run& run) {
  host::ScopedFd fd(host::beneath::openForReading(run.root.get(), kManifestName));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::optional<std::string> text = host::beneath::readRegular(fd.get(), 64u << 20, false, nullptr);
  std::optional<Manifest> manifest = text ? parseManifest(*text) : std::nullopt;
  if (!manifest) return;
  std::optional<uid_t> driveUser;
  if (run.options.runner.uid) driveUser = *run.options.runner.uid;
  if (std::string why = manifestDistrust(run.root.get(), st, run.fileSystem, driveUser);
      !why.empty()) {
    run.err << "cvn-drive assemble: ignoring " << run.rootText << "/" << kManifestName << ": "
            << why << "; nothing it names is taken for cvn-drive's, replaced or removed\n";
    return;
  }
  run.earlier = std::move(*manifest);
}

// The digest of what the layout writes at an item.
std::optional<FileDigest> plannedDigest(const Item& item) {
  if (item.source.empty()) {
    Sha256 hash;
    hash.update(item.content.data(), item.content.size());
    return FileDigest{item.content.size(), hash.hexDigest()};
  }
  if (!item.sha256.empty()) return FileDigest{item.size, item.sha256};
  host::ScopedFd in(::open(item.source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return std::nullopt;
  return digestOf(in.get(), nullptr);
}

enum class Claim {
  kOurs,     // made by cvn-drive and as it was made
  kChanged,  // made by cvn-drive, changed since
  kForeign,  // not made by cvn-drive
};

// Whether the plain file at `rel` (of `size` bytes) is ours to replace or
// remove: listed in the manifest, and its size and SHA-256 still those
// recorded. A file the layout would write again byte for byte is ours too
// (a run cut off after it was written but before the journal said so). A
// journal's pending file has no digest yet: the run that listed it found
// nothing of anyone else's there.
Claim claimOf(const Run& run, const std::string& rel, uint64_t size, const Item* planned) {
  auto found = run.earlier.entries.find(rel);
  if (found == run.earlier.entries.end() || found->second.folder) return Claim::kForeign;
  const ManifestEntry& recorded = found->second;
  if (!recorded.size || recorded.sha256.empty()) return Claim::kOurs;
  bool sameSize = size == *recorded.size;
  if (!sameSize && !(planned && planned->size == size)) return Claim::kChanged;
  host::ScopedFd fd(host::beneath::openForReading(run.root.get(), rel));
  std::optional<FileDigest> now = fd.valid() ? digestOf(fd.get(), nullptr) : std::nullopt;
  if (!now) return Claim::kChanged;
  if (now->size == *recorded.size && now->sha256 == recorded.sha256) return Claim::kOurs;
  if (planned) {
    std::optional<FileDigest> again = plannedDigest(*planned);
    if (again && again->size == now->size && again->sha256 == now->sha256) return Claim::kOurs;
  }
  return Claim::kChanged;
}

// What is on the drive already: what earlier runs made, and nothing in the
// way of the layout that this run may not replace.
int surveyDrive(Run& run) {
  readEarlier(run);
  std::vector<std::string> refused;
  std::set<std::string> absent;   // folders not there: nothing below them is either
  std::set<std::string> changed;  // made by cvn-drive, changed since: no longer ours
  auto parentOf = [](const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
  };
  std::set<std::string> blocked;
  for (const auto& [rel, item] : run.plan()) {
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
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      refused.push_back(shown(rel) + " (there, but not a plain file)");
      continue;
    }
    Claim claim = claimOf(run, rel, static_cast<uint64_t>(st.st_size), &item);
    if (claim == Claim::kChanged) changed.insert(rel);
    if (claim != Claim::kOurs && !run.options.force) {
      refused.push_back(shown(rel) + (claim == Claim::kChanged
                                          ? " (changed since cvn-drive laid it out)"
                                          : " (not made by cvn-drive)"));
      continue;
    }
    run.existing.insert(rel);
    uint64_t used = static_cast<uint64_t>(st.st_blocks) * 512;
    run.freedBytes += used;
    run.largestReplaced = std::max(run.largestReplaced, used);
  }
  if (!refused.empty()) {
    // Links and odd items are refused even when forced: writing through them
    // could leave the drive root.
    run.err << "cvn-drive assemble: refusing to replace what it did not make or what changed "
               "since"
            << (run.options.force ? "" : " (--force replaces plain files)") << ":\n";
    for (const auto& r : refused) run.err << "  " << r << "\n";
    return 1;
  }
  for (const auto& [rel, entry] : run.earlier.entries) {
    if (run.plan().count(rel)) continue;
    std::string name;
    host::ScopedFd folder(run.openParent(rel, &name));
    struct stat st;
    bool file = !entry.folder && folder.valid() &&
                ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    if (file && claimOf(run, rel, static_cast<uint64_t>(st.st_size), nullptr) != Claim::kOurs) {
      run.out << "Kept " << run.rootText << "/" << shown(rel)
              << ": changed since cvn-drive laid it out, so no longer taken for its own\n";
      changed.insert(rel);
      continue;
    }
    run.stale.push_back(rel);
    if (file) run.freedBytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  // What changed is no one's to list again: a replacement (--force) is
  // journaled as new.
  for (const auto& rel : changed) run.earlier.entries.erase(rel);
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
  for (const auto& [rel, item] : run.plan()) {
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
// next one. The journal keeps the digests of what earlier runs made, and
// each file this run writes gets a line of its own as it is made, so a cut
// leaves no file of ours without its digest but the one being written.
int putManifest(Run& run, const Manifest& manifest) {
  host::beneath::AtomicFile file;
  const std::string text = formatManifest(manifest);
  if (!file.create(run.root.get(), kManifestName, 0644, true) ||
      !file.write(text.data(), text.size()) || !file.commit(true)) {
    int err = file.error();
    return run.fail("cannot write \"" + run.rootText + "/" + kManifestName +
                    "\": " + std::strerror(err) +
                    (err == EACCES || err == EPERM ? permissionHint(run) : ""));
  }
  return kGoOn;
}

int writeManifest(Run& run, bool complete) {
  Manifest manifest;
  manifest.complete = complete;
  manifest.user = run.user();
  run.journal.reset();
  if (complete) {
    manifest.entries = run.made.entries;
  } else {
    manifest.entries = run.earlier.entries;
    for (const auto& [rel, item] : run.plan()) {
      auto earlier = run.earlier.entries.find(rel);
      if (earlier != run.earlier.entries.end() && earlier->second.folder == item.folder) continue;
      if (item.folder && run.existing.count(rel)) continue;
      manifest.entries[rel] = ManifestEntry{item.folder, std::nullopt, {}};
    }
  }
  if (int status = putManifest(run, manifest); status != kGoOn) return status;
  if (!complete) {
    run.journal.reset(
        ::openat(run.root.get(), kManifestName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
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
    int err = errno;
    return run.fail("cannot create " + run.rootText + "/" + shown(rel) + ": " + wayProblem(err) +
                    (err == EACCES || err == EPERM ? permissionHint(run) : ""));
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
  auto failed = [&](int err) {
    return run.fail("cannot write " + path + ": " + std::strerror(err) +
                    (err == EACCES || err == EPERM ? permissionHint(run) : ""));
  };
  // Planned with its digest: every drive of the run gets the file as it was
  // planned, or none.
  const bool planned = !item.sha256.empty();
  auto changed = [&] {
    return run.fail("cannot write " + path + ": " + item.source +
                    " changed since the maker's folder was read (the other drives get it as it "
                    "was then, or refuse it too); run again once it stays as it is");
  };
  if (int err = run.writer->createFile(file, parent.get(), name, item.mode, rel); err != 0) {
    return failed(err);
  }
  if (item.source.empty()) {
    if (!file.write(item.content.data(), item.content.size())) return failed(file.error());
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
    if (planned && !unchanged(item.planned, st)) return changed();
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return run.fail("cannot read " + item.source + ": " + std::strerror(errno));
      if (n == 0) break;
      if (!file.write(buffer.get(), static_cast<size_t>(n))) return failed(file.error());
      if (!planned) hash.update(buffer.get(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
      progress.add(static_cast<uint64_t>(n));
    }
    if (planned &&
        (::fstat(in.get(), &st) != 0 || !unchanged(item.planned, st) || size != item.size)) {
      return changed();
    }
  }
  std::string digest = planned ? item.sha256 : hash.hexDigest();
  // Flushed all at once before the manifest says complete.
  if (!file.commit(false)) return failed(file.error());
  const ManifestEntry& made = run.made.entries[rel] = ManifestEntry{false, size, digest};
  if (run.journal.valid()) {
    // Best effort: a line lost leaves the file pending, which the next run
    // still takes for its own.
    std::string line = manifestLine(rel, made);
    [[maybe_unused]] ssize_t n = ::write(run.journal.get(), line.data(), line.size());
  }
  return kGoOn;
}

int layOut(Run& run) {
  uint64_t total = 0;
  for (const auto& [rel, item] : run.plan()) total += item.folder ? 0 : item.size;
  Progress progress(run.options.showProgress ? &run.out : nullptr, "copying", total);
  for (const auto& [rel, item] : run.plan()) {
    if (item.folder) {
      if (int status = makeFolder(run, rel, item); status != kGoOn) return status;
      continue;
    }
    if (int status = writeOneFile(run, rel, item, progress); status != kGoOn) return status;
  }
  progress.finish();
  // Everything on the drive before the manifest says so.
  if (int err = run.writer->flushDrive(run.root.get()); err != 0) {
    return run.fail("cannot flush " + run.rootText + ": " + std::strerror(err));
  }
  return kGoOn;
}

// Reads every file back from the drive, as flash tools do.
int readBackAll(Run& run) {
  uint64_t total = 0;
  for (const auto& [rel, entry] : run.made.entries) total += entry.size.value_or(0);
  Progress progress(run.options.showProgress ? &run.out : nullptr, "reading back", total);
  ReadBack result = readBack(run.root.get(), run.made, &progress);
  if (!result.gone.empty()) return run.fail("the drive went away: " + result.gone);
  if (result.mismatches.empty()) return kGoOn;
  run.err << "cvn-drive assemble: read back from the drive, " << result.mismatches.size() << " of "
          << result.files << " files are not what was written (a failing drive?):\n";
  // The drive gave back something else than was written: the run did not
  // finish, and those files are still this run's to write again.
  Manifest unfinished;
  unfinished.complete = false;
  unfinished.user = run.user();
  unfinished.entries = run.made.entries;
  for (const auto& [name, why] : result.mismatches) {
    run.err << "  " << shown(name) << ": " << why << "\n";
    unfinished.entries[name] = ManifestEntry{false, std::nullopt, {}};
  }
  putManifest(run, unfinished);
  return 1;
}

}  // namespace

int planMakerFolder(const std::string& from, bool digests, std::ostream& out, std::ostream& err,
                    MakerPlan* plan) {
  *plan = MakerPlan{};
  if (std::string why; !sha256Available(&why)) {
    err << "cvn-drive assemble: refused, nothing written: no SHA-256 to record and read back "
           "what is written: "
        << why << "\n";
    return 1;
  }
  Planning planning(*plan, out, err);
  if (int status = openMakerFolder(planning, from); status != kGoOn) return status;
  MakerFolder maker(plan->from, digests);
  for (auto step : {readSettings, planLayout}) {
    if (int status = step(planning, maker); status != kGoOn) return status;
  }
  return 0;
}

int assembleDrive(const AssembleOptions& options, std::ostream& out, std::ostream& err,
                  Report& report) {
  Run run(options, out, err);
  DriveWriter direct;
  run.writer = options.writer ? options.writer : &direct;
  // One drive: its copy reads each file once, so the plan holds no digests.
  MakerPlan own;
  if (!options.plan) {
    if (int status = planMakerFolder(options.from, false, out, err, &own); status != 0) {
      return status;
    }
  }
  run.maker = options.plan ? options.plan : &own;
  for (auto step : {openDrive, checkNames, surveyDrive, checkRoom}) {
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
