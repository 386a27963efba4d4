// Running applications and the process table read from /proc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

class ProcProcesses : public Processes {
 public:
  // `procRoot`: where the proc file system is mounted ("/proc").
  explicit ProcProcesses(std::string procRoot = "/proc");

  // Processes of the current real user, not zombies, whose executable lies
  // directly in <X>.app/Contents/MacOS/; the identifier is the
  // CFBundleIdentifier of that innermost X.app. Ascending pid.
  std::vector<RunningApplication> runningApplications() override;
  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& bundleIdentifier) override;
  // SIGKILL at once, no wait. false for a pid that names no single process.
  bool forceTerminate(int32_t pid) override;
  // Every /proc/<pid> that is not a zombie, ascending pid.
  std::vector<ProcessEntry> processTable() override;
  // kill(2) for one process; pids below 1 (process groups, every process)
  // are refused with EINVAL.
  int kill(int32_t pid, int signal, int* error) override;

 private:
  std::string procRoot_;
};

// What the launcher reads out of /proc/<pid>/stat: the command name (between
// the first "(" and the LAST ")", since the name itself may hold ")" and
// blanks) and the one-letter state after it. nullopt when malformed.
struct StatFields {
  std::string comm;
  char state = '?';
};
std::optional<StatFields> parseStat(std::string_view stat);

// The real uid (first field of "Uid:") and the state letter ("State:") out of
// /proc/<pid>/status; nullopt when either line is missing.
struct StatusFields {
  unsigned long realUid = 0;
  char state = '?';
};
std::optional<StatusFields> parseStatus(std::string_view status);

}  // namespace host
