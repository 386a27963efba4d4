// The process table a process benchmark runs beside, and its anchor.
//
// Run the benchmarks in a PID namespace of their own (`./run bench` does):
// the table then holds only what the benchmark makes, so its counts are the
// ones it asks for.
//   ProcessTable::fillTo(n)   sleeping children until /proc lists n entries
//                             (they die with the benchmark)
//   AppProcesses              a few sleeping programs inside X.app bundles
//                             with an Info.plist, as the applications of a
//                             desktop session are
//   pgrepNs(name)             one `pgrep -x name` from spawn to exit, the
//                             anchor the figures are divided by
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sleeping_children.h"

extern char** environ;

// /proc entries (processes) right now.
inline size_t procCount() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
  }
  ::closedir(dir);
  return count;
}

class ProcessTable {
 public:
  // Adds or ends sleeping children so that /proc lists about `total`
  // entries (never fewer than what runs without them).
  void fillTo(size_t total) {
    size_t others = procCount() - children_.size();
    children_.resize(total > others ? total - others : 0);
  }

 private:
  SleepingChildren children_;
};

// Sleeping programs in bundles: a copy of sleep(1) as X.app/Contents/MacOS/X
// beside an XML Info.plist.
class AppProcesses {
 public:
  explicit AppProcesses(int count) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/cvn-bench-apps-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    root_ = tmpl;
    for (int i = 0; i < count; ++i) {
      std::string name = "Sleeper" + std::to_string(i);
      fs::path bundle = fs::path(root_) / (name + ".app");
      fs::create_directories(bundle / "Contents/MacOS");
      std::error_code error;
      fs::copy_file("/bin/sleep", bundle / "Contents/MacOS" / name, error);
      std::ofstream(bundle / "Contents/Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleIdentifier</key>\n\t<string>org.cvn.bench.sleeper"
          << i << "</string>\n\t<key>CFBundleExecutable</key>\n\t<string>" << name
          << "</string>\n</dict>\n</plist>\n";
      std::string program = (bundle / "Contents/MacOS" / name).string();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl(program.c_str(), name.c_str(), "infinity", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~AppProcesses() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  AppProcesses(const AppProcesses&) = delete;
  AppProcesses& operator=(const AppProcesses&) = delete;

 private:
  std::string root_;
  std::vector<pid_t> pids_;
};

// One `pgrep -x <name>` (output to /dev/null), spawn to exit, in ns; 0 when
// it could not be run.
inline double pgrepNs(const char* name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("pgrep"), const_cast<char*>("-x"), const_cast<char*>(name),
                  nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "pgrep", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}
