// One running-application snapshot and one process lookup on the real /proc,
// at 150 processes (the machine this was first measured on had 153) and at
// 1150 (about 1000 more), with four applications among them.
//
// Anchor, measured in the same iteration on the same table: `pgrep -x`, from
// spawn to exit, looking for a name no process has. The reported time is the
// operation's; counters:
//   ratio      operation time / pgrep time (goal for the snapshot at about
//              1000 processes: <= 5 ms, well under one pgrep)
//   pgrep_ms   mean pgrep time
//   procs      /proc entries during the run
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "host/linux/processes.h"
#include "launcher/app_delegate.h"
#include "process_table.h"

namespace {

ProcessTable gTable;

class NoLog : public host::Log {
 public:
  void nslog(std::string_view) override {}
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

using Clock = std::chrono::steady_clock;

// Runs `operation` and the pgrep anchor back to back in every iteration.
template <typename Operation>
void measureAgainstPgrep(benchmark::State& state, const char* name, Operation operation) {
  AppProcesses apps(4);
  gTable.fillTo(static_cast<size_t>(state.range(0)));
  operation();  // the first sight of the applications is not what is measured
  double operationNs = 0;
  double pgrepTotalNs = 0;
  for (auto _ : state) {
    pgrepTotalNs += pgrepNs(name);
    auto t0 = Clock::now();
    operation();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    operationNs += ns;
    state.SetIterationTime(ns / 1e9);
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["procs"] = static_cast<double>(procCount());
  state.counters["ratio"] = pgrepTotalNs > 0 ? operationNs / pgrepTotalNs : 0;
  state.counters["pgrep_ms"] = iterations > 0 ? pgrepTotalNs / iterations / 1e6 : 0;
}

void BM_RunningApplicationsSnapshot(benchmark::State& state) {
  host::ProcProcesses processes;
  measureAgainstPgrep(state, "Corvane", [&] {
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
  measureAgainstPgrep(state, cvn::kMountWatchProcessName, [&] {
    benchmark::DoNotOptimize(delegate.getProcessIdByName(cvn::kMountWatchProcessName));
  });
}

BENCHMARK(BM_RunningApplicationsSnapshot)
    ->ArgName("procs")
    ->Arg(150)
    ->Arg(1150)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetProcessIdByName)
    ->ArgName("procs")
    ->Arg(150)
    ->Arg(1150)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gTable.fillTo(0);
  return 0;
}
