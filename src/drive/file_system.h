// The file system that holds a path and what it means for a launcher drive,
// and whether a user can create and replace the launch-path record on it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace cvn::drive {

enum class FsKind {
  kFat,    // FAT12/16/32: as desktops mount it (showexec) no file has an execute bit
  kExFat,  // every file runnable; owner and modes come from the mount options
  kPosix,  // ext4 and the like: real owners and modes on the drive
  kUnknown,
};

struct FileSystem {
  FsKind kind = FsKind::kUnknown;
  std::string name;    // what to call it: "FAT32", "exFAT", "ext4", ...
  std::string type;    // the mount's type: "vfat", "fuseblk", "fuse.fusefat", "ext4"
  std::string source;  // "/dev/sdb1"
  std::string mountPoint;
  std::string options;  // the file system's own mount options
  // How the format was told: "mount type", "FUSE subtype", "udev", "libblkid",
  // "FUSE driver" (the program serving the mount).
  std::string toldBy;
  // FAT only: mounted with "showexec", which leaves every file but .exe,
  // .com and .bat without an execute bit: programs start through their
  // interpreter (the system's loader).
  bool showexec = false;
};

// The mount that holds `path`, read from <sysRoot>/proc/self/mountinfo;
// nullopt when the path cannot be examined. The format comes from the
// mount's type (the kernel's "exfat", "vfat", ...) or a FUSE mount's subtype
// ("fuse.exfat"); a FUSE block mount without one ("fuseblk") is told by what
// udev recorded, by libblkid when the device can be read, else by the FUSE
// driver serving it (mount.exfat-fuse, ntfs-3g), else it stays kUnknown.
std::optional<FileSystem> fileSystemOf(const std::string& path, const std::string& sysRoot = "");

// The format a boot sector shows: "exFAT", "FAT32", "FAT16", "FAT12", "NTFS"
// or empty.
std::string bootSectorFormat(const std::string& sector);

// Whether errno `err`, met on a drive, says the drive itself is gone: its
// FUSE driver ended (ENOTCONN) or its device was removed (ENODEV, ENXIO,
// ESHUTDOWN).
bool isDeadMount(int err);

// The errno that says the mount holding the folder `path` is gone, asked
// of the drive itself (its cached attributes may still answer a stat); 0
// when it answers.
int deadMountError(const std::string& path);

// One line for a drive at `path` whose mount is gone, with the way out.
std::string deadMountLine(const std::string& path, int err);

// Who will run the launcher: a given user, or (unknown) any ordinary user.
struct Runner {
  std::optional<uid_t> uid;  // nullopt: any ordinary user
  gid_t gid = 0;
  std::string name;  // for messages
};

// Whether `runner` may do `what` (a mix of 4 read, 2 write, 1 run/search) on
// an item with this owner and mode, by its mode bits (a desktop user is
// never root). For any ordinary user the "others" bits decide.
bool permits(const Runner& runner, uid_t owner, gid_t group, mode_t mode, int what);

}  // namespace cvn::drive
