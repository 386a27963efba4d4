/*
 * Carries out file-system work by path, with POSIX calls and std::filesystem, and reports failure
 * through return values and an optional message. The free functions in host::files do much of the
 * work, and RealFiles offers them as methods beside its own for links, temporary items, folders
 * beneath a base and locks. Paths that are empty or hold a NUL byte are generally turned away
 * before a system call, since c_str() would end at the NUL and name something else. Whole-file
 * writes share one helper that picks the mode and hands the bytes to beneath::writeFile. A lock
 * taken by RealFiles::lock lives as long as the FlockLock it hands out.
 */
#include "host/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "host/beneath.h"
#include "host/paths.h"
#include "host/scoped_fd.h"

namespace fs = std::filesystem;

namespace host::files {
namespace {

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Gives messages of the form: cannot remove "/tmp/a": No such file or directory.
std::string errnoText(const std::string& what, const std::string& path, int err) {
  return what + " \"" + path + "\": " + std::strerror(err);
}

// A path the system can be handed as it is: not empty, no NUL byte.
bool passable(const std::string& path) { return !path.empty() && !paths::holdsNul(path); }

// The errno a refused path stands for.
int refusedError(const std::string& path) { return path.empty() ? ENOENT : EINVAL; }

}  // namespace

// Follows links, so a link whose target is gone counts as not existing. Any other stat failure,
// such as a folder that may not be searched, gives false too; RealFiles::isAbsent tells these
// cases apart.
bool exists(const std::string& path) {
  struct stat st;
  return passable(path) && ::stat(path.c_str(), &st) == 0;
}

// A link that leads to a folder counts as a folder.
bool isDirectory(const std::string& path) {
  struct stat st;
  return passable(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parent folders as well, and succeeds when the folder is already there.
bool createDirectory(const std::string& path, std::string* error) {
  if (!passable(path)) {
    setError(error, errnoText("cannot create folder", path, refusedError(path)));
    return false;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    setError(error, "cannot create folder \"" + path + "\": " + ec.message());
    return false;
  }
  // No error from create_directories is not taken as proof: the path must now lead to a folder,
  // directly or through a link.
  if (!isDirectory(path)) {
    setError(error, "cannot create folder \"" + path + "\": not a folder");
    return false;
  }
  return true;
}

bool createEmptyFile(const std::string& path, std::string* error) {
  if (!passable(path)) {
    setError(error, errnoText("cannot create file", path, refusedError(path)));
    return false;
  }
  // Without O_EXCL an existing file is accepted, and O_TRUNC empties it. The mode 0666 is reduced
  // by the umask, so 022 gives 0644.
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    setError(error, errnoText("cannot create file", path, errno));
    return false;
  }
  return true;
}

bool removeItem(const std::string& path, std::string* error) {
  struct stat st;
  // remove_all treats a missing item as success, so this lstat is what makes it an error here. It
  // also finds a link whose target is gone, which stat would not.
  if (!passable(path) || ::lstat(path.c_str(), &st) != 0) {
    // For a refused path lstat was never called and errno holds something unrelated, so the error
    // is derived from the path itself.
    setError(error, errnoText("cannot remove", path, passable(path) ? errno : refusedError(path)));
    return false;
  }
  std::error_code ec;
  // Takes a folder with all its contents, but a link is removed as a link and what it points to
  // stays.
  fs::remove_all(path, ec);
  if (ec) {
    setError(error, "cannot remove \"" + path + "\": " + ec.message());
    return false;
  }
  return true;
}

bool removeFileOrLink(const std::string& path, std::string* error) {
  struct stat st;
  if (!passable(path) || ::lstat(path.c_str(), &st) != 0) {
    setError(error, errnoText("cannot remove", path, passable(path) ? errno : refusedError(path)));
    return false;
  }
  // Because lstat does not follow, a link to a folder is not a folder here and goes on to unlink,
  // which removes just the link.
  if (S_ISDIR(st.st_mode)) {
    setError(error, "cannot remove \"" + path + "\": it is a folder");
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    setError(error, errnoText("cannot remove", path, errno));
    return false;
  }
  return true;
}

bool copyItem(const std::string& from, const std::string& to, std::string* error) {
  struct stat st;
  // Looks at the item itself, so a link with a missing target can still be copied.
  if (!passable(from) || ::lstat(from.c_str(), &st) != 0) {
    setError(error, errnoText("cannot copy", from, passable(from) ? errno : refusedError(from)));
    return false;
  }
  if (!passable(to)) {
    setError(error, errnoText("cannot copy to", to, refusedError(to)));
    return false;
  }
  // Even a dangling link at `to` counts as taken. Without this test a recursive copy onto an
  // existing folder would merge the two.
  if (::lstat(to.c_str(), &st) == 0) {
    setError(error, "cannot copy to \"" + to + "\": an item with that name already exists");
    return false;
  }
  std::error_code ec;
  // Links are recreated as links, not replaced by what they point to. When the copy stops halfway,
  // nothing here removes the part already made.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    setError(error, "cannot copy \"" + from + "\" to \"" + to + "\": " + ec.message());
    return false;
  }
  return true;
}

// Reads until the end of the file and ignores st_size, because files under /proc report a size of
// 0; setInstalledModes reads its status file this way. A file over the bound gives nullopt, not a
// shortened text.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  if (!passable(path)) return std::nullopt;
  // Without waiting: a FIFO put where a file should be does not hold the
  // caller in open(2); only a regular file is read.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // data.size() cannot exceed maxBytes, as this test guards every append, so the subtraction
    // does not wrap. With maxBytes 100 and 60 bytes held, a read of 40 is kept and one of 41
    // refuses the file.
    if (static_cast<size_t>(n) > maxBytes - data.size()) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes,
                                           std::string* why, bool prefixOnly, bool followLinks) {
  if (!passable(path)) {
    if (why) *why = std::strerror(refusedError(path));
    return std::nullopt;
  }
  ScopedFd fd(::open(
      path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) {
    // With O_NOFOLLOW, open reports a link at the end of the path as ELOOP, whose usual text about
    // too many levels of links would mislead.
    if (why) *why = errno == ELOOP ? "a link" : std::strerror(errno);
    return std::nullopt;
  }
  return beneath::readRegular(fd.get(), maxBytes, prefixOnly, why);
}

namespace {

// `fixedMode`: the mode the file gets, and one the file system does not keep
// fails the write (the file is removed again); nullopt: the replaced file's
// mode (best effort).
bool writeThroughTemporary(const std::string& path, const std::string& bytes,
                           std::optional<mode_t> fixedMode, std::string* error) {
  if (!passable(path)) {
    setError(error, errnoText("cannot write", path, refusedError(path)));
    return false;
  }
  fs::path target(path);
  fs::path folder = target.parent_path();
  // A bare name such as "notes.txt" has no parent part, and open would fail on an empty path.
  if (folder.empty()) folder = ".";
  // The folder is opened once and the later steps use this descriptor, so they all act in the same
  // folder even if its path is renamed meanwhile.
  ScopedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    setError(error, errnoText("cannot write", path, errno));
    return false;
  }
  std::string name = target.filename().string();
  mode_t mode;
  struct stat st;
  if (fixedMode) {
    mode = *fixedMode;
  } else if (::fstatat(dir.get(), name.c_str(), &st, 0) == 0) {
    // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
    // file type. Flags of 0 above follow a link, so the mode comes from its target.
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    // Nothing to replace, so the file gets what a plain creation would: 0666 under a umask of 022
    // gives 0644.
    mode = 0666 & ~mask;
  }
  if (!beneath::writeFile(dir.get(), name, bytes, mode, path, error)) return false;
  // Read back after the write because some file systems accept a mode without storing it. The
  // check is skipped when the mode was taken over from the old file or the umask.
  if (fixedMode && (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    (st.st_mode & 07777) != *fixedMode)) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    setError(error, "cannot write \"" + path + "\": the file system does not keep its mode");
    return false;
  }
  return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
  return writeThroughTemporary(path, bytes, std::nullopt, error);
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode,
                         std::string* error) {
  // The mask matters for the comparison after the write: a mode with file type bits, such as
  // 0100644, would otherwise never equal the 0644 read back.
  return writeThroughTemporary(path, bytes, static_cast<mode_t>(mode & 07777), error);
}

