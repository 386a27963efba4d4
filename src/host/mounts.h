// The mount that holds a path, as the maker's tool needs it: the file
// system's type and options from <sysRoot>/proc/self/mountinfo, and the
// format on the device where the mount's type does not tell it (a FUSE
// block mount started without a subtype).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host::mounts {

struct Mount {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mountPoint;
  std::string source;        // "/dev/sdb1"
  std::string fsType;        // "ext4", "vfat", "exfat", "fuseblk", "fuse.exfat", ...
  std::string superOptions;  // the file system's own options ("rw,uid=1000,fmask=0022")
};

// While one lives, the thread that made it reads each mount table once: every
// later look at <sysRoot>/proc/self/mountinfo (mountOf, allMounts, the
// launcher's drive walk) gets what the first read got. For a look that asks
// several times where things are mounted, as cvn-drive check does: its
// answers describe one moment, and the kernel writes the table once. Nothing
// that waits or changes mounts holds one.
class HeldMountTables {
 public:
  HeldMountTables();
  ~HeldMountTables();
  HeldMountTables(const HeldMountTables&) = delete;
  HeldMountTables& operator=(const HeldMountTables&) = delete;

  // The innermost one alive on this thread; nullptr when none is.
  static HeldMountTables* current();
  // The table below `sysRoot` as first read while this one lives; nullopt
  // when it could not be read.
  const std::optional<std::string>& table(const std::string& sysRoot);

 private:
  HeldMountTables* outer_;
  std::map<std::string, std::optional<std::string>> tables_;
};

// The top mount that holds `path`; nullopt when the path cannot be examined
// or no line of mountinfo matches it.
std::optional<Mount> mountOf(const std::string& path, const std::string& sysRoot = "");

// Every line of <sysRoot>/proc/self/mountinfo, in its order (a later mount
// of the same place is on top); empty when it cannot be read.
std::vector<Mount> allMounts(const std::string& sysRoot = "");

// The value of `name` in a comma-separated option list ("1000" for "uid" in
// "rw,uid=1000"); "" for an option without a value; nullopt when absent.
std::optional<std::string> option(const std::string& options, const std::string& name);

// The file-system format on a block device as libblkid finds it ("exfat",
// "vfat", "ext4", "ntfs", ...), with its version for FAT ("FAT32"); empty
// when the device cannot be read (an ordinary user cannot open /dev/sdb1)
// or holds no format libblkid knows.
struct Format {
  std::string type;     // libblkid's TYPE
  std::string version;  // libblkid's VERSION ("FAT32", "FAT16", ...), may be empty
  std::string label;    // the volume's label, may be empty
};
std::optional<Format> probeFormat(const std::string& device);

// What udev recorded for the device when it was plugged in
// (<sysRoot>/run/udev/data/b<major>:<minor>, ID_FS_TYPE, ID_FS_VERSION and
// the label, ID_FS_LABEL_ENC with its \x20 escapes undone, else ID_FS_LABEL):
// readable by every user where udev runs; nullopt where it does not.
std::optional<Format> udevFormat(uint32_t major, uint32_t minor, const std::string& sysRoot = "");

// The program serving a FUSE mount of `source` (a device path): the name of
// the first program in <procRoot> whose arguments name `source` and whose
// own name is a FUSE file-system driver's ("mount.exfat-fuse", "ntfs-3g",
// "fusefat"); nullopt when none is found. Every user can read the arguments
// of every process, so this tells an exFAT stick from an NTFS one without
// reading the device.
std::optional<std::string> fuseDriverOf(const std::string& source,
                                        const std::string& procRoot = "/proc");

}  // namespace host::mounts
