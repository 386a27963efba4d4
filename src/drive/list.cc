/*
 * Joins the host's disk list with its mount table, adds to each volume its format, its mount
 * points and what layout lies there, and renders the result as text or JSON. listDrives does all
 * the gathering; the two renderers read only the structures it returns. The order within a volume
 * matters: the device path is set before the format is looked up, and the mount points are
 * collected before the layout, which is read at the first of them.
 */
#include "drive/list.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "drive/check.h"
#include "drive/manifest.h"
#include "drive/report.h"
#include "host/bundle_layout.h"
#include "host/disk_list.h"
#include "host/mounts.h"
#include "host/plist.h"
#include "launcher/app_delegate.h"

namespace cvn::drive {
namespace {

// The mask keeps the low 16 bits, so a negative value still gives four digits: -1 becomes "ffff",
// 0x81 becomes "0081".
std::string hex4(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value) & 0xffffu);
  return text;
}

// Sizes as sticks are sold: decimal gigabytes.
std::string sizeText(uint64_t bytes) {
  if (bytes == 0) return "no medium";
  char text[32];
  // 8000000000 bytes give "8.0 GB", 500000000 give "500.0 MB".
  if (bytes >= 1000000000ull) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

// The format on a volume: what udev recorded when it was plugged in, else
// what the mount says, else (on this machine, with the right to read the
// device) what libblkid finds.
void formatOf(const host::DiskPartition& volume, const std::vector<host::mounts::Mount>& mounts,
              const ListOptions& options, ListedVolume* listed) {
  std::optional<host::mounts::Format> format =
      host::mounts::udevFormat(volume.major, volume.minor, options.sysRoot);
  // Under another sysRoot the volume is described by that tree, while listed->device would still
  // open a device of this machine, so no probing then. The caller must have set listed->device.
  if (!format && options.sysRoot.empty()) format = host::mounts::probeFormat(listed->device);
  if (format) {
    listed->fileSystem = format->type;
    // Only vfat shows its version, since it tells FAT16 from FAT32; for other types the name
    // stands alone.
    if (!format->version.empty() && format->type == "vfat") {
      listed->fileSystem += " " + format->version;
    }
    listed->label = format->label;
    return;
  }
  // Gives the type but no label. Only the volume's own device number counts: a file system on a
  // device held on top of it is not the volume's format. Without a match fileSystem stays empty.
  for (const host::mounts::Mount& mount : mounts) {
    if (mount.major == volume.major && mount.minor == volume.minor) {
      listed->fileSystem = mount.fsType;
      return;
    }
  }
}

// What of ours the volume holds at its first mount point.
void layoutOf(const ListOptions& options, ListedVolume* listed) {
  // An unmounted volume keeps its layout fields empty and checkFit without a value.
  if (listed->mountPoints.empty()) return;
  const std::string& root = listed->mountPoints.front();
  struct stat st;
  // lstat does not follow links, so even a dangling link of that name counts as a manifest and
  // goes to the reader.
  bool manifest = ::lstat((root + "/" + kManifestName).c_str(), &st) == 0;
  if (manifest) {
    DriveManifest read = readDriveManifest(root, std::nullopt, /*withEntries=*/false);
    // Distrust leaves layout empty, but `manifest` stays true, so the volume is still checked
    // below.
    if (!read.distrust.empty()) {
      listed->manifestDistrust = read.distrust;
    } else {
      listed->layout = !read.manifest            ? "unreadable"
                       : read.manifest->complete ? "complete"
                                                 : "unfinished";
    }
  }
  std::string why;
  std::optional<std::string> bundle = findLauncherBundle(root, &why);
  if (bundle) {
    if (auto info = host::plist::Document::readFile(host::bundle_layout::infoPlistPath(*bundle))) {
      // A bundle whose version cannot be read leaves launcherVersion empty and is still checked.
      listed->launcherVersion = info->stringValue("CFBundleShortVersionString").value_or("");
    }
  }
  // Without this return an ordinary stick would get a verdict on a layout it never had.
  if (!manifest && !bundle) return;
  CheckOptions check;
  check.sysRoot = options.sysRoot;
  Report report;
  checkDrive(root, check, report);
  // Only the verdict is kept; the rows of this local report are dropped.
  listed->checkFit = report.fit();
}

}  // namespace