// Keeps chmod's contract, 0 or -1 with errno set, so errno has to be filled in by hand for a path
// that is refused before the call.
int changeMode(const std::string& path, unsigned mode) {
  if (!passable(path)) {
    errno = refusedError(path);
    return -1;
  }
  return ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Gives folders and `executable` 0755 and other items 0644, less the umask. One failure does not
// stop the walk: the rest still get their modes and the result is false.
bool setInstalledModes(const std::string& root, const std::string& executable) {
  if (!passable(root)) return false;
  // Read from the process's status, so the mask never changes under other
  // threads; 022 where the kernel does not show it.
  mode_t mask = 022;
  if (auto status = readFile("/proc/self/status", 1 << 16)) {
    // The leading newline ties the match to the start of a line. The searched text is 8 characters
    // long, so the digits begin at `at` + 8; they are octal, and "0022" becomes 022.
    size_t at = status->find("\nUmask:\t");
    if (at != std::string::npos)
      mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8));
  }
  bool ok = true;
  auto setMode = [&](const fs::path& path) {
    struct stat st;
    // chmod follows links and could change a file outside `root`, so links are passed over.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // `executable` is compared as a path, not as a file, so it must begin with `root` written the
    // same way as in the other argument. With a umask of 027 the two modes become 0750 and 0640.
    mode_t mode = S_ISDIR(st.st_mode) || path == fs::path(executable) ? 0755 : 0644;
    if (::chmod(path.c_str(), mode & ~mask) != 0) ok = false;
  };
  std::error_code ec;
  // Links to folders are not entered. A folder gets its mode before the increment steps into it,
  // so one that lacked the owner's read or search bit can be opened by then.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    setMode(it->path());
  }
  if (ec) ok = false;
  // The iterator yields what lies below `root`, not `root` itself.
  setMode(root);
  return ok;
}

