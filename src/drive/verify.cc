#include "drive/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "drive/check.h"
#include "drive/digest.h"
#include "host/beneath.h"
#include "host/files.h"
#include "host/scoped_fd.h"

namespace cvn::drive {
namespace {

constexpr size_t kChunk = 1 << 20;

// What differs between the file open at `fd` and `entry`; empty when nothing.
std::string compare(int fd, const ManifestEntry& entry, Progress* progress, uint64_t* read) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return host::beneath::kindOf(st.st_mode) + ", not a plain file";
  // Whatever is still in memory goes to the drive, then out of the cache, so
  // the read below comes from the drive.
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  Sha256 hash;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot be read back: ") + std::strerror(errno);
    if (n == 0) break;
    hash.update(buffer.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    if (progress) progress->add(static_cast<uint64_t>(n));
  }
  *read += total;
  if (total != *entry.size) {
    return std::to_string(total) + " bytes read back, " + std::to_string(*entry.size) + " written";
  }
  if (hash.hexDigest() != entry.sha256) return "its content differs from what was written";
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
    if (!fd.valid()) {
      problem = errno == ENOENT  ? std::string("missing")
                : errno == ELOOP ? std::string("a link (or a link on the way)")
                                 : std::string(std::strerror(errno));
    } else {
      problem = compare(fd.get(), entry, progress, &result.bytes);
    }
    if (!problem.empty()) result.mismatches.emplace_back(name, problem);
  }
  if (progress) progress->finish();
  return result;
}

void verifyDrive(const std::string& path, Report& report) {
  const std::string section = "verify";
  std::string driveRoot = path;
  std::string why;
  if (!host::files::exists(path + "/" + kManifestName)) {
    if (auto bundle = findLauncherBundle(path, &why)) {
      driveRoot = std::filesystem::path(*bundle).parent_path().string();
    }
  }
  host::ScopedFd root(::open(driveRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<Manifest> manifest;
  if (root.valid()) manifest = readManifestAt(driveRoot);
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
  ReadBack result = readBack(root.get(), *manifest);
  for (const auto& [name, why] : result.mismatches) {
    report.add(section, name, Level::kUnfit, why);
  }
  if (result.mismatches.empty() && manifest->complete) {
    report.add(section, "files", Level::kOk,
               std::to_string(result.files) + " files (" + Progress::size(result.bytes) +
                   ") read back from the drive as they were laid out");
  }
}

}  // namespace cvn::drive
