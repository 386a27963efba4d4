// Sleeping children that make the process table bigger for a benchmark; they
// die with the benchmark (and are killed and reaped when it shrinks them).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

class SleepingChildren {
 public:
  ~SleepingChildren() { resize(0); }

  size_t size() const { return pids_.size(); }

  void resize(size_t count) {
    while (pids_.size() > count) {
      ::kill(pids_.back(), SIGKILL);
      ::waitpid(pids_.back(), nullptr, 0);
      pids_.pop_back();
    }
    while (pids_.size() < count) {
      pid_t pid = ::fork();
      if (pid < 0) return;
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
  }

 private:
  std::vector<pid_t> pids_;
};
