#include "host/linux/disks.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "host/files.h"
#include "host/mounts.h"
#include "host/paths.h"
#include "host/scoped_fd.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// The fields of a line between blanks (those of the C locale's isspace),
// as a stream's >> reads them, without a stream or a copy for every line of
// every mountinfo read.
std::vector<std::string_view> splitFields(std::string_view line) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && blank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !blank(line[end])) ++end;
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool parseNumber(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

bool isDigits(const std::string& text, size_t from) {
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "ata3", "loop0": a prefix followed by a number.
bool isNumbered(const std::string& name, const std::string& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0 && isDigits(name, prefix.size());
}

// The last component of the folder's `subsystem` link ("usb", "block", ...);
// empty when it has none.
std::string subsystemOf(const fs::path& folder) {
  std::error_code ec;
  fs::path target = fs::read_symlink(folder / "subsystem", ec);
  if (ec) return {};
  return target.filename().string();
}

// Our own name for the transport a device folder stands for (`subsystem`:
// its subsystemOf); empty when it is none we name.
std::string transportOf(const fs::path& folder, const std::string& subsystem) {
  std::string name = folder.filename().string();
  if (subsystem == "nvme" || subsystem == "nvme-subsystem" || name.rfind("nvme", 0) == 0) {
    return "PCI-Express";
  }
  if (subsystem == "virtio" || isNumbered(name, "virtio")) return "Virtual Interface";
  if (isNumbered(name, "loop") || isNumbered(name, "zram")) return "Virtual Interface";
  if (isNumbered(name, "ata")) return "SATA";
  return {};
}

bool isInside(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

// The kernel writes "%04x\n"; anything else is not a number we can read.
std::optional<int32_t> parseHexProperty(const std::string& contents) {
  std::string text = contents;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<int32_t>(value);
}

// The nearest folder at or above `start` (and inside `sysDir`) that holds
// the file `key`; nullopt when none does.
std::optional<fs::path> holderAbove(const fs::path& start, const fs::path& sysDir,
                                    const std::string& key) {
  std::error_code ec;
  for (fs::path folder = start; folder != sysDir && isInside(folder, sysDir);
       folder = folder.parent_path()) {
    if (fs::is_regular_file(folder / key, ec)) return folder;
  }
  return std::nullopt;
}

// The nearest folder at or above `folder` (and inside `sysDir`) that holds
// the file `key`: its contents read as the kernel writes them, or nullopt.
std::optional<int32_t> propertyAbove(const fs::path& start, const fs::path& sysDir,
                                     const std::string& key) {
  std::optional<fs::path> holder = holderAbove(start, sysDir, key);
  if (!holder) return std::nullopt;
  // The nearest holder answers, also when what it holds is no number.
  auto contents = files::readFile((*holder / key).string());
  if (!contents) return std::nullopt;
  return parseHexProperty(*contents);
}

// A short attribute file of sysfs, without its line end; empty when absent.
std::string attributeOf(const fs::path& folder, const char* name) {
  auto contents = files::readFile((folder / name).string(), 4096);
  if (!contents) return {};
  std::string text = *contents;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "8:17" from a device folder's dev file.
bool deviceNumbersOf(const fs::path& folder, uint32_t* major, uint32_t* minor) {
  std::string text = attributeOf(folder, "dev");
  size_t colon = text.find(':');
  return colon != std::string::npos && parseNumber(text.substr(0, colon), major) &&
         parseNumber(text.substr(colon + 1), minor);
}

// The size file counts 512-byte sectors, whatever the device's own.
uint64_t sizeOf(const fs::path& folder) {
  std::string text = attributeOf(folder, "size");
  if (text.empty() || text.size() > 19 || !isDigits(text, 0)) return 0;
  return std::stoull(text) * 512;
}

// A stacked device (device-mapper, md) names the devices it is made of in
// its slaves/ folder, and those may be stacked in turn (LVM inside LUKS).
// No real stack is deep or wide; these bounds only keep a strange tree from
// being followed for ever.
constexpr int kMaxStackDepth = 8;
constexpr size_t kMaxStackDisks = 64;

struct StackedDisks {
  std::vector<fs::path> disks;  // depth first, each level in name order
  bool complete = true;         // false: a slave could not be followed
};

void collectDisks(const fs::path& folder, const fs::path& sysDir, int depth, StackedDisks* found) {
  std::error_code ec;
  std::vector<std::string> names;
  // A partition of a stacked device (md0p1) is made of what the device is.
  fs::path holder = folder;
  if (!fs::exists(folder / "slaves", ec) && fs::exists(folder / "partition", ec)) {
    holder = folder.parent_path();
  }
  for (const auto& entry : fs::directory_iterator(holder / "slaves", ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (names.empty()) {
    if (found->disks.size() >= kMaxStackDisks) {
      found->complete = false;
    } else {
      found->disks.push_back(folder);
    }
    return;
  }
  if (depth >= kMaxStackDepth) {
    found->complete = false;
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path slave = fs::canonical(holder / "slaves" / name, ec);
    if (ec || slave == sysDir || !isInside(slave, sysDir) || !fs::is_directory(slave, ec)) {
      found->complete = false;
      continue;
    }
    collectDisks(slave, sysDir, depth + 1, found);
  }
}

// The disks below a block device: the device itself when it is not stacked.
StackedDisks disksBelow(const fs::path& folder, const fs::path& sysDir) {
  StackedDisks found;
  collectDisks(folder, sysDir, 0, &found);
  return found;
}

}  // namespace

std::string unescapeMountField(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char* d = field.data() + i + 1;
      bool octal =
          d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7';
      if (octal) {
        text.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

std::optional<MountInfoLine> parseMountInfoLine(const std::string& line) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 7) return std::nullopt;
  size_t colon = fields[2].find(':');
  if (colon == std::string::npos) return std::nullopt;
  MountInfoLine parsed;
  if (!parseNumber(fields[2].substr(0, colon), &parsed.major) ||
      !parseNumber(fields[2].substr(colon + 1), &parsed.minor)) {
    return std::nullopt;
  }
  parsed.mountPoint = unescapeMountField(fields[4]);
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 1 < fields.size()) parsed.fsType = unescapeMountField(fields[separator + 1]);
  if (separator + 2 < fields.size()) parsed.source = unescapeMountField(fields[separator + 2]);
  if (separator + 3 < fields.size()) {
    parsed.superOptions = unescapeMountField(fields[separator + 3]);
  }
  return parsed;
}

namespace {

// The innermost holder alive on this thread; each knows the one it hides.
thread_local mounts::HeldMountTables* innermost = nullptr;

}  // namespace

mounts::HeldMountTables::HeldMountTables() : outer_(innermost) { innermost = this; }

mounts::HeldMountTables::~HeldMountTables() { innermost = outer_; }

mounts::HeldMountTables* mounts::HeldMountTables::current() { return innermost; }

const std::optional<std::string>& mounts::HeldMountTables::table(const std::string& sysRoot) {
  auto found = tables_.find(sysRoot);
  if (found == tables_.end()) {
    found = tables_.emplace(sysRoot, files::readFile(sysRoot + "/proc/self/mountinfo")).first;
  }
  return found->second;
}

std::optional<std::string> readMountTable(const std::string& sysRoot, size_t maxBytes) {
  if (mounts::HeldMountTables* held = mounts::HeldMountTables::current()) {
    const std::optional<std::string>& table = held->table(sysRoot);
    if (!table || table->size() > maxBytes) return std::nullopt;
    return table;
  }
  return files::readFile(sysRoot + "/proc/self/mountinfo", maxBytes);
}

std::optional<MountInfoLine> topMountOn(std::string_view mountinfo, uint32_t major,
                                        uint32_t minor) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::optional<MountInfoLine> found;
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // The third field, major:minor, split off as splitFields would: only a
    // line on the device is parsed whole.
    size_t from = 0, to = 0;
    for (int field = 0; field < 3; ++field) {
      from = to;
      while (from < line.size() && blank(line[from])) ++from;
      to = from;
      while (to < line.size() && !blank(line[to])) ++to;
    }
    std::string_view numbers = line.substr(from, to - from);
    size_t colon = numbers.find(':');
    uint32_t lineMajor = 0, lineMinor = 0;
    if (colon == std::string_view::npos || !parseNumber(numbers.substr(0, colon), &lineMajor) ||
        !parseNumber(numbers.substr(colon + 1), &lineMinor) || lineMajor != major ||
        lineMinor != minor) {
      continue;
    }
    // The last matching line is the mount on top.
    if (auto parsed = parseMountInfoLine(std::string(line))) found = std::move(parsed);
  }
  return found;
}

bool statAnyLength(const std::string& path, struct stat* info) {
  if (path.empty() || paths::holdsNul(path)) return false;
  if (::stat(path.c_str(), info) == 0) return true;
  if (errno != ENAMETOOLONG) return false;
  // Too long for one call: open each folder relative to the one before it.
  ScopedFd folder(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (components.empty()) return ::fstat(folder.get(), info) == 0;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    int next = ::openat(folder.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return false;
    folder.reset(next);
  }
  return ::fstatat(folder.get(), components.back().c_str(), info, 0) == 0;
}

std::optional<std::string> deviceProtocolOf(const std::string& deviceFolder,
                                            const std::string& sysDir) {
  fs::path root(sysDir);
  std::string nearest;
  for (fs::path folder(deviceFolder);
       folder != root && isInside(folder, root) && folder.has_relative_path();
       folder = folder.parent_path()) {
    std::error_code ec;
    // A USB device anywhere above the disk makes it a USB drive, whatever
    // bridge lies between (USB-to-SATA enclosures show an ATA chain too).
    std::string subsystem = subsystemOf(folder);
    if (subsystem == "usb" || fs::exists(folder / "idVendor", ec)) return "USB";
    if (nearest.empty()) nearest = transportOf(folder, subsystem);
  }
  if (nearest.empty()) return std::nullopt;
  return nearest;
}

LinuxDisks::LinuxDisks(const Paths& paths, Log* log) : paths_(paths), log_(log) {}

MountedFrom LinuxDisks::mountedFrom(const std::string& path) {
  struct stat info {};
  if (!statAnyLength(path, &info)) return {};
  uint32_t major = ::major(info.st_dev);
  uint32_t minor = ::minor(info.st_dev);
  auto mountinfo = readMountTable(paths_.sysRoot);
  if (!mountinfo) return {};
  std::optional<MountInfoLine> top = topMountOn(*mountinfo, major, minor);
  if (!top) return {};
  return {top->source, major, minor, top->mountPoint};
}

bool LinuxDisks::diskExists(const MountedFrom& device) { return device.major != 0; }

std::optional<DiskDescription> LinuxDisks::copyDescription(const MountedFrom& device) {
  if (device.major == 0) return std::nullopt;
  std::error_code ec;
  fs::path sysDir = fs::canonical(paths_.sysRoot + "/sys", ec);
  if (ec) return std::nullopt;
  fs::path link =
      sysDir / "dev/block" / (std::to_string(device.major) + ":" + std::to_string(device.minor));
  fs::path folder = fs::canonical(link, ec);
  if (ec || !fs::is_directory(folder, ec) || folder == sysDir || !isInside(folder, sysDir)) {
    return std::nullopt;
  }
  DiskDescription description;
  if (!device.mountPoint.empty()) description.volumePath = device.mountPoint;
  description.mediaBSDName = folder.filename().string();
  description.deviceProtocol = stackedProtocolOf(folder, sysDir);
  return description;
}

std::optional<std::string> LinuxDisks::stackedProtocolOf(const fs::path& folder,
                                                         const fs::path& sysDir) {
  StackedDisks below = disksBelow(folder, sysDir);
  if (below.disks.size() == 1 && below.disks.front() == folder) {
    return deviceProtocolOf(folder.string(), sysDir.string());
  }
  // A stacked device is on USB when every disk below it is; otherwise it
  // takes the protocol of the first disk that is not.
  if (below.disks.empty() || !below.complete) return std::nullopt;
  for (const fs::path& disk : below.disks) {
    std::optional<std::string> protocol = deviceProtocolOf(disk.string(), sysDir.string());
    if (protocol != "USB") return protocol;
  }
  // The identifiers come from the first disk; say so when the others differ.
  auto identity = [&](const fs::path& disk) {
    auto number = [&](const char* key) {
      std::optional<int32_t> value = propertyAbove(disk, sysDir, key);
      if (!value) return std::string("none");
      char text[16];
      std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(*value));
      return std::string(text);
    };
    return number("idVendor") + ":" + number("idProduct");
  };
  std::string first = identity(below.disks.front());
  std::string listed;
  bool differ = false;
  for (const fs::path& disk : below.disks) {
    std::string id = identity(disk);
    if (id != first) differ = true;
    listed += (listed.empty() ? "" : ", ") + disk.filename().string() + " " + id;
  }
  if (differ && log_) {
    log_->out(folder.filename().string() + ": its disks are different USB devices (" + listed +
              "); the identifiers are " + below.disks.front().filename().string() + "'s\n");
  }
  return "USB";
}

bool LinuxDisks::bsdNameMatching(const std::string& bsdName) {
  // Block device names never hold a "/" (the kernel writes "!" instead); a
  // name that does, or "." and "..", could only reach outside the registry.
  // An empty name still makes a dictionary, one that matches nothing.
  return bsdName.empty() || paths::isSinglePathComponent(bsdName);
}

bool LinuxDisks::registryHasEntry(const std::string& bsdName) {
  // A BSD name names exactly one entry of sys/class/block.
  if (!paths::isSinglePathComponent(bsdName)) return false;
  std::error_code ec;
  return fs::exists(paths_.sysRoot + "/sys/class/block/" + bsdName, ec);
}

std::optional<int32_t> LinuxDisks::searchRegistryProperty(const std::string& bsdName,
                                                          const std::string& key) {
  if (!paths::isSinglePathComponent(bsdName) || !paths::isSinglePathComponent(key)) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path sysDir = fs::canonical(paths_.sysRoot + "/sys", ec);
  if (ec) return std::nullopt;
  fs::path entry = fs::canonical(sysDir / "class/block" / bsdName, ec);
  if (ec || !isInside(entry, sysDir)) return std::nullopt;
  // A stacked device answers with the first disk below it.
  StackedDisks below = disksBelow(entry, sysDir);
  if (below.disks.empty()) return std::nullopt;
  return propertyAbove(below.disks.front(), sysDir, key);
}

std::vector<DiskEntry> LinuxDisks::listDisks() {
  std::vector<DiskEntry> disks;
  std::error_code ec;
  fs::path sysDir = fs::canonical(paths_.sysRoot + "/sys", ec);
  if (ec) return disks;
  auto folderOf = [&](const fs::path& link) -> std::optional<fs::path> {
    std::error_code error;
    fs::path folder = fs::canonical(link, error);
    if (error || folder == sysDir || !isInside(folder, sysDir) ||
        !fs::is_directory(folder, error)) {
      return std::nullopt;
    }
    return folder;
  };
  auto volumeAt = [&](const fs::path& folder) {
    DiskPartition volume;
    volume.name = folder.filename().string();
    deviceNumbersOf(folder, &volume.major, &volume.minor);
    volume.sizeBytes = sizeOf(folder);
    std::error_code error;
    std::vector<fs::path> holders;
    for (const auto& entry : fs::directory_iterator(folder / "holders", error)) {
      if (auto holder = folderOf(entry.path())) holders.push_back(*holder);
    }
    std::sort(holders.begin(), holders.end());
    for (const fs::path& holder : holders) {
      DiskPartition stacked;
      stacked.name = holder.filename().string();
      deviceNumbersOf(holder, &stacked.major, &stacked.minor);
      stacked.sizeBytes = sizeOf(holder);
      volume.holders.push_back(stacked);
    }
    return volume;
  };

  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(sysDir / "class/block", ec)) {
    if (auto folder = folderOf(entry.path())) folders.push_back(*folder);
  }
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const fs::path& folder : folders) {
    std::error_code error;
    // A partition lies in its disk's folder; a stacked device is made of
    // others (its slaves/) and shows as their holder.
    if (fs::exists(folder / "partition", error) ||
        fs::exists(folder.parent_path() / "dev", error)) {
      continue;
    }
    if (!fs::is_empty(folder / "slaves", error) && !error) continue;
    DiskEntry disk;
    disk.name = folder.filename().string();
    deviceNumbersOf(folder, &disk.major, &disk.minor);
    disk.sizeBytes = sizeOf(folder);
    disk.protocol = stackedProtocolOf(folder, sysDir);
    disk.vendorId = propertyAbove(folder, sysDir, "idVendor");
    disk.productId = propertyAbove(folder, sysDir, "idProduct");
    if (std::optional<fs::path> usb = holderAbove(folder, sysDir, "idVendor")) {
      disk.manufacturer = attributeOf(*usb, "manufacturer");
      disk.product = attributeOf(*usb, "product");
      disk.serial = attributeOf(*usb, "serial");
    }
    std::vector<fs::path> parts;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      std::error_code isError;
      if (entry.is_directory(isError) && !entry.is_symlink(isError) &&
          fs::exists(entry.path() / "dev", isError)) {
        parts.push_back(entry.path());
      }
    }
    std::sort(parts.begin(), parts.end());
    for (const fs::path& part : parts) disk.volumes.push_back(volumeAt(part));
    // A stick formatted without a partition table is its own volume.
    if (disk.volumes.empty()) disk.volumes.push_back(volumeAt(folder));
    disks.push_back(std::move(disk));
  }
  return disks;
}

}  // namespace host
