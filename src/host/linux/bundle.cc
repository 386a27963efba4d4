#include "host/linux/bundle.h"

#include <unistd.h>

#include <filesystem>

#include "host/files.h"
#include "host/plist.h"

namespace fs = std::filesystem;

namespace host {
namespace {

std::optional<std::string> readSelfExe() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

FolderBundle::FolderBundle(std::string executablePath, std::vector<std::string> languages)
    : languages_(std::move(languages)) {
  if (executablePath.empty()) {
    executable_ = readSelfExe();
  } else {
    executable_ = std::move(executablePath);
  }
}

std::optional<std::string> FolderBundle::executablePath() { return executable_; }

std::string FolderBundle::bundlePath() {
  if (!executable_) return fs::current_path().string();
  fs::path exe(*executable_);
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      endsWith(bundle.filename().string(), ".app")) {
    return bundle.string();
  }
  return macos.string();
}

std::optional<std::string> FolderBundle::pathForResource(const std::string& name,
                                                         const std::optional<std::string>& type) {
  if (name.empty()) return std::nullopt;
  std::string file = name;
  if (type && !type->empty()) file += "." + *type;
  std::string path = bundlePath() + "/Contents/Resources/" + file;
  if (!files::exists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> FolderBundle::infoValue(const std::string& key, bool localized) {
  (void)localized;  // InfoPlist.strings is read by the strings table support
  auto doc = plist::Document::readFile(bundlePath() + "/Contents/Info.plist");
  if (!doc) return std::nullopt;
  return doc->textValue(key);
}

std::string FolderBundle::displayNameAtPath(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (endsWith(name, ".app") && name.size() > 4) name.resize(name.size() - 4);
  return name;
}

std::optional<std::string> FolderBundle::localization() { return std::nullopt; }

std::string FolderBundle::localizedString(const std::string& key, const std::string& value) {
  // Not built yet: the Localizable.strings tables. Until then every key falls
  // back the way a missing table does.
  return value.empty() ? key : value;
}

}  // namespace host
