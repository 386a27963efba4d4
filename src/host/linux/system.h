#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class LinuxSystem : public System {
 public:
  // `home`: empty means $HOME, else the password database.
  explicit LinuxSystem(std::string home = {});
  std::string homeDirectory() override;
  std::vector<std::string> preferredLanguages() override;
  std::optional<std::string> environmentVariable(const std::string& name) override;

 private:
  std::string home_;
};

// The preferred languages from the locale variables: LANGUAGE (a colon
// list), else LC_ALL, LC_MESSAGES, LANG; an empty variable counts as unset.
// `getenv` is injectable for tests.
std::vector<std::string> preferredLanguagesFromEnvironment(const char* (*getenv)(const char*));

// One locale name as a language tag: "zh_CN.UTF-8" -> "zh-Hans",
// "pt_BR" -> "pt-BR", "C" -> "en". Empty when nothing is left.
std::string languageTagFromLocale(const std::string& locale);

}  // namespace host
