#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/linux/strings_table.h"
#include "host/plist.h"

namespace host {

// The main bundle of a folder bundle on disk: X.app/Contents/{MacOS,Resources,Info.plist}.
class FolderBundle : public Bundle {
 public:
  // `executablePath`: empty means the running program's own file
  // (ownExecutablePath: the same whether started directly or through its
  // loader).
  // `languages`: the user's preferred languages, most preferred first.
  FolderBundle(std::string executablePath, std::vector<std::string> languages);

  std::optional<std::string> executablePath() override;
  std::string bundlePath() override;
  std::optional<std::string> pathForResource(const std::string& name,
                                             const std::optional<std::string>& type) override;
  std::optional<std::string> infoValue(const std::string& key, bool localized) override;
  std::string displayNameAtPath(const std::string& path) override;
  std::string localizedString(const std::string& key, const std::string& value) override;

  // The .lproj language chosen for localised resources: the first of the
  // languages tried (see localizationCandidates) that the bundle has a
  // folder for; nullopt when it has none of them.
  std::optional<std::string> localization();

  // The languages tried for a localised resource, in order: each preferred
  // language and its shorter forms (zh-Hans-CN, zh-Hans, zh), then the
  // development region (CFBundleDevelopmentRegion), "en" and "Base"; no
  // language twice.
  std::vector<std::string> localizationCandidates();

  // Contents/Resources/<lang>.lproj/<file> of the first candidate language
  // that has that file; nullopt when none has it.
  std::optional<std::string> localizedResourcePath(const std::string& file);

 private:
  // What identifies one version of a file: its place on the disk, size and
  // times. A file read earlier is read again only when this changed.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    bool operator==(const FileStamp& other) const;
  };
  static std::optional<FileStamp> stampOf(const std::string& path);
  static FileStamp stampFrom(const struct stat& status);

  // The candidates from the preferred languages alone, and the ones after
  // them (the development region, which reads Info.plist, "en", "Base").
  std::vector<std::string> preferredCandidates() const;
  void addFallbackCandidates(std::vector<std::string>& candidates);
  // localizedResourcePath with the stamp of the file found (nullopt when it
  // is not a regular file): one look at each place tried.
  std::optional<std::pair<std::string, std::optional<FileStamp>>> findLocalizedResource(
      const std::string& file);

  // The value of `key` in Info.plist, through the parsed copy kept while
  // the file stays the same.
  std::optional<std::string> infoPlistValue(const std::string& key);
  // The string table in `path` (nullopt when it is none), kept the same way.
  std::optional<std::string> stringsTableValue(const std::string& path, const std::string& key,
                                               const std::optional<FileStamp>& stamp);

  std::optional<std::string> executable_;
  std::vector<std::string> languages_;

  // Start-up asks for Info.plist and the string tables several times; the
  // window's thread may ask beside the launcher's.
  std::mutex cacheMutex_;
  std::optional<FileStamp> infoStamp_;
  std::optional<plist::Document> info_;
  std::map<std::string, std::pair<FileStamp, std::optional<StringsTable>>> tables_;
};

}  // namespace host