std::string mountHint(const std::string& device) { return "udisksctl mount -b " + device; }

std::vector<ListedDisk> listDrives(const ListOptions& options) {
  host::Paths paths;
  paths.sysRoot = options.sysRoot;
  // Read once, so all volumes are matched against the same state of the mounts.
  std::vector<host::mounts::Mount> mounts = host::mounts::allMounts(options.sysRoot);
  std::vector<ListedDisk> listed;
  for (const host::DiskEntry& disk : host::listDisks(paths)) {
    ListedDisk entry;
    entry.device = "/dev/" + disk.name;
    entry.protocol = disk.protocol.value_or("");
    // A USB disk passes the test below whatever its size, so a card reader without a medium is
    // listed, with size 0.
    entry.usb = entry.protocol == "USB";
    // Loop devices without a file, empty card readers of other kinds: no disk.
    if (!entry.usb && (!options.all || disk.sizeBytes == 0)) continue;
    entry.vendorId = disk.vendorId;
    entry.productId = disk.productId;
    // An unknown vendor id has no value and compares unequal, which gives false.
    entry.makersVendor = disk.vendorId == kDriveVendorId;
    entry.manufacturer = disk.manufacturer;
    entry.product = disk.product;
    entry.serial = disk.serial;
    entry.sizeBytes = disk.sizeBytes;
    for (const host::DiskPartition& volume : disk.volumes) {
      ListedVolume item;
      item.device = "/dev/" + volume.name;
      item.major = volume.major;
      item.minor = volume.minor;
      item.sizeBytes = volume.sizeBytes;
      formatOf(volume, mounts, options, &item);
      // Matches by device number, which does not depend on the path the device was mounted by.
      auto addMounts = [&](uint32_t major, uint32_t minor) {
        for (const host::mounts::Mount& mount : mounts) {
          if (mount.major == major && mount.minor == minor) {
            item.mountPoints.push_back(mount.mountPoint);
          }
        }
      };
      // The volume's own mounts go in first because layoutOf looks only at the front one.
      addMounts(volume.major, volume.minor);
      // A device on top of the volume, such as an opened encrypted container, is mounted under its
      // own number, so the volume's number would not find it.
      for (const host::DiskPartition& holder : volume.holders) {
        addMounts(holder.major, holder.minor);
      }
      layoutOf(options, &item);
      entry.volumes.push_back(std::move(item));
    }
    listed.push_back(std::move(entry));
  }
  return listed;
}

// `all` changes only the closing hint; which disks appear was settled by listDrives.
std::string listText(const std::vector<ListedDisk>& disks, bool all) {
  std::ostringstream out;
  bool anyUsb = false;
  for (const ListedDisk& disk : disks) {
    anyUsb = anyUsb || disk.usb;
    out << disk.device << "  ";
    if (disk.usb) {
      out << "USB";
    } else {
      out << "not USB (" << (disk.protocol.empty() ? "unknown" : disk.protocol) << ")";
    }
    if (disk.vendorId) {
      // Four dashes stand in when only the vendor id is known, so the pair keeps its width.
      out << "  " << hex4(*disk.vendorId) << ":"
          << (disk.productId ? hex4(*disk.productId) : "----");
      if (disk.makersVendor) out << " (the maker's vendor id)";
    }
    if (!disk.manufacturer.empty() || !disk.product.empty()) {
      out << "  " << disk.manufacturer << (disk.manufacturer.empty() ? "" : " ") << disk.product;
    }
    if (!disk.serial.empty()) out << "  serial " << disk.serial;
    out << "  " << sizeText(disk.sizeBytes) << "\n";
    if (disk.sizeBytes == 0) continue;
    for (const ListedVolume& volume : disk.volumes) {
      out << "  " << volume.device;
      if (volume.sizeBytes) out << "  " << sizeText(volume.sizeBytes);
      out << "  " << (volume.fileSystem.empty() ? "no known file system" : volume.fileSystem);
      if (!volume.label.empty()) out << "  label \"" << volume.label << "\"";
      if (volume.mountPoints.empty()) {
        // The hint needs a known file system; without one there is nothing to suggest mounting.
        if (!volume.fileSystem.empty()) {
          out << "  not mounted: " << mountHint(volume.device) << ", or open it in the desktop";
        }
        out << "\n";
        continue;
      }
      out << "  mounted at " << volume.mountPoints.front();
      for (size_t i = 1; i < volume.mountPoints.size(); ++i) out << ", " << volume.mountPoints[i];
      // The order sets what is said: a believed manifest first, then a distrusted one, and only
      // without either does a launcher version mean a Start.app from elsewhere.
      if (!volume.layout.empty()) {
        out << "  layout of ours: " << volume.layout;
      } else if (!volume.manifestDistrust.empty()) {
        out << "  a manifest not believed: " << volume.manifestDistrust;
      } else if (!volume.launcherVersion.empty()) {
        out << "  a Start.app not laid out by cvn-drive";
      } else {
        out << "  no layout of ours";
      }
      if (!volume.launcherVersion.empty()) out << ", launcher " << volume.launcherVersion;
      // The first test asks whether there is a verdict at all, the dereference which one it is.
      if (volume.checkFit) out << "  check: " << (*volume.checkFit ? "FIT" : "UNFIT");
      out << "\n";
    }
  }
  // Counts USB disks only, so with `all` this line can follow a list of other disks.
  if (!anyUsb) {
    out << "no USB disk found" << (all ? "" : " (--all lists the other disks)") << "\n";
  }
  return out.str();
}

