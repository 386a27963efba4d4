// Drives on Linux: the disk behind a path and its description, read from
// <root>/proc/self/mountinfo and <root>/sys, where <root> is the sysRoot of
// the paths (empty: the real root), as util-linux `lsblk --sysroot` does.
//
//   mounted-from device   stat(path) -> st_dev major:minor, matched with the
//                         third field of mountinfo (the last matching line
//                         is the top mount); its source and mount point with
//                         \040-style escapes undone
//   disk object           only a block device (major != 0): tmpfs, overlay,
//                         btrfs subvolumes and network file systems have none
//   description           sys/dev/block/MAJ:MIN resolves to the device
//                         folder; its name is the BSD name, the mount point
//                         the volume path, the protocol comes from the
//                         device folders above it; a stacked device
//                         (dm-N, mdN) has the disks its slaves/ links lead
//                         to, followed down: USB when every one is on USB
//   registry entry        sys/class/block/<BSD name> exists
//   idVendor, idProduct   the nearest folder at or above the entry (for a
//                         stacked device: its first disk, in name order)
//                         that holds the file (four hex digits, a newline)
//
// Hand-written and small: each step reads one file or link below sysRoot,
// which tests point at a tree of their own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/disk_list.h"
#include "host/host.h"

namespace host {

// A device of a listed disk that may hold a file system: a partition, or the
// disk itself when it has none.
class LinuxDisks : public Disks {
 public:
  // Reads `paths.sysRoot` on every call, so it follows later changes.
  // `log`, when given, gets our own line for a stacked device whose USB
  // disks are different devices.
  explicit LinuxDisks(const Paths& paths, Log* log = nullptr);

  MountedFrom mountedFrom(const std::string& path) override;
  bool diskExists(const MountedFrom& device) override;
  std::optional<DiskDescription> copyDescription(const MountedFrom& device) override;
  bool bsdNameMatching(const std::string& bsdName) override;
  bool registryHasEntry(const std::string& bsdName) override;
  std::optional<int32_t> searchRegistryProperty(const std::string& bsdName,
                                                const std::string& key) override;

  // Every disk below <sysRoot>/sys/class/block, in name order, with its
  // volumes; a stacked device (dm-N, mdN) is no disk of its own but a
  // holder of the volumes it is made of.
  std::vector<DiskEntry> listDisks();

 private:
  std::optional<std::string> stackedProtocolOf(const std::filesystem::path& folder,
                                               const std::filesystem::path& sysDir);

  const Paths& paths_;
  Log* log_;
};

// One line of mountinfo, the fields the drive code needs.
struct MountInfoLine {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mountPoint;
  std::string source;
  std::string fsType;        // "ext4", "vfat", "fuseblk", "fuse.fusefat", ...
  std::string superOptions;  // the file system's own options ("rw,uid=1000,...")
};

// Parses one mountinfo line; nullopt when it is not one.
std::optional<MountInfoLine> parseMountInfoLine(const std::string& line);

// <sysRoot>/proc/self/mountinfo as files::readFile reads it, or as it was
// first read while a mounts::HeldMountTables lives on this thread.
std::optional<std::string> readMountTable(const std::string& sysRoot, size_t maxBytes = SIZE_MAX);

// The last line of a mountinfo text that is on the device major:minor (the
// mount on top), parsed; nullopt when none is. Lines on other devices are
// not parsed beyond their device numbers.
std::optional<MountInfoLine> topMountOn(std::string_view mountinfo, uint32_t major, uint32_t minor);

// Undoes the kernel's octal escapes ("\040" for a blank, "\134" for "\").
std::string unescapeMountField(std::string_view field);

// stat(2) of a path of any length: a path longer than the kernel takes in
// one call is followed one folder at a time. false when it cannot be done.
bool statAnyLength(const std::string& path, struct stat* info);

// The protocol name of the device at `deviceFolder`, found by walking up to
// (not including) `sysDir`: "USB" when any folder on the way is a USB
// device, else the nearest transport we name, else nullopt.
std::optional<std::string> deviceProtocolOf(const std::string& deviceFolder,
                                            const std::string& sysDir);

}  // namespace host
