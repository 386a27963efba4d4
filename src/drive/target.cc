/*
 * Resolves what the maker named, a folder or a block device, to the drive root to work on.
 * findTarget turns a device into its first mount point, then whyNotADrive looks up the mount and
 * its disk. Failure has two forms: nullopt with `*why` when nothing can be resolved, and a Target
 * with notADrive filled when the folder exists but is no USB drive's root. Callers must look at
 * both.
 */
#include "drive/target.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "drive/list.h"
#include "host/disk_list.h"
#include "host/mounts.h"

namespace fs = std::filesystem;

namespace cvn::drive {
namespace {

std::string numbers(uint32_t major, uint32_t minor) {
  return std::to_string(major) + ":" + std::to_string(minor);
}

// Why the folder `root` is not the root of a mounted file system on a USB
// disk; empty when it is.
std::string whyNotADrive(const std::string& root, const std::string& sysRoot, std::string* device) {
  std::optional<host::mounts::Mount> mount = host::mounts::mountOf(root, sysRoot);
  if (!mount) return root + " lies in no mounted file system this tool can find";
  *device = mount->source;
  std::error_code ec;
  // Resolves links and dots, since the comparison with the mount point is by path.
  fs::path real = fs::canonical(root, ec);
  if (ec) real = root;
  if (real != fs::path(mount->mountPoint)) {
    return root + " is not the root of a mounted file system: it is a folder in the one " +
           "mounted at " + mount->mountPoint + " (" + mount->source +
           "); lay out a drive's root (cvn-drive list shows where the sticks are mounted)";
  }
  host::Paths paths;
  paths.sysRoot = sysRoot;
  std::unique_ptr<host::Disks> disks = host::makeDisks(paths);
  host::MountedFrom from{mount->source, mount->major, mount->minor, mount->mountPoint};
  // A FUSE mount (exfat-fuse, ntfs-3g) has an anonymous device of its own:
  // the disk is the block device it was mounted from.
  struct stat st;
  if (from.major == 0 && mount->source.rfind("/dev/", 0) == 0 &&
      ::stat(mount->source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    from.major = ::major(st.st_rdev);
    from.minor = ::minor(st.st_rdev);
  }
  std::optional<host::DiskDescription> description = disks->copyDescription(from);
  if (!description) {
    return root + " is the root of " + mount->source + " (" + mount->fsType +
           "), which is on no disk: not a USB drive";
  }
  // A protocol that is not set also differs from "USB", so an unknown kind of disk is turned down.
  if (description->deviceProtocol != "USB") {
    return root + " is the root of " + mount->source + ", which is not on a USB disk (" +
           description->deviceProtocol.value_or("unknown kind") + ", " +
           description->mediaBSDName.value_or("?") + ")";
  }
  return {};
}

}  // namespace

std::optional<Target> findTarget(const std::string& given, const std::string& sysRoot,
                                 std::string* why) {
  Target target;
  target.root = given;
  struct stat st;
  if (::stat(given.c_str(), &st) != 0) {
    *why = given + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISBLK(st.st_mode)) {
    // The device stands for where it is mounted (the first mount of it).
    for (const host::mounts::Mount& mount : host::mounts::allMounts(sysRoot)) {
      // Compared by device number, not by name: stat follows links, so any link to the device
      // finds the same mount.
      if (mount.major == ::major(st.st_rdev) && mount.minor == ::minor(st.st_rdev)) {
        target.root = mount.mountPoint;
        break;
      }
    }
    // Still unchanged means that no mount matched.
    if (target.root == given) {
      *why = given + " (" + numbers(::major(st.st_rdev), ::minor(st.st_rdev)) +
             ") is not mounted: mount it with " + mountHint(given) + ", or open it in the desktop";
      return std::nullopt;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    *why = given + " is not a folder (nor a block device)";
    return std::nullopt;
  }
  target.notADrive = whyNotADrive(target.root, sysRoot, &target.device);
  // `st` still describes what was given, not the mount point, so the device keeps the name the
  // maker typed.
  if (S_ISBLK(st.st_mode)) target.device = given;
  return target;
}

}  // namespace cvn::drive
