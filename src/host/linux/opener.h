// Starting an application the way the system's `open -a PATH --args ...`
// does, without any `open` program: the application's executable is spawned
// directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class SpawnOpener : public Opener {
 public:
  // `environment`: what the started applications get, NAME=VALUE each; the
  // launcher passes the environment it received itself.
  explicit SpawnOpener(std::vector<std::string> environment);

  // `-a PATH [--args ARG...]`. PATH is a folder bundle (its
  // Contents/MacOS/<CFBundleExecutable>, else the bundle's name without
  // ".app") or an executable file. The program runs in a session of its own
  // with standard input, output and error on /dev/null; it is reaped when it
  // ends. false when the arguments name nothing runnable or the spawn fails.
  bool open(const std::vector<std::string>& arguments) override;

 private:
  std::vector<std::string> environment_;
};

// The program that `open -a PATH` runs for PATH; nullopt when there is none.
std::optional<std::string> executableForApplication(const std::string& path);

}  // namespace host
