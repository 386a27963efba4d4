/*
 * Finds out which mount holds a path and which file system a device carries. Mounts come from the
 * kernel's mount table, formats either from the device's own bytes through libblkid or from udev's
 * stored record, and a FUSE driver's name from the command lines of running processes. The lookups
 * are independent, and what they share between calls is the libblkid function table, loaded once.
 * A lookup that fails gives an empty result and no reason.
 */
#include "host/mounts.h"

#include <blkid/blkid.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <vector>

#include "host/files.h"
#include "host/library_calls.h"
#include "host/linux/disks.h"
#include "host/scoped_fd.h"

namespace host::mounts {

// Goes by device number, not by comparing path prefixes: a path whose stat gives device 8:17 is
// matched to the mount table's entry for 8:17. The path must therefore exist and be reachable.
std::optional<Mount> mountOf(const std::string& path, const std::string& sysRoot) {
  struct stat info;
  if (!statAnyLength(path, &info)) return std::nullopt;
  auto mountinfo = readMountTable(sysRoot, 16 << 20);
  if (!mountinfo) return std::nullopt;
  std::optional<MountInfoLine> top =
      topMountOn(*mountinfo, ::major(info.st_dev), ::minor(info.st_dev));
  if (!top) return std::nullopt;
  return Mount{top->major,
               top->minor,
               std::move(top->mountPoint),
               std::move(top->source),
               std::move(top->fsType),
               std::move(top->superOptions)};
}

std::vector<Mount> allMounts(const std::string& sysRoot) {
  std::vector<Mount> mounts;
  auto mountinfo = readMountTable(sysRoot, 16 << 20);
  // A table that cannot be read looks the same to the caller as one with no mounts.
  if (!mountinfo) return mounts;
  std::istringstream lines(*mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = parseMountInfoLine(line);
    if (!parsed) continue;
    mounts.push_back(Mount{parsed->major, parsed->minor, parsed->mountPoint, parsed->source,
                           parsed->fsType, parsed->superOptions});
  }
  return mounts;
}

// A bare flag gives an empty string and a missing option gives nullopt, so test for a value, not
// for text. In "rw,uid=1000", "rw" gives "" and "uid" gives "1000". The first match wins.
std::optional<std::string> option(const std::string& options, const std::string& name) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    std::string item = options.substr(start, end - start);
    if (item == name) return std::string();
    // The '=' must follow the name directly, so "uid" does not match "uidmap=5".
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 &&
        item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
    // After the last item this is one past the size, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// libblkid's probing calls, from the library opened on the first probe
// (CVN_BLKID_SONAME: the one this was built against); nullptr when it cannot
// be opened, and then no format is known from the device.
struct Blkid {
  // decltype takes just the type from the header, so these lines do not make the program link
  // against libblkid.
  decltype(&blkid_new_probe) newProbe = nullptr;
  decltype(&blkid_probe_set_device) setDevice = nullptr;
  decltype(&blkid_probe_enable_superblocks) enableSuperblocks = nullptr;
  decltype(&blkid_probe_set_superblocks_flags) setSuperblocksFlags = nullptr;
  decltype(&blkid_do_safeprobe) safeProbe = nullptr;
  decltype(&blkid_probe_lookup_value) lookupValue = nullptr;
  decltype(&blkid_free_probe) freeProbe = nullptr;
};

// The static runs the loading once, even with several threads asking together. A failure is
// remembered too and not tried again.
const Blkid* blkid() {
  static const Blkid* loaded = []() -> const Blkid* {
    // Never closed: a later probe uses it again.
    void* library = ::dlopen(CVN_BLKID_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Blkid calls;
    // Stops at the first call that is not found, and a partly filled table counts as no library,
    // so callers need not test the single pointers.
    bool whole =
        host::resolveCall(library, "blkid_new_probe", &calls.newProbe) &&
        host::resolveCall(library, "blkid_probe_set_device", &calls.setDevice) &&
        host::resolveCall(library, "blkid_probe_enable_superblocks", &calls.enableSuperblocks) &&
        host::resolveCall(library, "blkid_probe_set_superblocks_flags",
                          &calls.setSuperblocksFlags) &&
        host::resolveCall(library, "blkid_do_safeprobe", &calls.safeProbe) &&
        host::resolveCall(library, "blkid_probe_lookup_value", &calls.lookupValue) &&
        host::resolveCall(library, "blkid_free_probe", &calls.freeProbe);
    return whole ? &calls : nullptr;
  }();
  return loaded;
}

}  // namespace

std::optional<Format> probeFormat(const std::string& device) {
  // A mount source may be no path at all, such as "tmpfs" or "server:/share"; those end here.
  if (device.empty() || device[0] != '/') return std::nullopt;
  // Opened here, without waiting, so a path that is no device costs nothing
  // and libblkid never opens anything by name.
  ScopedFd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  // Block devices and plain files, such as disk images, go on. The check is made on the opened
  // descriptor, so it concerns the very file that is probed.
  if (::fstat(fd.get(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
    return std::nullopt;
  }
  const Blkid* calls = blkid();
  if (!calls) return std::nullopt;
  blkid_probe probe = calls->newProbe();
  if (!probe) return std::nullopt;
  std::optional<Format> format;
  if (calls->setDevice(probe, fd.get(), 0, 0) == 0) {
    calls->enableSuperblocks(probe, 1);
    calls->setSuperblocksFlags(probe,
                               BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL);
    // Zero means one clear result. Finding nothing, an error, or signatures that contradict each
    // other leave the format empty.
    if (calls->safeProbe(probe) == 0) {
      const char* value = nullptr;
      size_t length = 0;
      if (calls->lookupValue(probe, "TYPE", &value, &length) == 0 && value) {
        // Copied into strings here because `value` points into memory that the probe owns, which
        // freeProbe releases. The type is required; version and label stay empty when not found.
        format = Format{value, "", ""};
        if (calls->lookupValue(probe, "VERSION", &value, &length) == 0 && value) {
          format->version = value;
        }
        if (calls->lookupValue(probe, "LABEL", &value, &length) == 0 && value) {
          format->label = value;
        }
      }
    }
  }
  calls->freeProbe(probe);
  return format;
}

// Needs no access to the device itself: for 8:17 it reads /run/udev/data/b8:17 beneath sysRoot.
std::optional<Format> udevFormat(uint32_t major, uint32_t minor, const std::string& sysRoot) {
  std::string path =
      sysRoot + "/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor);
  auto text = files::readFile(path, 1 << 20);
  if (!text) return std::nullopt;
  Format format;
  std::string encodedLabel;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // The numbers are the lengths of the prefixes. The '=' in each keeps ID_FS_LABEL from also
    // taking the ID_FS_LABEL_ENC line.
    if (line.rfind("E:ID_FS_TYPE=", 0) == 0) format.type = line.substr(13);
    if (line.rfind("E:ID_FS_VERSION=", 0) == 0) format.version = line.substr(16);
    if (line.rfind("E:ID_FS_LABEL=", 0) == 0) format.label = line.substr(14);
    if (line.rfind("E:ID_FS_LABEL_ENC=", 0) == 0) encodedLabel = line.substr(18);
  }
  // udev writes blanks as "_" in ID_FS_LABEL; the encoded one keeps them as
  // "\x20" (and any byte it would not write as it is).
  if (!encodedLabel.empty()) {
    std::string label;
    for (size_t i = 0; i < encodedLabel.size(); ++i) {
      // Both hex digits must be there, else the backslash is copied as it is and stoi is not
      // reached. In "My\x20Disk" the match at index 2 gives a blank, and i moves on to the "D" at
      // index 6.
      if (encodedLabel.compare(i, 2, "\\x") == 0 && i + 3 < encodedLabel.size() &&
          std::isxdigit(static_cast<unsigned char>(encodedLabel[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(encodedLabel[i + 3]))) {
        // One byte at a time, so a UTF-8 letter written as "\xc3\xa9" comes together again.
        label.push_back(static_cast<char>(std::stoi(encodedLabel.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        label.push_back(encodedLabel[i]);
      }
    }
    format.label = label;
  }
  // A record with a label but no type counts as no format.
  if (format.type.empty()) return std::nullopt;
  return format;
}

std::optional<std::string> fuseDriverOf(const std::string& source, const std::string& procRoot) {
  if (source.empty()) return std::nullopt;
  std::error_code ec;
  // With `ec`, a procRoot that cannot be opened gives an empty walk instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
    std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = files::readFile(entry.path().string() + "/cmdline", 1 << 16);
    // Kernel threads have an empty command line, and a process may end during the walk; both are
    // passed over. This also ensures that args.front() below exists.
    if (!cmdline || cmdline->empty()) continue;
    std::vector<std::string> args;
    size_t start = 0;
    // Arguments end in NUL: "mount.ntfs", NUL, "/dev/sdb1", NUL gives two items, and the last NUL
    // adds no empty third.
    while (start < cmdline->size()) {
      size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
    std::string program = std::filesystem::path(args.front()).filename().string();
    bool driver = program.rfind("mount.", 0) == 0 || program.find("fuse") != std::string::npos ||
                  program.find("ntfs") != std::string::npos;
    if (!driver) continue;
    for (size_t i = 1; i < args.size(); ++i) {
      // The whole argument must be equal, so "/dev/sdb1" does not match a driver serving
      // "/dev/sdb10".
      if (args[i] == source) return program;
    }
  }
  return std::nullopt;
}

}  // namespace host::mounts
