// What kind of drive holds a path: USB (with the stick's vendor and product
// identifiers) or any other disk, from the host's disk service and device
// registry. GetPhysicalDriveType and getDeviceInfo share one walk and differ
// only in what they report at its ends.
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "launcher/app_delegate.h"

namespace cvn {

namespace {

enum class WalkEnd {
  kNoDisk,                // no disk object for the mounted-from device
  kNoDescription,         // the disk service gave no description
  kNoMatchingDictionary,  // no matching dictionary for the BSD name
  kNoRegistryEntry,       // the registry has no entry for the BSD name
  kRegistryEntry,         // the walk reached the disk's registry entry
};

struct WalkResult {
  WalkEnd end = WalkEnd::kNoDisk;
  std::string deviceProtocol;  // empty when absent or not convertible
  std::string bsdName;         // likewise
};

// A value's text as a zero-terminated string fits the 256-byte buffer of a
// name: at most 254 bytes and no zero byte inside.
std::optional<std::string> nameText(const std::string& value) {
  if (value.size() > 254 || value.find('\0') != std::string::npos) return std::nullopt;
  return value;
}

// A volume path as file-system text. There is no size limit: a mount point of
// any length is printed whole; only a zero byte inside cannot be written.
std::optional<std::string> fileSystemText(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// From the path to the disk's registry entry. `tag` names the entry point in
// the lines printed on the way ("GetPhysicalDriveType", "getDeviceInfo").
WalkResult walkToRegistryEntry(host::Host& host, const std::string& path, const std::string& tag) {
  host::Log& log = *host.log;
  WalkResult result;
  // A host without a disk service makes no disk object for anything.
  if (!host.disks) return result;
  host::Disks& disks = *host.disks;

  host::MountedFrom device = disks.mountedFrom(path);
  if (!disks.diskExists(device)) return result;

  std::optional<host::DiskDescription> description = disks.copyDescription(device);
  if (!description) {
    log.out("find disk error.\n");
    result.end = WalkEnd::kNoDescription;
    return result;
  }

  if (!description->volumePath) {
    log.out("urlRef == NULL.\n");
  } else if (auto volume = fileSystemText(*description->volumePath)) {
    log.out("in " + tag + "(), diskPath = " + *volume + "\n");
  } else {
    log.out("CFURLGetFileSystemRepresentation == false.\n");
  }
  if (description->deviceProtocol) {
    if (auto text = nameText(*description->deviceProtocol)) {
      result.deviceProtocol = *text;
      log.out("in " + tag + "(), deviceProtocol = " + result.deviceProtocol + "\n");
    }
  }
  if (description->mediaBSDName) {
    if (auto text = nameText(*description->mediaBSDName)) {
      result.bsdName = *text;
      log.out("in " + tag + "(), bsdName = " + result.bsdName + "\n");
    }
  }

  if (!disks.bsdNameMatching(result.bsdName)) {
    log.err("IOBSDNameMatching returned a NULL dictionary.\n");
    result.end = WalkEnd::kNoMatchingDictionary;
    return result;
  }
  if (!disks.registryHasEntry(result.bsdName)) {
    log.err("IOServiceGetMatchingService returned IO_OBJECT_NULL.\n");
    result.end = WalkEnd::kNoRegistryEntry;
    return result;
  }
  result.end = WalkEnd::kRegistryEntry;
  return result;
}

bool isUsb(const WalkResult& walk) { return walk.deviceProtocol == "USB"; }

// Where the launcher's own bundle lies, or the working directory when there
// is no running path (then `located` is false). Nothing limits the length of
// either path.
std::string locateLaunchPath(host::Host& host,
                             const std::function<std::optional<std::string>()>& runningPath,
                             bool* located) {
  std::string path = host.files->currentDirectory().value_or(std::string());
  host.log->nslog("runningPath = " + path + "\n");
  std::optional<std::string> appPath = runningPath();
  if (!appPath) {
    host.log->nslog("devPath is null\n");
    *located = false;
    return path;
  }
  host.log->nslog("if (appURL), cDevPath = " + *appPath + "\n");
  *located = true;
  return *appPath;
}

}  // namespace

int32_t GetPhysicalDriveType(host::Host& host, const char* path) {
  WalkResult walk = walkToRegistryEntry(host, path, "GetPhysicalDriveType");
  switch (walk.end) {
    case WalkEnd::kNoDisk:
    case WalkEnd::kNoDescription:
      return 0;
    case WalkEnd::kNoMatchingDictionary:
    case WalkEnd::kNoRegistryEntry:
      return -1;
    case WalkEnd::kRegistryEntry:
      break;
  }
  return isUsb(walk) ? 1 : 2;
}

int32_t AppDelegate::chekcDeviceType() {
  bool located = false;
  // Without a running path the working directory is classified instead.
  std::string path = locateLaunchPath(
      host_, [this] { return getRunningPath(); }, &located);
  return GetPhysicalDriveType(host_, path.c_str());
}

bool AppDelegate::getDeviceInfo(const char* path, int32_t* deviceType, int32_t* vendorId,
                                int32_t* productId) {
  std::string target;
  if (path) {
    target = path;
  } else {
    bool located = false;
    target = locateLaunchPath(
        host_, [this] { return getRunningPath(); }, &located);
    if (!located) return false;
  }

  WalkResult walk = walkToRegistryEntry(host_, target, "getDeviceInfo");
  switch (walk.end) {
    case WalkEnd::kNoDisk:
      return false;
    case WalkEnd::kNoDescription:
      *deviceType = 0;
      return false;
    case WalkEnd::kNoMatchingDictionary:
    case WalkEnd::kNoRegistryEntry:
      return false;
    case WalkEnd::kRegistryEntry:
      break;
  }
  if (!isUsb(walk)) {
    *deviceType = 2;
    return true;
  }
  *deviceType = 1;
  // Both properties are looked up before either is examined.
  std::optional<int32_t> vendor = host_.disks->searchRegistryProperty(walk.bsdName, "idVendor");
  std::optional<int32_t> product = host_.disks->searchRegistryProperty(walk.bsdName, "idProduct");
  if (!vendor) {
    host_.log->out("in getDeviceInfo(), vendorRef == NULL\n");
    return false;
  }
  *vendorId = *vendor;
  if (!product) {
    host_.log->out("in getDeviceInfo(), productRef == NULL\n");
    return false;
  }
  *productId = *product;
  return true;
}

}  // namespace cvn
