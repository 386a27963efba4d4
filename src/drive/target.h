// Where a layout goes: the root of a mounted file system on a USB disk, found
// from the same facts the launcher classifies its drive with
// (host::makeDisks, host::listDisks). A folder that only looks like a stick's mount point (a
// stick that did not mount leaves /media/$USER/LABEL an empty folder on the
// maker's own disk), a folder inside a stick, or the system disk is not one.
#pragma once

#include <optional>
#include <string>

namespace cvn::drive {

struct Target {
  std::string root;    // the folder to lay out or check
  std::string device;  // the block device it is mounted from ("/dev/sdb1"); may be empty
  // Why it is no USB drive's root, naming the real place; empty: it is one.
  std::string notADrive;
};

// `given` as the maker wrote it: a folder, or a block device (/dev/sdb1),
// which stands for the place it is mounted. nullopt, with `why`, for a
// device that is not mounted (and how to mount it) or a path that is neither.
// `sysRoot` prefixes /proc and /sys (tests); empty: the real ones.
std::optional<Target> findTarget(const std::string& given, const std::string& sysRoot,
                                 std::string* why);

}  // namespace cvn::drive