// Every key is written for every disk and volume. An unknown label, serial or file system is an
// empty string, while ids, layout, launcher version and check become null.
std::string listJson(const std::vector<ListedDisk>& disks) {
  // Ids are written as strings because JSON has no hexadecimal numbers and would not keep leading
  // zeros.
  auto optionalHex = [](const std::optional<int32_t>& value) {
    return value ? jsonString(hex4(*value)) : std::string("null");
  };
  std::ostringstream out;
  out << "{\"disks\": [";
  for (size_t d = 0; d < disks.size(); ++d) {
    const ListedDisk& disk = disks[d];
    out << (d ? ", " : "") << "{\"device\": " << jsonString(disk.device)
        << ", \"usb\": " << (disk.usb ? "true" : "false")
        << ", \"protocol\": " << jsonString(disk.protocol)
        << ", \"vendorId\": " << optionalHex(disk.vendorId)
        << ", \"productId\": " << optionalHex(disk.productId)
        << ", \"makersVendor\": " << (disk.makersVendor ? "true" : "false")
        << ", \"manufacturer\": " << jsonString(disk.manufacturer)
        << ", \"product\": " << jsonString(disk.product)
        << ", \"serial\": " << jsonString(disk.serial) << ", \"size\": " << disk.sizeBytes
        << ", \"volumes\": [";
    for (size_t v = 0; v < disk.volumes.size(); ++v) {
      const ListedVolume& volume = disk.volumes[v];
      out << (v ? ", " : "") << "{\"device\": " << jsonString(volume.device)
          << ", \"size\": " << volume.sizeBytes
          << ", \"fileSystem\": " << jsonString(volume.fileSystem)
          << ", \"label\": " << jsonString(volume.label) << ", \"mountPoints\": [";
      for (size_t m = 0; m < volume.mountPoints.size(); ++m) {
        out << (m ? ", " : "") << jsonString(volume.mountPoints[m]);
      }
      // Here the mount command is given for every unmounted volume, also one without a known file
      // system, unlike in listText. "check" has three states: null, "FIT" and "UNFIT".
      out << "], \"mount\": "
          << (volume.mountPoints.empty() ? jsonString(mountHint(volume.device))
                                         : std::string("null"))
          << ", \"layout\": " << (volume.layout.empty() ? "null" : jsonString(volume.layout))
          << ", \"manifestNotBelieved\": "
          << (volume.manifestDistrust.empty() ? "null" : jsonString(volume.manifestDistrust))
          << ", \"launcherVersion\": "
          << (volume.launcherVersion.empty() ? "null" : jsonString(volume.launcherVersion))
          << ", \"check\": "
          << (!volume.checkFit   ? "null"
              : *volume.checkFit ? "\"FIT\""
                                 : "\"UNFIT\"")
          << "}";
    }
    out << "]}";
  }
  out << "]}\n";
  return out.str();
}

}  // namespace cvn::drive
