#include "drive/file_system.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "host/mounts.h"

namespace cvn::drive {

std::string bootSectorFormat(const std::string& sector) {
  if (sector.size() < 90) return {};
  if (sector.compare(3, 8, "EXFAT   ") == 0) return "exFAT";
  if (sector.compare(3, 8, "NTFS    ") == 0) return "NTFS";
  if (sector.compare(82, 8, "FAT32   ") == 0) return "FAT32";
  if (sector.compare(54, 8, "FAT16   ") == 0) return "FAT16";
  if (sector.compare(54, 8, "FAT12   ") == 0) return "FAT12";
  return {};
}

namespace {

std::string readFirstSector(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string sector(512, '\0');
  ssize_t n = ::pread(fd, sector.data(), sector.size(), 0);
  ::close(fd);
  if (n != 512) return {};
  return sector;
}

void classify(FileSystem& fs) {
  const std::string& t = fs.type;
  if (t == "vfat" || t == "msdos" || t == "fuse.fusefat" || t == "fusefat") {
    fs.kind = FsKind::kFat;
    fs.name = "FAT";
    std::string format = bootSectorFormat(readFirstSector(fs.source));
    if (!format.empty()) fs.name = format;
  } else if (t == "exfat" || t == "fuse.exfat" || t == "fuse.exfat-fuse") {
    fs.kind = FsKind::kExFat;
    fs.name = "exFAT";
  } else if (t == "fuseblk") {
    std::string format = bootSectorFormat(readFirstSector(fs.source));
    if (format == "exFAT") {
      fs.kind = FsKind::kExFat;
    } else if (format.rfind("FAT", 0) == 0) {
      fs.kind = FsKind::kFat;
    } else if (format == "NTFS") {
      fs.kind = FsKind::kPosix;  // ntfs-3g keeps no POSIX owners either, but runs files
    }
    fs.name = format.empty() ? "fuseblk" : format;
  } else if (t == "ntfs" || t == "ntfs3") {
    fs.kind = FsKind::kPosix;
    fs.name = "NTFS";
  } else if (!t.empty()) {
    fs.kind = FsKind::kPosix;
    fs.name = t;
  }
}

}  // namespace

std::optional<FileSystem> fileSystemOf(const std::string& path, const std::string& sysRoot) {
  std::optional<host::mounts::Mount> mount = host::mounts::mountOf(path, sysRoot);
  if (!mount) return std::nullopt;
  FileSystem found;
  found.type = mount->fsType;
  found.source = mount->source;
  found.mountPoint = mount->mountPoint;
  found.options = mount->superOptions;
  classify(found);
  return found;
}

bool permits(const Runner& runner, uid_t owner, gid_t group, mode_t mode, int what) {
  int bits = mode & 07;  // others
  if (runner.uid) {
    if (*runner.uid == owner) {
      bits = (mode >> 6) & 07;
    } else {
      bool inGroup = runner.gid == group;
      if (!inGroup && !runner.name.empty()) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        if (getgrouplist(runner.name.c_str(), runner.gid, groups.data(), &count) >= 0) {
          for (int i = 0; i < count; ++i)
            inGroup = inGroup || groups[static_cast<size_t>(i)] == group;
        }
      }
      if (inGroup) bits = (mode >> 3) & 07;
    }
  }
  return (bits & what) == what;
}

}  // namespace cvn::drive
