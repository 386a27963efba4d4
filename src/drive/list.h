// `cvn-drive list`: the USB disks of this machine and the volumes on them,
// told from the same sysfs, mountinfo and udev facts the launcher classifies
// its drive with (host::makeDisks, host::listDisks), and for each mounted volume whether it
// holds a layout of ours and whether `check` would pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvn::drive {

struct ListedVolume {
  std::string device;  // "/dev/sdb1"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t sizeBytes = 0;
  std::string fileSystem;  // "exfat", "vfat FAT32", "ext4"; empty: unknown
  std::string label;
  std::vector<std::string> mountPoints;  // its own, then those of devices on it
  // A manifest at a mount point: "complete", "unfinished" or "unreadable";
  // empty when there is none.
  std::string layout;
  // Why a manifest found there is not believed (someone but the maker could
  // have written it); `layout` is then empty: nothing there is taken for ours.
  std::string manifestDistrust;
  std::string launcherVersion;   // the laid-out Start.app's, when there is one
  std::optional<bool> checkFit;  // nullopt: nothing of ours to check
};

struct ListedDisk {
  std::string device;    // "/dev/sdb"
  std::string protocol;  // "USB", "SATA", ...; empty when not known
  bool usb = false;
  std::optional<int32_t> vendorId;
  std::optional<int32_t> productId;
  bool makersVendor = false;  // the vendor is the maker's own (kDriveVendorId)
  std::string manufacturer, product, serial;
  uint64_t sizeBytes = 0;
  std::vector<ListedVolume> volumes;
};

struct ListOptions {
  bool all = false;     // also disks that are not on USB
  std::string sysRoot;  // where /proc, /sys and /run are found; empty: "/"
};

std::vector<ListedDisk> listDrives(const ListOptions& options);

// One line a disk, one a volume below it; an unmounted volume says how to
// mount it.
std::string listText(const std::vector<ListedDisk>& disks, bool all);
// {"disks": [{"device": ..., "volumes": [...]}, ...]}
std::string listJson(const std::vector<ListedDisk>& disks);

// "udisksctl mount -b /dev/sdb1": how a maker mounts a volume as the desktop
// would, for the user.
std::string mountHint(const std::string& device);

}  // namespace cvn::drive
