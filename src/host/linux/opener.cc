#include "host/linux/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "host/bundle_layout.h"
#include "host/elf_file.h"
#include "host/paths.h"
#include "host/scoped_fd.h"

namespace host {
namespace {

// Frees the spawn attributes and file actions however open() leaves.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::optional<std::string> executableForApplication(const std::string& path) {
  struct stat info {};
  if (path.empty() || paths::holdsNul(path) || ::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  if (S_ISREG(info.st_mode)) return path;
  if (!S_ISDIR(info.st_mode)) return std::nullopt;

  std::optional<std::string> executable = bundle_layout::executablePath(path);
  if (!executable || ::stat(executable->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return executable;
}

std::optional<StartCommand> startCommandFor(const std::string& program) {
  if (program.empty() || paths::holdsNul(program)) return std::nullopt;
  if (::access(program.c_str(), X_OK) == 0) return StartCommand{program, {program}};

  std::string head(kInterpreterLineBytes, '\0');
  {
    ScopedFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    ssize_t n;
    do {
      n = ::pread(fd.get(), head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    head.resize(static_cast<size_t>(n));
  }
  if (head.compare(0, 2, "#!") == 0) {
    std::optional<ScriptLine> line = parseInterpreterLine(head);
    if (!line) return std::nullopt;
    StartCommand command{line->interpreter, {line->interpreter}};
    if (line->argument) command.leading.push_back(*line->argument);
    command.leading.push_back(program);
    return command;
  }
  std::optional<elf::ElfFile> elf = elf::readElfFile(program, nullptr, /*followLinks=*/true);
  if (!elf || !elf->interpreter || !elf::isLoadable(*elf, nullptr)) return std::nullopt;
  return StartCommand{*elf->interpreter, {*elf->interpreter, "--argv0", program, program}};
}

std::optional<ScriptLine> parseInterpreterLine(std::string_view head) {
  if (head.compare(0, 2, "#!") != 0) return std::nullopt;
  size_t end = head.find('\n');
  // A line that does not end within what the kernel reads is not one.
  if (end == std::string_view::npos) {
    if (head.size() >= kInterpreterLineBytes) return std::nullopt;
    end = head.size();
  }
  std::string_view line = head.substr(2, end - 2);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  size_t nameEnd = 0;
  while (nameEnd < line.size() && !blank(line[nameEnd])) ++nameEnd;
  if (nameEnd == 0 || line.find('\0') != std::string_view::npos) return std::nullopt;
  ScriptLine result;
  result.interpreter = std::string(line.substr(0, nameEnd));
  std::string_view rest = line.substr(nameEnd);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) result.argument = std::string(rest);
  return result;
}

SpawnOpener::SpawnOpener(std::vector<std::string> environment)
    : environment_(std::move(environment)) {}

bool SpawnOpener::open(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[0] != "-a") return false;
  size_t rest = 2;
  if (rest < arguments.size()) {
    if (arguments[rest] != "--args") return false;
    ++rest;
  }
  std::optional<std::string> executable = executableForApplication(arguments[1]);
  if (!executable) return false;
  std::optional<StartCommand> command = startCommandFor(*executable);
  if (!command) return false;

  // The arguments go to the program as they are: no shell sees them.
  std::vector<char*> argv;
  for (std::string& word : command->leading) argv.push_back(word.data());
  for (size_t i = rest; i < arguments.size(); ++i) {
    argv.push_back(const_cast<char*>(arguments[i].c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment_) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnSetup setup;
  // Its own session, so it outlives the launcher and no terminal signal of
  // the launcher's reaches it; clean signal state; only the three standard
  // streams, all on /dev/null.
  sigset_t none;
  sigemptyset(&none);
  // Every signal back to its default, SIGPIPE above all (the launcher
  // ignores it, and an ignored signal stays ignored across exec).
  sigset_t defaults;
  sigfillset(&defaults);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (posix_spawnattr_setflags(&setup.attributes, flags) != 0 ||
      posix_spawnattr_setsigmask(&setup.attributes, &none) != 0 ||
      posix_spawnattr_setsigdefault(&setup.attributes, &defaults) != 0) {
    return false;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0) {
      return false;
    }
  }
  if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) return false;

  pid_t pid = 0;
  if (posix_spawn(&pid, command->file.c_str(), &setup.actions, &setup.attributes, argv.data(),
                  envp.data()) != 0) {
    return false;
  }
  // Reap it when it ends, so no zombie of ours stays behind in the process
  // table, where it would still look like a running application.
  // Without a thread to spare (resources exhausted) the program still runs;
  // it is then left for process 1 to collect after we end.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return true;
}

}  // namespace host