// Follows links and accepts regular files only.
bool makeOwnerExecutable(const std::string& path) {
  struct stat st;
  if (!passable(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Returning here avoids a chmod that would fail on a file owned by someone else, though nothing
  // needs changing.
  if (st.st_mode & S_IXUSR) return true;
  // The other bits stay as they are: 0644 becomes 0744.
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

}  // namespace host::files

namespace host {

namespace {

// The template "<folder>/.<name><tag>XXXXXX" for a temporary item beside
// `target`.
std::string temporaryTemplate(const std::string& target, std::string_view tag) {
  // For target "/opt/app" and tag ".new-" this gives "/opt/.app.new-XXXXXX". Lying in the target's
  // folder, the item can normally be renamed over it without crossing file systems.
  fs::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + std::string(tag) + "XXXXXX"))
      .string();
}

// Refuses the same paths as files::passable, but with the bare system text, without the path in
// it.
bool passablePath(const std::string& path, std::string* error) {
  if (!path.empty() && !paths::holdsNul(path)) return true;
  if (error) *error = std::strerror(path.empty() ? ENOENT : EINVAL);
  return false;
}

// The lock file goes with the lock: removed on release while it is still
// the one locked, so nothing is left behind once no one holds it. A waiter
// that locked a file removed meanwhile sees that the path no longer names it
// and starts again (RealFiles::lock).
class FlockLock : public FileLock {
 public:
  // Expects a descriptor on which the lock is already held, and takes it over.
  FlockLock(ScopedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~FlockLock() override {
    // The body runs before the members are destroyed, so the name goes while fd_ is still open and
    // locked. The other order would let someone else lock the file just before its name is
    // removed.
    if (namesFile(path_, fd_.get())) ::unlink(path_.c_str());
  }

  // Whether `path` (not followed) is the file open at `fd`.
  static bool namesFile(const std::string& path, int fd) {
    // Device and inode together identify a file, so a new file created under the same path does
    // not match the old descriptor.
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }

 private:
  // The flock belongs to this open file, so the lock lasts as long as the descriptor stays open.
  ScopedFd fd_;
  std::string path_;
};

}  // namespace

bool RealFiles::exists(const std::string& path) { return files::exists(path); }

bool RealFiles::isDirectory(const std::string& path) { return files::isDirectory(path); }

bool RealFiles::isSymbolicLink(const std::string& path) {
  struct stat st;
  return passablePath(path, nullptr) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Makes two spellings of one place equal as text: without links in the way, "/srv/a/../b/" becomes
// "/srv/b". The path need not exist.
std::string RealFiles::comparablePath(const std::string& path) {
  std::error_code ec;
  // Made absolute first, since weakly_canonical can leave a relative path relative when nothing of
  // it exists.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = fs::path(path);
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // Fallback when links cannot be resolved: dots are removed from the text alone, so links in the
  // path stay unresolved.
  if (ec) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> RealFiles::currentDirectory() {
  std::error_code ec;
  std::string path = fs::current_path(ec).string();
  // The call can fail, for example when the current folder has been removed.
  if (ec) return std::nullopt;
  return path;
}

// Private here means a regular file, not a link, that belongs to the effective user and that
// neither group nor others may write. Reading is not restricted: 0644 passes and 0664 does not.
bool RealFiles::isPrivateFile(const std::string& path) {
  struct stat st;
  return passablePath(path, nullptr) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Names come in no particular order. An error ends the list early without notice, so an empty
// result may also mean that the folder could not be read.
std::vector<std::string> RealFiles::listFolder(const std::string& path) {
  std::vector<std::string> names;
  if (!passablePath(path, nullptr)) return names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

bool RealFiles::createDirectory(const std::string& path, std::string* error) {
  return files::createDirectory(path, error);
}

bool RealFiles::createEmptyFile(const std::string& path, std::string* error) {
  return files::createEmptyFile(path, error);
}

// Walks `rel` one part at a time, opening each folder through the descriptor of the one above it.
// `base` itself must exist already. On failure the folders created so far stay, and those that got
// their mode are listed in `made`.
bool RealFiles::createFoldersBeneath(const std::string& base, const std::string& rel, unsigned mode,
                                     std::vector<std::string>* made, std::string* error) {
  if (!passablePath(base, error)) return false;
  std::string shown = base;
  auto fail = [&](int err) {
    if (error) *error = "cannot create folder \"" + shown + "\": " + std::strerror(err);
    return false;
  };
  if (paths::holdsNul(rel) || (!rel.empty() && rel.front() == '/')) return fail(EINVAL);
  ScopedFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fail(errno);
  size_t at = 0;
  // The bound includes rel.size() so that the last part is handled. For "a/b" the parts start at 0
  // and 2, and `at` becomes 4, which ends the loop. An empty `rel` yields one empty part and
  // succeeds.
  while (at <= rel.size()) {
    size_t end = std::min(rel.find('/', at), rel.size());
    const std::string part = rel.substr(at, end - at);
    at = end + 1;
    // Doubled or trailing slashes give empty parts, which like "." stay in the current folder.
    if (part.empty() || part == ".") continue;
    shown += "/" + part;
    // A parent step could climb out of `base`, so it is refused when reached, even where it would
    // lead back inside.
    if (part == "..") return fail(EXDEV);
    // Starts closed to everyone but the owner and gets its final mode after it is opened, so it is
    // not open wider than asked in between.
    bool created = ::mkdirat(current.get(), part.c_str(), 0700) == 0;
    // EEXIST tells only that the name is taken; opening it on the next line settles whether the
    // walk can go on. A folder that was already there keeps its mode.
    if (!created && errno != EEXIST) return fail(errno);
    ScopedFd next(beneath::openFolder(current.get(), part));
    if (!next.valid()) return fail(errno);
    if (created) {
      // Exactly the mode asked for, whatever the umask.
      if (::fchmod(next.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(errno);
      // Parents come before their children, so undoing the work means removing the list from its
      // end.
      if (made) made->push_back(shown);
    }
    current = std::move(next);
  }
  return true;
}

std::optional<std::string> RealFiles::makeTemporaryFolder(const std::string& target,
                                                          std::string_view tag,
                                                          std::string* error) {
  if (!passablePath(target, error)) return std::nullopt;
  std::string path = temporaryTemplate(target, tag);
  // mkdtemp creates the folder with mode 0700 and writes the chosen name over the Xs in `path`, so
  // the string returned is the real one.
  if (::mkdtemp(path.data()) == nullptr) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> RealFiles::makeTemporaryFile(const std::string& target,
                                                        std::string_view tag, std::string* error) {
  if (!passablePath(target, error)) return std::nullopt;
  std::string path = temporaryTemplate(target, tag);
  // The file is created along with its name, so no other process can take that name first. The
  // descriptor is not handed out; the caller gets the path of an empty file with mode 0600.
  ScopedFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return path;
}

bool RealFiles::isTemporaryName(std::string_view name, std::string_view target,
                                std::string_view tag) {
  // temporaryTemplate's "XXXXXX", as mkdtemp and mkostemp fill it in.
  const size_t stem = 1 + target.size() + tag.size();
  // The length is compared first, which makes front() and the substr calls below valid for any
  // input. With target "app" and tag ".new-" the stem is 9, so ".app.new-a1B2c3" with its 15
  // characters fits.
  if (name.size() != stem + 6 || name.front() != '.' || name.substr(1, target.size()) != target ||
      name.substr(1 + target.size(), tag.size()) != tag) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool RealFiles::isWriteLeftover(const std::string& folder, const std::string& name,
                                const std::function<bool(std::string_view target)>& isTarget) {
  // `name` is looked up relative to the opened folder, so a slash in it could reach an item
  // elsewhere.
  if (!paths::isSinglePathComponent(name) || !passablePath(folder, nullptr)) return false;
  std::optional<std::string> target = beneath::temporaryTarget(name);
  // The caller decides by the name that the temporary file was to become, not by the temporary
  // name.
  if (!target || !isTarget(*target)) return false;
  // Only what the writer can have left: a plain file of our own.
  ScopedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  return dir.valid() && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// As rename(2) does, this replaces an existing file at `to`, unlike copyItem, which refuses.
bool RealFiles::rename(const std::string& from, const std::string& to, std::string* error) {
  if (!passablePath(from, error) || !passablePath(to, error)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}

bool RealFiles::removeItem(const std::string& path, std::string* error) {
  return files::removeItem(path, error);
}

bool RealFiles::removeFileOrLink(const std::string& path, std::string* error) {
  return files::removeFileOrLink(path, error);
}

bool RealFiles::removeEmptyFolder(const std::string& path, std::string* error) {
  if (!passablePath(path, error)) return false;
  // rmdir refuses a folder that still holds something, so no contents can be lost here.
  if (::rmdir(path.c_str()) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}

bool RealFiles::copyItem(const std::string& from, const std::string& to, std::string* error) {
  return files::copyItem(from, to, error);
}

// Follows links, unlike readRegularFile when called without followLinks, and asks for the whole
// file, not a prefix.
std::optional<std::string> RealFiles::readFile(const std::string& path, size_t maxBytes,
                                               std::string* why) {
  // One byte past the bound is read to tell a file that grew: the bound
  // leaves room for it.
  return files::readRegularFile(path, std::min(maxBytes, SIZE_MAX - 1), why, false, true);
}

// True only when it is certain that nothing is there. A dangling link counts as present, and an
// error such as a denied search gives false, so this is not the opposite of exists.
bool RealFiles::isAbsent(const std::string& path) {
  if (path.empty()) return true;
  if (paths::holdsNul(path)) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  // ENOTDIR: a file where a folder of the path should be, so nothing can lie
  // below it.
  return errno == ENOENT || errno == ENOTDIR;
}

bool RealFiles::writeFileAtomically(const std::string& path, const std::string& bytes,
                                    std::string* error) {
  return files::writeFileAtomically(path, bytes, error);
}

bool RealFiles::writeFileAtomicallyWithMode(const std::string& path, const std::string& bytes,
                                            unsigned mode, std::string* error) {
  return files::writeFileAtomically(path, bytes, mode, error);
}

int RealFiles::changeMode(const std::string& path, unsigned mode) {
  return files::changeMode(path, mode);
}

bool RealFiles::setInstalledModes(const std::string& root, const std::string& executable) {
  return files::setInstalledModes(root, executable);
}

bool RealFiles::makeOwnerExecutable(const std::string& path) {
  return files::makeOwnerExecutable(path);
}

// Two loops: the inner one waits for the lock on one open file, the outer one opens the path again
// when that file is no longer the one it names. `error` is set for Failed but not for TimedOut.
LockOutcome RealFiles::lock(const std::string& path, std::chrono::milliseconds limit,
                            std::chrono::milliseconds pause, Clock& clock,
                            std::unique_ptr<FileLock>* lock, std::string* error) {
  if (!passablePath(path, error)) return LockOutcome::Failed;
  // The deadline is looked at after an attempt, so a limit of zero still tries once.
  const auto deadline = clock.now() + limit;
  for (;;) {
    // Closed on exec: the lock never reaches a program started while it is
    // held.
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      if (error) *error = std::strerror(errno);
      return LockOutcome::Failed;
    }
    for (;;) {
      // Asked without blocking, so that the waiting follows `clock` and the deadline. An
      // interrupted call is treated like a busy lock and tried again.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        if (error) *error = std::strerror(errno);
        return LockOutcome::Failed;
      }
      if (clock.now() >= deadline) return LockOutcome::TimedOut;
      // The pause is not shortened to the time left. With a limit of 100 ms and a pause of 30 ms,
      // tries fall at about 0, 30, 60, 90 and 120 ms before TimedOut.
      clock.sleepFor(pause);
    }
    // The holder before us removed the file as it let go: the lock is ours
    // only on the file the path still names.
    if (FlockLock::namesFile(path, fd.get())) {
      *lock = std::make_unique<FlockLock>(std::move(fd), path);
      return LockOutcome::Taken;
    }
    // Starts over without a pause, as the lock was free and only its file was stale; the next pass
    // opens or creates the file the path names now.
    if (clock.now() >= deadline) return LockOutcome::TimedOut;
  }
}

}  // namespace host
