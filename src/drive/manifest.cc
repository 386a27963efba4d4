/*
 * Turns manifest text into a map of entries and back, and judges whether the manifest at a drive
 * root can be believed. A read opens the root folder first, fetches the text beneath that
 * descriptor up to a fixed limit, and hands it to parseManifest, which picks the parser by the
 * first line. Both parsers pass names through safeRelative, so the map's keys are plain paths
 * below the root. Writing goes through manifestLine, whose escapes unescapeName undoes. Parsing
 * says nothing about belief: readDriveManifest delivers that beside the manifest, as a reason that
 * callers have to look at.
 */
#include "drive/manifest.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "host/beneath.h"
#include "host/files.h"
#include "host/mounts.h"
#include "host/scoped_fd.h"

namespace cvn::drive {
namespace {

constexpr const char* kVersionLine = "cvn-drive manifest ";
// 64 MiB, the limit handed to both reads of the manifest, so a huge file of that name cannot fill
// memory.
constexpr size_t kMaxManifestBytes = 64u << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// nullopt for an escape that is cut short or unknown.
std::optional<std::string> unescapeName(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      i += 1;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
               hexValue(text[i + 3]) >= 0) {
      // For "\x0a" the digits 0 and 10 give 0 * 16 + 10 = 10, a line feed. Adding 3 here and 1 in
      // the loop header passes the four characters of the escape.
      out += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Upper-case digits are refused as well, so a hash has one spelling and can be compared as text.
bool isSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<uint64_t> parseSize(const std::string& text) {
  // strtoull alone would accept leading blanks and a sign, hence the test for digits only.
  // UINT64_MAX has 20 digits, so longer text is refused outright, while a 20-digit number that is
  // still too large shows up in errno below.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return static_cast<uint64_t>(value);
}

// Splits off the first word of `rest` (up to a space).
std::optional<std::string> word(std::string* rest) {
  // The space is required: a line that ends after its first word gives nullopt and leaves `rest`
  // as it was. "state complete" gives "state" and leaves "complete".
  size_t space = rest->find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string w = rest->substr(0, space);
  rest->erase(0, space + 1);
  return w;
}

void addEntry(Manifest& manifest, const std::string& escapedName, const ManifestEntry& entry) {
  std::optional<std::string> name = unescapeName(escapedName);
  if (!name) return;
  std::optional<std::string> rel = safeRelative(*name);
  // The name must already be in plain form. "a//b" would become "a/b", which differs from what was
  // written, so the line is dropped rather than repaired.
  if (!rel || *rel != *name) return;
  // Assignment, not insert: a journal names a file first without and later with its size and hash,
  // and the later line has to win.
  manifest.entries[*rel] = entry;
}

// The lines after the version line; only those that are complete (a last
// line without LF was cut short). Without `withEntries` the item lines are
// passed over unread: the state and the user are all a look at the drive
// needs.
Manifest parseVersion2(const std::string& text, size_t firstLine, bool withEntries) {
  Manifest manifest;
  manifest.complete = false;  // until a "state complete" line says so
  size_t at = firstLine;
  for (;;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Tested on the view, before the line is copied. The loop still runs to the end of the text,
    // because a later state or user line replaces an earlier one.
    if (!withEntries && line.rfind("state ", 0) != 0 && line.rfind("user ", 0) != 0) continue;
    std::string rest(line);
    std::optional<std::string> keyword = word(&rest);
    if (!keyword) continue;
    if (*keyword == "state") {
      // Any word but "complete" means unfinished, so an unknown state is never taken for a
      // finished run.
      manifest.complete = rest == "complete";
    } else if (*keyword == "user") {
      std::optional<std::string> uid = word(&rest);
      if (!uid) continue;
      // A number that cannot be parsed becomes UINT64_MAX, which the range test below refuses.
      // That test stops at 0xfffffffe because 0xffffffff is (uid_t)-1, the value system calls use
      // for "no user".
      uint64_t number = parseSize(*uid).value_or(UINT64_MAX);
      std::optional<std::string> name = unescapeName(rest);
      if (number <= 0xfffffffeu && name && !holdsControlCharacter(*name)) {
        manifest.user = ManifestUser{static_cast<uid_t>(number), *name};
      }
    } else if (*keyword == "folder") {
      ManifestEntry entry;
      entry.folder = true;
      addEntry(manifest, rest, entry);
    } else if (*keyword == "file") {
      std::optional<std::string> size = word(&rest);
      std::optional<std::string> hash = size ? word(&rest) : std::nullopt;
      if (!hash) continue;
      ManifestEntry entry;
      // Size and hash are either both known or both "-". A line with only one of them fails
      // parseSize or isSha256 and is skipped, so no entry is half filled.
      if (*size != "-" || *hash != "-") {
        entry.size = parseSize(*size);
        if (!entry.size || !isSha256(*hash)) continue;
        entry.sha256 = *hash;
      }
      addEntry(manifest, rest, entry);
    }
  }
  return manifest;
}

// Works in two passes, because whether a name is a folder, or a piece of a split name, can only be
// told once all the names are known. `complete` keeps its default of true, since this format
// records no state.
Manifest parseVersion1(const std::string& text) {
  Manifest manifest;
  manifest.version = 1;
  std::map<std::string, ManifestEntry> names;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // A last line without LF is still taken here, unlike in version 2; `at` then lands past the
    // end and stops the loop.
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (auto rel = safeRelative(line)) names[*rel] = ManifestEntry{};
  }
  for (auto& [name, entry] : names) {
    size_t slash = name.rfind('/');
    // Looking at the key right after `name` would not do: "a b" sorts between "a" and "a/b", since
    // a space is below '/'. Searching from "a/" skips it, and the prefix test then rules out a
    // neighbour such as "a0".
    auto next = names.upper_bound(name + "/");
    bool holdsListed = next != names.end() && next->first.rfind(name + "/", 0) == 0;
    if (slash == std::string::npos) {
      // At the top level assemble made autorun.sh and folders only.
      entry.folder = name != "autorun.sh";
    } else if (!names.count(name.substr(0, slash))) {
      continue;  // a piece of a name split at a line feed
    } else {
      entry.folder = holdsListed;
    }
    manifest.entries[name] = entry;
  }
  return manifest;
}

}  // namespace

std::string escapeName(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  // The loop variable must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be
  // negative, pass for control characters and index `digits` below its start.
  for (unsigned char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool holdsControlCharacter(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::optional<std::string> safeRelative(const std::string& text) {
  if (text.empty() || text[0] == '/' || text.find('\0') != std::string::npos) return std::nullopt;
  std::string out;
  size_t at = 0;
  // `<=` is fine for substr, which accepts a start equal to the size and gives an empty part.
  // "./a//b/" comes out as "a/b", while ".." is refused wherever it stands, even in "a/../b".
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  // Text such as "." names the drive root itself, which is no entry.
  if (out.empty()) return std::nullopt;
  return out;
}

// Writes the current format whatever `manifest.version` says. Entries follow the map's order, so
// equal manifests give equal text.
std::string formatManifest(const Manifest& manifest) {
  std::string text = std::string(kVersionLine) + std::to_string(kManifestVersion) + "\n";
  text +=
      "# What cvn-drive assemble made on this drive: it replaces and removes these, nothing "
      "else.\n";
  text += manifest.complete ? "state complete\n" : "state unfinished\n";
  if (manifest.user) {
    text +=
        "user " + std::to_string(manifest.user->uid) + " " + escapeName(manifest.user->name) + "\n";
  }
  for (const auto& [name, entry] : manifest.entries) text += manifestLine(name, entry);
  return text;
}

std::string manifestLine(const std::string& name, const ManifestEntry& entry) {
  if (entry.folder) return "folder " + escapeName(name) + "\n";
  // An empty file whose hash is known has size 0, which still counts as set, so it is written in
  // full.
  if (entry.size && !entry.sha256.empty()) {
    return "file " + std::to_string(*entry.size) + " " + entry.sha256 + " " + escapeName(name) +
           "\n";
  }
  return "file - - " + escapeName(name) + "\n";
}

std::optional<Manifest> parseManifest(const std::string& text, bool withEntries) {
  if (text.rfind(kVersionLine, 0) != 0) {
    if (withEntries) return parseVersion1(text);
    Manifest manifest;
    manifest.version = 1;
    return manifest;
  }
  size_t end = text.find('\n');
  // The whole first line is compared, so "cvn-drive manifest 20" does not pass for version 2; a
  // version line without its LF is refused too.
  if (end == std::string::npos ||
      text.compare(0, end, std::string(kVersionLine) + std::to_string(kManifestVersion)) != 0) {
    return std::nullopt;
  }
  return parseVersion2(text, end + 1, withEntries);
}

std::optional<Manifest> readManifestAt(const std::string& driveRoot) {
  host::ScopedFd root(::open(driveRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  std::optional<std::string> text =
      host::beneath::readRegularFile(root.get(), kManifestName, kMaxManifestBytes, nullptr);
  if (!text) return std::nullopt;
  return parseManifest(*text);
}

std::optional<ManifestUser> manifestUser(const std::string& driveRoot) {
  std::optional<Manifest> manifest = readManifestAt(driveRoot);
  if (!manifest) return std::nullopt;
  return manifest->user;
}

namespace {

std::string modeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: 0100644 is shown as "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string whoIs(uid_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  return "user " + (pw ? std::string(pw->pw_name) : std::to_string(uid)) + " (" +
         std::to_string(uid) + ")";
}

}  // namespace

std::string manifestDistrust(int rootFd, const struct stat& manifest,
                             const std::optional<FileSystem>& fileSystem,
                             std::optional<uid_t> driveUser) {
  struct stat root;
  if (::fstat(rootFd, &root) != 0) return "the drive root cannot be examined";
  // Checked before the manifest's own mode, since whoever can write to the folder can replace the
  // file in it. 022 covers group and others: 0775 is refused, 0755 passes.
  if (root.st_mode & 022) {
    return "the drive root is writable by others (mode " + modeText(root.st_mode) +
           "), so anyone could have written it";
  }
  if (manifest.st_mode & 022) {
    return "it is writable by others (mode " + modeText(manifest.st_mode) + ")";
  }
  std::set<uid_t> makers{0, ::geteuid()};
  if (driveUser) makers.insert(*driveUser);
  if (fileSystem && (fileSystem->kind == FsKind::kFat || fileSystem->kind == FsKind::kExFat)) {
    // No owners on the drive: every item has the one the mount gives
    // (uid=), which the root shows where the options do not.
    uid_t mountUser = root.st_uid;
    if (auto uid = host::mounts::option(fileSystem->options, "uid")) {
      char* end = nullptr;
      unsigned long value = std::strtoul(uid->c_str(), &end, 10);
      // Only an option that is a number to its last character replaces the root's owner.
      if (!uid->empty() && *end == '\0') mountUser = static_cast<uid_t>(value);
    }
    makers.insert(mountUser);
  }
  if (!makers.count(manifest.st_uid)) {
    return "its owner, " + whoIs(manifest.st_uid) +
           ", is neither root, you, nor the user the drive is laid out for";
  }
  return {};
}

DriveManifest readDriveManifest(const std::string& driveRoot, std::optional<uid_t> driveUser,
                                bool withEntries) {
  DriveManifest found;
  host::ScopedFd root(::open(driveRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return found;
  host::ScopedFd fd(host::beneath::openForReading(root.get(), kManifestName));
  struct stat st;
  // The status and the text come from the same descriptor, so the owner and mode judged below
  // belong to the file that was read, even if the name is replaced meanwhile.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return found;
  std::optional<std::string> text =
      host::beneath::readRegular(fd.get(), kMaxManifestBytes, false, nullptr);
  if (!text) return found;
  found.manifest = parseManifest(*text, withEntries);
  // `distrust` is also empty when there is no manifest, so callers must look at `manifest` first.
  if (found.manifest) {
    found.distrust = manifestDistrust(root.get(), st, fileSystemOf(driveRoot), driveUser);
  }
  return found;
}

}  // namespace cvn::drive
