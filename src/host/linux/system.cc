/*
 * Answers questions about the user's surroundings from the process environment: single variables,
 * the home folder and the preferred languages. Languages come from the locale variables, which are
 * split into locale names and turned one by one into language tags, keeping their order. Nothing
 * is cached, so each call sees the environment as it is then.
 */
#include "host/linux/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace host {
namespace {

// Stops at one character so that the root folder stays "/": "/home/u//" becomes "/home/u".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Empty parts are kept, so "de::fr" gives three; the language code drops the empty one later.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

LinuxSystem::LinuxSystem(std::string home) : home_(std::move(home)) {}

// A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> LinuxSystem::environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string LinuxSystem::homeDirectory() {
  if (!home_.empty()) return withoutTrailingSlashes(home_);
  const char* env = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the password database.
  if (env && *env) return withoutTrailingSlashes(env);
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_dir) return withoutTrailingSlashes(pw->pw_dir);
  return "/";
}

std::vector<std::string> LinuxSystem::preferredLanguages() {
  return preferredLanguagesFromEnvironment(
      [](const char* name) -> const char* { return std::getenv(name); });
}

std::string languageTagFromLocale(const std::string& locale) {
  std::string name = locale;
  // The cut comes before the comparisons, so that "C.UTF-8" is still recognised as "C" and gives
  // "en".
  size_t cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.resize(cut);
  if (name.empty()) return {};
  if (name == "C" || name == "POSIX") return "en";
  if (name == "zh_CN" || name == "zh_SG") return "zh-Hans";
  if (name == "zh_TW" || name == "zh_HK" || name == "zh_MO") return "zh-Hant";
  size_t underscore = name.find('_');
  if (underscore != std::string::npos) name[underscore] = '-';
  return name;
}

std::vector<std::string> preferredLanguagesFromEnvironment(const char* (*getenv)(const char*)) {
  auto value = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::vector<std::string> locales;
  std::string language = value("LANGUAGE");
  if (!language.empty()) {
    locales = split(language, ':');
  } else {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::string v = value(name);
      if (!v.empty()) {
        locales.push_back(v);
        // Only the first variable that is set counts; the later ones are not added as fallbacks.
        break;
      }
    }
  }
  std::vector<std::string> tags;
  for (const auto& locale : locales) {
    std::string tag = languageTagFromLocale(locale);
    if (!tag.empty()) tags.push_back(tag);
  }
  return tags;
}

}  // namespace host
