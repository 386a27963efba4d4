#include "host/linux/bundle.h"

#include <filesystem>

#include "host/bundle_layout.h"
#include "host/files.h"
#include "host/linux/own_executable.h"
#include "host/linux/strings_table.h"
#include "host/paths.h"
#include "host/plist.h"

namespace fs = std::filesystem;

namespace host {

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
  if (!executable_) return fs::current_path().string();
  if (auto bundle = bundle_layout::bundleOfExecutable(*executable_)) return *bundle;
  return fs::path(*executable_).parent_path().string();
}

std::optional<std::string> FolderBundle::pathForResource(const std::string& name,
                                                         const std::optional<std::string>& type) {
  if (name.empty() || paths::holdsNul(name) || (type && paths::holdsNul(*type))) {
    return std::nullopt;
  }
  std::string file = name;
  if (type && !type->empty()) file += "." + *type;
  std::string path = bundlePath() + "/Contents/Resources/" + file;
  if (!files::exists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> FolderBundle::infoValue(const std::string& key, bool localized) {
  if (localized) {
    if (auto path = localizedResourcePath("InfoPlist.strings")) {
      if (auto table = readStringsTable(*path)) {
        if (auto found = table->find(key); found != table->end()) return found->second;
      }
    }
  }
  auto doc = plist::Document::readFile(bundle_layout::infoPlistPath(bundlePath()));
  if (!doc) return std::nullopt;
  return doc->textValue(key);
}

std::string FolderBundle::displayNameAtPath(const std::string& path) {
  return bundle_layout::withoutAppExtension(fs::path(path).filename().string());
}

std::vector<std::string> FolderBundle::localizationCandidates() {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& language) {
    // A name that is no single folder name cannot be a .lproj folder.
    if (!paths::isSinglePathComponent(language)) return;
    for (const auto& known : candidates) {
      if (known == language) return;
    }
    candidates.push_back(language);
  };
  for (const auto& language : languages_) {
    // zh-Hans-CN, then zh-Hans, then zh.
    std::string tag = language;
    for (;;) {
      add(tag);
      size_t dash = tag.rfind('-');
      if (dash == std::string::npos) break;
      tag.resize(dash);
    }
  }
  auto doc = plist::Document::readFile(bundle_layout::infoPlistPath(bundlePath()));
  if (doc) {
    if (auto region = doc->textValue("CFBundleDevelopmentRegion")) add(*region);
  }
  add("en");
  add("Base");
  return candidates;
}

std::optional<std::string> FolderBundle::localization() {
  std::string resources = bundlePath() + "/Contents/Resources/";
  for (const auto& language : localizationCandidates()) {
    if (files::isDirectory(resources + language + ".lproj")) return language;
  }
  return std::nullopt;
}

std::optional<std::string> FolderBundle::localizedResourcePath(const std::string& file) {
  std::string resources = bundlePath() + "/Contents/Resources/";
  for (const auto& language : localizationCandidates()) {
    std::string path = resources;
    path.append(language).append(".lproj/").append(file);
    if (files::exists(path) && !files::isDirectory(path)) return path;
  }
  return std::nullopt;
}

std::string FolderBundle::localizedString(const std::string& key, const std::string& value) {
  if (auto path = localizedResourcePath("Localizable.strings")) {
    if (auto table = readStringsTable(*path)) {
      if (auto found = table->find(key); found != table->end()) return found->second;
    }
  }
  return value.empty() ? key : value;
}

}  // namespace host
