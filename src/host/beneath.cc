/*
 * Opens, reads and replaces files named relative to an open folder descriptor. Both openers share
 * one helper that asks the kernel first and walks the path itself when the kernel gives no answer.
 * The readers build on that and judge the opened descriptor rather than the path, so what was
 * checked is what is read. AtomicFile goes through create, write and commit in that order; while
 * its temporary_ is not empty, a file on disk still waits to be renamed or removed.
 */
#include "host/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "host/beneath_kernel.h"

namespace host::beneath {
namespace {

// The components of `rel`, "." and empty ones left out; false for "..".
bool components(const std::string& rel, std::vector<std::string>* parts) {
  size_t at = 0;
  // "a//b/./c" gives a, b, c. The <= lets an empty `rel` run once and yield no parts; at the end
  // of the text `at` becomes size + 1 and stops the loop.
  while (at <= rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(at, end - at);
    // Refused wherever it stands, even in "a/../b", which would stay inside. `parts` may be partly
    // filled by then.
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    at = end + 1;
  }
  return true;
}

// The walk: each folder opened from the one before with O_NOFOLLOW, and the
// last component with `lastFlags`.
int walk(int dirFd, const std::string& rel, int lastFlags) {
  std::vector<std::string> parts;
  // components() would drop the empty part before the first slash and take "/etc" for "etc" below
  // `dirFd`, so an absolute path is refused here.
  if (rel.size() > 0 && rel[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  if (!components(rel, &parts)) {
    errno = EXDEV;
    return -1;
  }
  // "" and "." still get a descriptor of their own, so the caller can close it without losing
  // `dirFd`.
  if (parts.empty()) return ::openat(dirFd, ".", lastFlags | O_CLOEXEC);
  ScopedFd current;
  int base = dirFd;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    int flags = last ? lastFlags : (O_RDONLY | O_DIRECTORY);
    int next = ::openat(base, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // O_DIRECTORY answers ENOTDIR for a link: say it is a link, as openat2 does.
      struct stat st;
      if (errno == ENOTDIR && ::fstatat(base, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    if (last) return next;
    // `current` holds just the folders opened here; `dirFd` is never put in it and stays the
    // caller's. The previous folder has to stay open until the openat above has used it.
    current.reset(next);
    base = current.get();
  }
  return -1;  // not reached
}

int open(int dirFd, const std::string& rel, int flags) {
  // An optional holding -1 is an answer too: the kernel refused the path, and that errno goes to
  // the caller without a second try by walk().
  if (std::optional<int> fd = openByKernel(dirFd, rel, flags)) return *fd;
  return walk(dirFd, rel, flags);
}

// A link counts as a leftover itself, whatever it points to. A folder does not, so create() leaves
// it alone and its O_EXCL open then fails.
bool isLeftover(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

int openFolder(int dirFd, const std::string& rel) {
  return open(dirFd, rel, O_RDONLY | O_DIRECTORY);
}

int openForReading(int dirFd, const std::string& rel) {
  // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer; readRegular
  // turns it away afterwards by its type.
  return open(dirFd, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a file";
  return "no plain file";
}

std::optional<std::string> readRegular(int fd, size_t maxBytes, bool prefixOnly, std::string* why) {
  auto fail = [&](const std::string& text) -> std::optional<std::string> {
    if (why) *why = text;
    return std::nullopt;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(kindOf(st.st_mode) + ", not a plain file");
  if (!prefixOnly && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return fail("larger than " + std::to_string(maxBytes) + " bytes");
  }
  std::string data;
  size_t limit = prefixOnly ? maxBytes : maxBytes + 1;  // one more tells a file that grew
  // Sized by the smaller of the two, so a generous `maxBytes` costs a small file nothing. The file
  // may still change, so the loop does not rely on st_size.
  data.reserve(std::min<uint64_t>(limit, static_cast<uint64_t>(st.st_size)));
  char buffer[65536];
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // End of file. One that shrank since fstat gives what is left, without an error.
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  // With `maxBytes` 10 the loop stops at 11 bytes, so a file of 8 bytes at fstat that has grown to
  // 20 is refused, not returned cut short.
  if (!prefixOnly && data.size() > maxBytes)
    return fail("larger than " + std::to_string(maxBytes) + " bytes");
  return data;
}

std::optional<std::string> readRegularFile(int dirFd, const std::string& rel, size_t maxBytes,
                                           std::string* why, bool prefixOnly) {
  ScopedFd fd(openForReading(dirFd, rel));
  if (!fd.valid()) {
    if (why) *why = errno == ELOOP ? "a link" : std::strerror(errno);
    return std::nullopt;
  }
  return readRegular(fd.get(), maxBytes, prefixOnly, why);
}

// `folder` must not point at `rel` itself, as it is written before the name is taken. "a/" gives
// "a" and an empty name.
void splitParent(const std::string& rel, std::string* folder, std::string* name) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = rel;
  } else {
    *folder = rel.substr(0, slash);
    *name = rel.substr(slash + 1);
  }
}

std::string fixedTemporaryName(const std::string& name) {
  // FNV-1a: short, fixed length whatever the name's, and the same every run.
  uint64_t hash = 1469598103934665603ull;
  // Unsigned, so bytes above 0x7f are not sign-extended into the hash.
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static const char digits[] = "0123456789abcdef";
  std::string text = ".cvn-part-";
  // Highest digit first, leading zeros kept: 10 + 16 = 26 bytes for any name.
  for (int shift = 60; shift >= 0; shift -= 4) text += digits[(hash >> shift) & 0xf];
  return text;
}

namespace {

const char kTemporaryLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTemporarySuffix = 6;

// What every random temporary of `name` begins with. A name that is nearly
// NAME_MAX long still leaves room for the suffix.
std::string temporaryStem(const std::string& name) {
  // At most 1 + 200 + 1 bytes, 208 with the suffix.
  return "." + name.substr(0, kMaxTemporaryStem) + ".";
}

}  // namespace

// Works from the end, since the target's name may hold dots: in ".a.txt.Ab3dE9" (13 bytes) `dot`
// is 6 and the result is "a.txt". A result of 200 bytes may be just the start of a longer name.
std::optional<std::string> temporaryTarget(const std::string& name) {
  // "." + at least one byte + "." + the suffix.
  if (name.size() < 3 + kTemporarySuffix || name.front() != '.') return std::nullopt;
  const size_t dot = name.size() - kTemporarySuffix - 1;
  if (name[dot] != '.' || dot - 1 > kMaxTemporaryStem) return std::nullopt;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    // strchr also finds the terminating zero, so a zero byte needs its own test.
    if (name[i] == '\0' || std::strchr(kTemporaryLetters, name[i]) == nullptr) return std::nullopt;
  }
  return name.substr(1, dot - 1);
}

AtomicFile::~AtomicFile() {
  if (!temporary_.empty()) {
    fd_.reset();
    ::unlinkat(dirFd_, temporary_.c_str(), 0);
  }
}

bool AtomicFile::fail(const char* step, int err) {
  step_ = step;
  error_ = err;
  return false;
}

bool AtomicFile::create(int dirFd, const std::string& name, mode_t mode, bool fixedTemporary) {
  dirFd_ = dirFd;
  name_ = name;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (fixedTemporary) {
    std::string temporary = fixedTemporaryName(name);
    if (isLeftover(dirFd, temporary) && ::unlinkat(dirFd, temporary.c_str(), 0) != 0) {
      return fail("remove an earlier temporary file", errno);
    }
    // 0600 keeps others out while the file is filled. The fchmod below sets the wanted mode, which
    // the umask could have cut here.
    int fd = ::openat(dirFd, temporary.c_str(), flags, 0600);
    if (fd < 0) return fail("create a temporary file", errno);
    fd_.reset(fd);
    // Set only once the open succeeded, so the destructor never removes a file this object did not
    // create.
    temporary_ = temporary;
  } else {
    thread_local std::mt19937 random{std::random_device{}()};
    const std::string stem = temporaryStem(name);
    for (int attempt = 0;; ++attempt) {
      std::string temporary = stem;
      for (size_t i = 0; i < kTemporarySuffix; ++i) {
        temporary += kTemporaryLetters[random() % (sizeof kTemporaryLetters - 1)];
      }
      int fd = ::openat(dirFd, temporary.c_str(), flags, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        temporary_ = temporary;
        break;
      }
      // Only a name already taken is worth another draw; attempts 0 to 100 make 101 names at most.
      if (errno != EEXIST || attempt == 100) return fail("create a temporary file", errno);
    }
  }
  // File systems without modes (FAT through FUSE answers ENOSYS, others
  // EOPNOTSUPP or EPERM, even for a file of our own) take the content all
  // the same; their mount decides the modes.
  if (::fchmod(fd_.get(), mode & 07777) != 0 && errno != ENOSYS && errno != EOPNOTSUPP &&
      errno != EPERM) {
    return fail("set the mode of", errno);
  }
  return true;
}

bool AtomicFile::write(const char* data, size_t size) {
  if (!fd_.valid()) return fail("write", EBADF);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    // A write may take fewer bytes than asked; the next round goes on from there.
    done += static_cast<size_t>(n);
  }
  return true;
}

// The flush comes before the rename, so the name does not point at content that is not yet on the
// disk. close is checked because some file systems report a failed write only then.
bool AtomicFile::commit(bool durable) {
  if (!fd_.valid()) return fail("write", EBADF);
  if (durable && ::fsync(fd_.get()) != 0) return fail("flush", errno);
  if (fd_.close() != 0) return fail("write", errno);
  if (::renameat(dirFd_, temporary_.c_str(), dirFd_, name_.c_str()) != 0) {
    return fail("rename into place", errno);
  }
  // Cleared only after the rename; on any earlier failure the destructor still removes the file.
  temporary_.clear();
  return true;
}

bool writeFile(int dirFd, const std::string& name, const std::string& bytes, mode_t mode,
               const std::string& shownAs, std::string* error, WriteOptions options) {
  AtomicFile file;
  if (file.create(dirFd, name, mode, options.fixedTemporary) &&
      file.write(bytes.data(), bytes.size()) && file.commit(options.durable)) {
    return true;
  }
  if (error) *error = "cannot write \"" + shownAs + "\": " + std::strerror(file.error());
  return false;
}

}  // namespace host::beneath
