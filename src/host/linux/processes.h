// Running applications and the process table read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/host.h"

namespace host {

class ProcProcesses : public Processes {
 public:
  // `procRoot`: where the proc file system is mounted ("/proc").
  explicit ProcProcesses(std::string procRoot = "/proc");

  // Processes of the current real user, not zombies, whose executable lies
  // directly in <X>.app/Contents/MacOS/, or whose executable is a dynamic
  // loader that was started with such a program (as the launcher starts a
  // program that has no execute bit); the identifier is the
  // CFBundleIdentifier of that innermost X.app, read when the process is
  // first seen and kept for as long as it runs. Ascending pid.
  std::vector<RunningApplication> runningApplications() override;
  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& bundleIdentifier) override;
  // SIGKILL at once, no wait. false for a pid that names no single process.
  bool forceTerminate(int32_t pid) override;
  // Every /proc/<pid> of the current real user that is not a zombie,
  // ascending pid.
  std::vector<ProcessEntry> processTable() override;
  // kill(2) for one process; pids below 1 (process groups, every process)
  // are refused with EINVAL.
  int kill(int32_t pid, int signal, int* error) override;

 private:
  // A process once seen as an application: what tells it apart from a later
  // process with the same pid (its start time, and the executable file, which
  // an exec replaces), and its identifier. Renaming the bundle or lazily
  // unmounting its drive changes none of them.
  struct KnownApplication {
    uint64_t startTime = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<std::string> identifier;
  };
  // For a program found in a bundle: whether it is a live process of our own
  // user, and what tells it apart (without its identifier yet).
  std::optional<KnownApplication> identify(int32_t pid);
  // Whether a known process still runs as the process it was.
  bool stillKnown(int32_t pid, const KnownApplication& known);
  // The program that the loader running as `pid` was started with, from
  // its command line; a relative path is taken from the process's folder.
  std::optional<std::string> programStartedBy(int32_t pid);

  std::string procRoot_;
  std::mutex mutex_;  // guards known_: start-up and the watch ask from two threads
  std::unordered_map<int32_t, KnownApplication> known_;
};

// What the launcher reads out of /proc/<pid>/stat: the command name (between
// the first "(" and the LAST ")", since the name itself may hold ")" and
// blanks) and the one-letter state after it. nullopt when malformed.
struct StatFields {
  std::string comm;
  char state = '?';
  // The start time (field 22, in clock ticks after boot); 0 when the line
  // ends before it.
  uint64_t startTime = 0;
};
std::optional<StatFields> parseStat(std::string_view stat);

// The program a dynamic loader's command line (/proc/<pid>/cmdline, NUL
// after each word) starts: the first word after the loader's own options
// (--argv0 NAME, --library-path PATH, ...). nullopt when the loader runs no
// program (--list, --verify, an option it does not know), when the word
// holds no "/", or when the line is cut short before it.
std::optional<std::string> programOfLoaderCommand(std::string_view cmdline);

// The real uid (first field of "Uid:") and the state letter ("State:") out of
// /proc/<pid>/status; nullopt when either line is missing.
struct StatusFields {
  unsigned long realUid = 0;
  char state = '?';
};
std::optional<StatusFields> parseStatus(std::string_view status);

}  // namespace host
