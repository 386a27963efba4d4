// The running-application snapshot and the process lookup on the real /proc,
// with about 100 and about 1000 extra sleeping processes.
//
// Each figure is a ratio to a floor measured in the same iteration, on the
// same process table: a bare loop that lists /proc and reads every
// /proc/<pid>/stat, and for the snapshot also reads the executable link of
// every process of our own user (the least any snapshot has to do). The
// counters:
//   ratio        time of the operation / time of its floor (goal: <= 1.5)
//   ns_per_proc  time of the operation per /proc entry (flat when linear)
//   procs        /proc entries during the run
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/linux/processes.h"
#include "launcher/app_delegate.h"
#include "sleeping_children.h"

namespace {

SleepingChildren gChildren;

std::vector<std::string> procEntries() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc");
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// The processes of our own real user, found before the timing starts so that
// the floor pays nothing for telling them apart.
std::vector<std::string> ownProcesses() {
  std::vector<std::string> own;
  const unsigned long uid = ::getuid();
  char path[320];
  char buffer[4096];
  for (const auto& name : procEntries()) {
    std::snprintf(path, sizeof path, "/proc/%s/status", name.c_str());
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    buffer[n] = '\0';
    const char* line = std::strstr(buffer, "\nUid:");
    if (line && std::strtoul(line + 5, nullptr, 10) == uid) own.push_back(name);
  }
  return own;
}

// The floor: list /proc and read every stat file; then read the executable
// link of each of `own`.
size_t floorLoop(const std::vector<std::string>* own) {
  size_t bytes = 0;
  char path[320];
  char buffer[2048];
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n > 0) bytes += static_cast<size_t>(n);
  }
  ::closedir(dir);
  if (own) {
    for (const auto& name : *own) {
      std::snprintf(path, sizeof path, "/proc/%s/exe", name.c_str());
      ssize_t n = ::readlink(path, buffer, sizeof buffer);
      if (n > 0) bytes += static_cast<size_t>(n);
    }
  }
  return bytes;
}

class NoLog : public host::Log {
 public:
  void nslog(std::string_view) override {}
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

using Clock = std::chrono::steady_clock;

// Runs `operation` and its floor back to back in every iteration; the
// benchmark's own time is the operation's.
template <typename Operation>
void measureAgainstFloor(benchmark::State& state, bool floorReadsExe, Operation operation) {
  gChildren.resize(static_cast<size_t>(state.range(0)));
  std::vector<std::string> own = ownProcesses();
  double operationNs = 0;
  double floorNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(floorLoop(floorReadsExe ? &own : nullptr));
    auto t1 = Clock::now();
    operation();
    auto t2 = Clock::now();
    double opNs = std::chrono::duration<double, std::nano>(t2 - t1).count();
    floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    operationNs += opNs;
    state.SetIterationTime(opNs / 1e9);
  }
  double procs = static_cast<double>(procEntries().size());
  double iterations = static_cast<double>(state.iterations());
  state.counters["procs"] = procs;
  state.counters["ratio"] = floorNs > 0 ? operationNs / floorNs : 0;
  state.counters["ns_per_proc"] = procs > 0 ? operationNs / iterations / procs : 0;
}

void BM_RunningApplicationsSnapshot(benchmark::State& state) {
  host::ProcProcesses processes;
  measureAgainstFloor(state, true, [&] {
    auto apps = processes.runningApplications();
    benchmark::DoNotOptimize(apps.data());
  });
}

void BM_GetProcessIdByName(benchmark::State& state) {
  host::ProcProcesses processes;
  NoLog log;
  host::Host host;
  host.log = &log;
  host.processes = &processes;
  cvn::AppDelegate delegate(host);
  measureAgainstFloor(state, false, [&] {
    benchmark::DoNotOptimize(delegate.getProcessIdByName(cvn::kMountWatchProcessName));
  });
}

BENCHMARK(BM_RunningApplicationsSnapshot)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetProcessIdByName)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gChildren.resize(0);
  return 0;
}
