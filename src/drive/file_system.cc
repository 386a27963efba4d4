/*
 * Tells what file system holds a path, whether its mount still answers, and whether a user's mode
 * bits allow an access. The format is taken from the mount type or FUSE subtype where that is
 * enough; otherwise udev, libblkid and the FUSE driver are asked in that order, and the first to
 * answer is used. The resulting format name then decides the kind, the display name and whether
 * showexec matters.
 */
#include "drive/file_system.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "host/mounts.h"

namespace cvn::drive {

std::string bootSectorFormat(const std::string& sector) {
  // The furthest field read is 8 bytes at offset 82, which ends at 90. Shorter input is not
  // examined at all.
  if (sector.size() < 90) return {};
  if (sector.compare(3, 8, "EXFAT   ") == 0) return "exFAT";
  if (sector.compare(3, 8, "NTFS    ") == 0) return "NTFS";
  // FAT32 keeps its type label at offset 82, FAT16 and FAT12 at 54. The labels are padded with
  // blanks to 8 bytes, and the blanks are part of the comparison.
  if (sector.compare(82, 8, "FAT32   ") == 0) return "FAT32";
  if (sector.compare(54, 8, "FAT16   ") == 0) return "FAT16";
  if (sector.compare(54, 8, "FAT12   ") == 0) return "FAT12";
  return {};
}

namespace {

// A format name, as the mount type, udev, libblkid or a FUSE driver's
// program name gives it, as one of ours.
FsKind kindOfFormat(const std::string& format) {
  if (format == "vfat" || format == "msdos" || format == "fat" || format == "fusefat") {
    return FsKind::kFat;
  }
  if (format == "exfat" || format == "exfat-fuse") return FsKind::kExFat;
  // These names say only that FUSE serves the mount, not what is on the device; kUnknown is what
  // makes classify ask further.
  if (format.empty() || format == "fuseblk" || format == "fuse") return FsKind::kUnknown;
  // ext4, btrfs, tmpfs, ...; NTFS (ntfs3, ntfs-3g) runs files and keeps
  // modes as the mount gives them.
  return FsKind::kPosix;
}

std::string nameOf(FsKind kind, const std::string& format, const std::string& version) {
  switch (kind) {
    case FsKind::kFat:
      // The version is used only when it names a FAT, such as "FAT16"; an empty one gives plain
      // "FAT".
      return version.rfind("FAT", 0) == 0 ? version : "FAT";
    case FsKind::kExFat:
      return "exFAT";
    default:
      if (format == "ntfs" || format == "ntfs3" || format == "ntfs-3g") return "NTFS";
      return format;
  }
}

void classify(FileSystem& fs, const host::mounts::Mount& mount, const std::string& sysRoot) {
  std::string format = mount.fsType, version;
  fs.toldBy = "mount type";
  for (const char* prefix : {"fuseblk.", "fuse."}) {
    std::string p = prefix;
    // "fuse.exfat" becomes "exfat". Plain "fuseblk" has no dot, matches neither prefix and goes on
    // to the lookups below.
    if (format.rfind(p, 0) == 0 && format.size() > p.size()) {
      format = format.substr(p.size());
      fs.toldBy = "FUSE subtype";
      break;
    }
  }
  if (kindOfFormat(format) == FsKind::kUnknown) {
    if (auto told = host::mounts::udevFormat(mount.major, mount.minor, sysRoot)) {
      format = told->type;
      version = told->version;
      fs.toldBy = "udev";
    } else if (auto probed = host::mounts::probeFormat(mount.source)) {
      format = probed->type;
      version = probed->version;
      fs.toldBy = "libblkid";
    } else if (auto driver = host::mounts::fuseDriverOf(
                   mount.source, sysRoot.empty() ? "/proc" : sysRoot + "/proc")) {
      // A driver name with none of these words leaves the format as it was, so the kind stays
      // kUnknown although toldBy names the driver.
      if (driver->find("exfat") != std::string::npos) format = "exfat";
      if (driver->find("ntfs") != std::string::npos) format = "ntfs-3g";
      if (driver->find("fusefat") != std::string::npos) format = "vfat";
      fs.toldBy = "FUSE driver " + *driver;
    }
  } else if (kindOfFormat(format) == FsKind::kFat && mount.major != 0) {
    // Which FAT: from udev or the device when they tell.
    if (auto told = host::mounts::udevFormat(mount.major, mount.minor, sysRoot)) {
      version = told->version;
    } else if (auto probed = host::mounts::probeFormat(mount.source)) {
      version = probed->version;
    }
  }
  fs.kind = kindOfFormat(format);
  fs.name = fs.kind == FsKind::kUnknown ? mount.fsType : nameOf(fs.kind, format, version);
  fs.showexec = fs.kind == FsKind::kFat && host::mounts::option(mount.superOptions, "showexec");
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
  classify(found, *mount, sysRoot);
  return found;
}

bool isDeadMount(int err) {
  return err == ENOTCONN || err == ENODEV || err == ENXIO || err == ESHUTDOWN;
}

int deadMountError(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Other errors, such as a missing folder or denied access, give 0: they do not say that the
  // mount is gone.
  if (fd < 0) return isDeadMount(errno) ? errno : 0;
  ::close(fd);
  return 0;
}

std::string deadMountLine(const std::string& path, int err) {
  return path + ": the drive's mount is dead (" + std::strerror(err) +
         "): its driver ended or the drive was pulled; unmount it (umount " + path +
         ") and plug the drive in again";
}

bool permits(const Runner& runner, uid_t owner, gid_t group, mode_t mode, int what) {
  mode_t bits = mode & 07;  // others
  if (runner.uid) {
    // Only one class of bits counts, as in the kernel: with mode 0077 the owner gets nothing,
    // though everyone else gets full access.
    if (*runner.uid == owner) {
      bits = (mode >> 6) & 07;
    } else {
      bool inGroup = runner.gid == group;
      if (!inGroup && !runner.name.empty()) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // `count` goes in as the room in the list and comes back as the number of groups found,
        // which bounds the loop.
        if (getgrouplist(runner.name.c_str(), runner.gid, groups.data(), &count) >= 0) {
          for (int i = 0; i < count; ++i)
            inGroup = inGroup || groups[static_cast<size_t>(i)] == group;
        }
      }
      if (inGroup) bits = (mode >> 3) & 07;
    }
  }
  auto wanted = static_cast<mode_t>(what);
  // All wanted bits must be there: asking for 6 (read and write) where the bits are 4 fails.
  return (bits & wanted) == wanted;
}

}  // namespace cvn::drive
