/*
 * Answers questions about an application folder on disk: where it lies, which resource files it
 * has, and which values its Info.plist and string tables hold. Paths are built anew for each call
 * from the executable's path. Localised lookups go through findLocalizedResource, which picks a
 * file by language and hands its path and stamp to stringsTableValue; that returns the text from a
 * parsed copy, or parses the file again. The parsed copies are shared between threads under
 * cacheMutex_, which infoPlistValue and stringsTableValue each lock for themselves, so neither may
 * be called with it held.
 */
#include "host/linux/bundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "host/bundle_layout.h"
#include "host/files.h"
#include "host/linux/own_executable.h"
#include "host/linux/strings_table.h"
#include "host/paths.h"
#include "host/plist.h"

namespace fs = std::filesystem;

namespace host {

// Both members are set here and only read afterwards, which is why they are used without
// cacheMutex_.
FolderBundle::FolderBundle(std::string executablePath, std::vector<std::string> languages)
    : languages_(std::move(languages)) {
  if (executablePath.empty()) {
    executable_ = ownExecutablePath();
  } else {
    executable_ = std::move(executablePath);
  }
}

std::optional<std::string> FolderBundle::executablePath() { return executable_; }

std::string FolderBundle::bundlePath() {
  // With no executable known, the answer follows the working directory at the time of the call.
  if (!executable_) return fs::current_path().string();
  if (auto bundle = bundle_layout::bundleOfExecutable(*executable_)) return *bundle;
  return fs::path(*executable_).parent_path().string();
}

std::optional<std::string> FolderBundle::pathForResource(const std::string& name,
                                                         const std::optional<std::string>& type) {
  // A C string ends at the first NUL, so with one inside, the file looked for would not be the one
  // named by the returned string.
  if (name.empty() || paths::holdsNul(name) || (type && paths::holdsNul(*type))) {
    return std::nullopt;
  }
  std::string file = name;
  // "icon" with type "png" gives "icon.png"; an empty type counts as none, so no bare dot is
  // added.
  if (type && !type->empty()) file += "." + *type;
  std::string path = bundlePath() + "/Contents/Resources/" + file;
  if (!files::exists(path)) return std::nullopt;
  return path;
}

// The change time also tells apart a file rewritten at the same size whose modification time was
// set back. timespec has no == of its own, hence the comparison by fields.
bool FolderBundle::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<FolderBundle::FileStamp> FolderBundle::stampOf(const std::string& path) {
  struct stat status {};
  // stat follows links, so the stamp is that of the target. Without a stamp nothing is reused: the
  // callers read the file each time.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return stampFrom(status);
}

FolderBundle::FileStamp FolderBundle::stampFrom(const struct stat& status) {
  FileStamp stamp;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modified = status.st_mtim;
  stamp.changed = status.st_ctim;
  return stamp;
}

std::optional<std::string> FolderBundle::infoPlistValue(const std::string& key) {
  const std::string path = bundle_layout::infoPlistPath(bundlePath());
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // Stamped before reading: if the file changes in between, the new contents are kept under the
  // old stamp and the next call reads again. The other order could keep old contents under a new
  // stamp.
  std::optional<FileStamp> stamp = stampOf(path);
  if (!stamp || !infoStamp_ || !(*stamp == *infoStamp_)) {
    // Read when it is not a file as well: the reader says what it makes of it.
    info_ = plist::Document::readFile(path);
    // A failed read is remembered too, as an empty info_, until the stamp changes.
    infoStamp_ = stamp;
  }
  if (!info_) return std::nullopt;
  return info_->textValue(key);
}

std::optional<std::string> FolderBundle::stringsTableValue(const std::string& path,
                                                           const std::string& key,
                                                           const std::optional<FileStamp>& stamp) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // Points into tables_ or at `uncached`, which is declared out here to outlive the branches. The
  // lock is held until the text has been copied out.
  const std::optional<StringsTable>* table = nullptr;
  std::optional<StringsTable> uncached;
  if (auto known = tables_.find(path);
      stamp && known != tables_.end() && known->second.first == *stamp) {
    table = &known->second.second;
  } else if (stamp) {
    // Replaces the outdated entry, so each path keeps one table. A file that gives no table is
    // stored as nullopt and not parsed again while its stamp holds.
    auto entry = tables_.insert_or_assign(path, std::make_pair(*stamp, readStringsTable(path)));
    table = &entry.first->second.second;
  } else {
    uncached = readStringsTable(path);
    table = &uncached;
  }
  if (!*table) return std::nullopt;
  auto found = (*table)->find(key);
  if (found == (*table)->end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FolderBundle::infoValue(const std::string& key, bool localized) {
  if (localized) {
    if (auto found = findLocalizedResource("InfoPlist.strings")) {
      // A key missing from the file found goes straight to Info.plist; the files of other
      // languages are not tried.
      if (auto value = stringsTableValue(found->first, key, found->second)) return value;
    }
  }
  return infoPlistValue(key);
}

std::string FolderBundle::displayNameAtPath(const std::string& path) {
  return bundle_layout::withoutAppExtension(fs::path(path).filename().string());
}

namespace {

void addCandidate(std::vector<std::string>& candidates, const std::string& language) {
  // A name that is no single folder name cannot be a .lproj folder.
  if (!paths::isSinglePathComponent(language)) return;
  // A repeated language keeps its earlier, more preferred place.
  for (const auto& known : candidates) {
    if (known == language) return;
  }
  candidates.push_back(language);
}

}  // namespace

std::vector<std::string> FolderBundle::localizationCandidates() {
  std::vector<std::string> candidates = preferredCandidates();
  addFallbackCandidates(candidates);
  return candidates;
}

std::vector<std::string> FolderBundle::preferredCandidates() const {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& language) { addCandidate(candidates, language); };
  for (const auto& language : languages_) {
    // zh-Hans-CN, then zh-Hans, then zh.
    std::string tag = language;
    // Each pass cuts at the last dash, so the loop ends. "en-GB" followed by "en-US" gives en-GB,
    // en, en-US: the second "en" is dropped.
    for (;;) {
      add(tag);
      size_t dash = tag.rfind('-');
      if (dash == std::string::npos) break;
      tag.resize(dash);
    }
  }
  return candidates;
}

// Takes cacheMutex_ through infoPlistValue; the mutex is not recursive, so calling this with it
// held would deadlock.
void FolderBundle::addFallbackCandidates(std::vector<std::string>& candidates) {
  if (auto region = infoPlistValue("CFBundleDevelopmentRegion")) addCandidate(candidates, *region);
  addCandidate(candidates, "en");
  addCandidate(candidates, "Base");
}

std::optional<std::string> FolderBundle::localization() {
  std::string resources = bundlePath() + "/Contents/Resources/";
  for (const auto& language : localizationCandidates()) {
    // Asks for the folder alone, so the language can differ from the one findLocalizedResource
    // uses, which passes over a folder lacking the file.
    if (files::isDirectory(resources + language + ".lproj")) return language;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::optional<FolderBundle::FileStamp>>>
FolderBundle::findLocalizedResource(const std::string& file) {
  std::string resources = bundlePath() + "/Contents/Resources/";
  // The preferred languages first; the fallbacks (Info.plist's development
  // region among them) only when none of those has the file.
  std::vector<std::string> candidates = preferredCandidates();
  // Kept across both rounds: with three preferred candidates the second round starts at index 3
  // and does not look at the first three again.
  size_t tried = 0;
  for (bool fallbacks = false;; fallbacks = true) {
    for (; tried < candidates.size(); ++tried) {
      std::string path = resources;
      path.append(candidates[tried]).append(".lproj/").append(file);
      struct stat status {};
      if (paths::holdsNul(path) || ::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
        continue;
      }
      std::optional<FileStamp> stamp;
      // Something that is neither a folder nor a regular file, such as a pipe, is still a match,
      // but goes without a stamp.
      if (S_ISREG(status.st_mode)) stamp = stampFrom(status);
      return std::make_pair(std::move(path), stamp);
    }
    if (fallbacks) return std::nullopt;
    addFallbackCandidates(candidates);
  }
}

std::optional<std::string> FolderBundle::localizedResourcePath(const std::string& file) {
  if (auto found = findLocalizedResource(file)) return found->first;
  return std::nullopt;
}

std::string FolderBundle::localizedString(const std::string& key, const std::string& value) {
  if (auto found = findLocalizedResource("Localizable.strings")) {
    // An entry with empty text counts as found and is returned as it is; only a missing key or
    // table leads to the fallback below.
    if (auto text = stringsTableValue(found->first, key, found->second)) return *text;
  }
  return value.empty() ? key : value;
}

}  // namespace host
