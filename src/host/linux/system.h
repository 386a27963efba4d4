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
  // $XDG_RUNTIME_DIR when usableRuntimeDirectory accepts it.
  std::optional<std::string> runtimeDirectory() override;
  std::optional<std::string> environmentVariable(const std::string& name) override;

 private:
  std::string home_;
};

// `value` (the variable's text, may be null) as a folder for the user's
// locks: an absolute path to a folder (a link to one counts) owned by the
// effective user and writable by neither group nor others. nullopt
// otherwise, so no other user can put a file of theirs where our lock goes.
std::optional<std::string> usableRuntimeDirectory(const char* value);

// The preferred languages from the locale variables: LANGUAGE (a colon
// list), else LC_ALL, LC_MESSAGES, LANG; an empty variable counts as unset.
// `getenv` is injectable for tests.
std::vector<std::string> preferredLanguagesFromEnvironment(const char* (*getenv)(const char*));

// One locale name as a language tag: "zh_CN.UTF-8" -> "zh-Hans",
// "pt_BR" -> "pt-BR", "C" -> "en". Empty when nothing is left.
std::string languageTagFromLocale(const std::string& locale);

}  // namespace host
