#include "drive/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>

#include "drive/check.h"
#include "drive/digest.h"
#include "drive/file_system.h"
#include "host/beneath.h"
#include "host/files.h"
#include "host/scoped_fd.h"

namespace cvn::drive {
namespace {

// What differs between the file open at `fd` and `entry`; empty when
// nothing. `*err` gets the errno of a failed call.
std::string compare(int fd, const ManifestEntry& entry, Progress* progress, uint64_t* read,
                    int* err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    return std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return host::beneath::kindOf(st.st_mode) + ", not a plain file";
  // A size that differs says enough: the file is not read (it may have
  // grown to anything).
  if (static_cast<uint64_t>(st.st_size) != *entry.size) {
    return std::to_string(st.st_size) + " bytes on the drive, " + std::to_string(*entry.size) +
           " written";
  }
  // Whatever is still in memory goes to the drive, then out of the cache, so
  // the read below comes from the drive.
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::optional<FileDigest> digest = digestOf(fd, err, [&](uint64_t n) {
    *read += n;
    if (progress) progress->add(n);
  });
  if (!digest) return std::string("cannot be read back: ") + std::strerror(*err);
  if (digest->size != *entry.size) {
    return std::to_string(digest->size) + " bytes read back, " + std::to_string(*entry.size) +
           " written";
  }
  if (digest->sha256 != entry.sha256) return "its content differs from what was written";
  return {};
}

// Whether the drive below `rootFd` still answers, after a call on it failed
// with `err`: a dead FUSE mount or a removed device says so at once; an I/O
// error may be one bad file, so the root itself is asked. Empty when it
// answers; else what the system said.
std::string goneBecause(int rootFd, int err) {
  if (isDeadMount(err)) return std::strerror(err);
  if (err != EIO) return {};
  struct statvfs vfs;
  if (::fstatvfs(rootFd, &vfs) != 0) return std::strerror(errno);
  host::ScopedFd again(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again.valid()) return std::strerror(errno);
  char entries[4096];
  if (::syscall(SYS_getdents64, again.get(), entries, sizeof entries) < 0) {
    return std::strerror(errno);
  }
  return {};
}

}  // namespace

ReadBack readBack(int rootFd, const Manifest& manifest, Progress* progress) {
  ReadBack result;
  for (const auto& [name, entry] : manifest.entries) {
    if (entry.folder || !entry.size || entry.sha256.empty()) continue;
    ++result.files;
    host::ScopedFd fd(host::beneath::openForReading(rootFd, name));
    std::string problem;
    int err = 0;
    if (!fd.valid()) {
      err = errno;
      problem = err == ENOENT  ? std::string("missing")
                : err == ELOOP ? std::string("a link (or a link on the way)")
                               : std::string(std::strerror(err));
    } else {
      problem = compare(fd.get(), entry, progress, &result.bytes, &err);
    }
    if (err != 0) {
      if (std::string gone = goneBecause(rootFd, err); !gone.empty()) {
        result.gone = gone;
        break;
      }
    }
    if (!problem.empty()) result.mismatches.emplace_back(name, problem);
  }
  if (progress) progress->finish();
  return result;
}

void verifyDrive(const std::string& path, Report& report, std::ostream* terminal,
                 std::optional<uid_t> driveUser) {
  const std::string section = "verify";
  std::string driveRoot = path;
  std::string why;
  if (!host::files::exists(path + "/" + kManifestName)) {
    if (auto bundle = findLauncherBundle(path, &why)) {
      driveRoot = std::filesystem::path(*bundle).parent_path().string();
    }
  }
  host::ScopedFd root(::open(driveRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DriveManifest found;
  if (root.valid()) found = readDriveManifest(driveRoot, driveUser);
  std::optional<Manifest>& manifest = found.manifest;
  if (manifest && !found.distrust.empty()) {
    report.add(section, kManifestName, Level::kUnfit,
               "not believed (" + found.distrust + "): nothing to read the drive back against");
    return;
  }
  if (!manifest) {
    report.add(section, kManifestName, Level::kUnfit,
               "no manifest at " + driveRoot +
                   ": nothing to read the drive back against (lay it out with cvn-drive "
                   "assemble)");
    return;
  }
  if (!manifest->complete) {
    report.add(section, kManifestName, Level::kUnfit,
               "the last cvn-drive assemble on this drive did not finish: run it again");
  }
  if (manifest->version < kManifestVersion) {
    report.add(section, kManifestName, Level::kUnfit,
               "written by an older cvn-drive, without sizes and hashes: run assemble again "
               "to verify");
    return;
  }
  uint64_t total = 0;
  for (const auto& [name, entry] : manifest->entries) total += entry.size.value_or(0);
  Progress progress(terminal, "reading back", total);
  ReadBack result = readBack(root.get(), *manifest, &progress);
  for (const auto& [name, why] : result.mismatches) {
    report.add(section, name, Level::kUnfit, why);
  }
  if (!result.gone.empty()) {
    report.add(section, driveRoot, Level::kUnfit, "the drive went away: " + result.gone);
    return;
  }
  if (result.mismatches.empty() && manifest->complete) {
    report.add(section, "files", Level::kOk,
               std::to_string(result.files) + " files (" + Progress::size(result.bytes) +
                   ") read back from the drive as they were laid out");
  }
}

}  // namespace cvn::drive
