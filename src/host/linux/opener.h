// Starting an application the way the system's `open -a PATH --args ...`
// does, without any `open` program: the application's executable is spawned
// directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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
  // ".app") or a program file, started as startCommandFor says. The program
  // runs in a session of its own with standard input, output and error on
  // /dev/null; it is reaped when it ends. false when the arguments name
  // nothing that can be started or the spawn fails.
  bool open(const std::vector<std::string>& arguments) override;

 private:
  std::vector<std::string> environment_;
};

// The program file that `open -a PATH` runs for PATH; nullopt when there is
// none.
std::optional<std::string> executableForApplication(const std::string& path);

// How a program file is started with the argv a direct start gives it.
struct StartCommand {
  std::string file;                  // what is handed to exec
  std::vector<std::string> leading;  // the argv before the caller's arguments
};

// A drive may give its files no execute bit (FAT as desktops mount it).
// A program the user may execute runs as it is: {program, {program}}.
// Without the bit, an ELF program of this machine runs through the loader
// it names (PT_INTERP), which is told to give it `program` as argv[0]
// (--argv0); a "#!" script through the interpreter its first line names,
// with the one optional argument, as the kernel would start it. nullopt for
// anything else (a static program, another machine's, a plain file).
std::optional<StartCommand> startCommandFor(const std::string& program);

// What the kernel reads of a script to find its interpreter line.
inline constexpr size_t kInterpreterLineBytes = 256;

// A "#!" line: the interpreter, and everything after it up to the line's
// end (outer blanks and tabs dropped) as one argument, none when empty.
struct ScriptLine {
  std::string interpreter;
  std::optional<std::string> argument;
};
// Out of the first kInterpreterLineBytes of a file; nullopt when they hold
// no "#!" line that ends there (or at the end of a shorter file).
std::optional<ScriptLine> parseInterpreterLine(std::string_view head);

}  // namespace host
