// The readiness watch: what one check costs, and how long the launcher takes
// to quit once the ready flag is there.
//
// BM_WatchCheck runs single checks inline (no pause, the main queue's items
// dropped) with the real running-application service on the real /proc, at
// 150 processes (the machine this was first measured on had 153) and at 1150
// (about 1000 more), four applications among them, in the two phases that
// differ in work: before the watched application is seen (the watched
// application asked, two existence tests) and after a hand-over (the watched
// application and the main one asked). Anchor, measured in the same
// iteration on the same table: one `pgrep -x Corvane`, spawn to exit.
// Counters:
//   ratio        check time / pgrep time (goal at about 1000 processes:
//                <= 5 ms)
//   pgrep_ms     mean pgrep time
//   procs        /proc entries during the run
//
// BM_ReadyToExit starts a real watch (real clock, main queue, a serial
// queue of its own) and creates the ready flag at a different point of the
// one-second cycle in each iteration; the time reported is from the flag's
// creation to the termination request coming due on the main queue. The
// design bounds it at one second plus one check. Counters:
//   max_ms       the longest of the iterations
//   bound_ratio  max / (1 s + the mean check time measured by BM_WatchCheck
//                at 150 processes); at most 1 is in bound
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "host/linux/dispatch.h"
#include "host/linux/processes.h"
#include "launcher/app_delegate.h"
#include "process_table.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

ProcessTable gTable;
constexpr int64_t kMachineProcs = 150;

class NoLog : public host::Log {
 public:
  void nslog(std::string_view) override {}
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

class NoSleep : public host::Clock {
 public:
  void sleepFor(std::chrono::nanoseconds) override {}
  std::chrono::steady_clock::time_point now() override { return {}; }
};

// Runs each item at once on the calling thread, so one checkCVNReady call is
// exactly one check.
class InlineQueue : public host::SerialQueue {
 public:
  const std::string& label() const override { return label_; }
  void async(std::function<void()> work) override { work(); }

 private:
  std::string label_ = "cvnQueue";
};

// Drops what the check hands to the main queue (the window level, the next
// check's arming): the next iteration is the next check.
class DroppingDispatch : public host::Dispatch {
 public:
  void asyncMain(std::function<void()>) override {}
  std::shared_ptr<host::SerialQueue> createSerialQueue(const std::string&) override {
    return std::make_shared<InlineQueue>();
  }
  void terminateAfterDelay0() override {}
};

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-watch-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::atomic<double> gMeanCheckNs{0};

void BM_WatchCheck(benchmark::State& state) {
  AppProcesses apps(4);
  gTable.fillTo(static_cast<size_t>(state.range(0)));
  const bool handedOver = state.range(1) != 0;
  std::string dir = makeTempDir();
  NoLog log;
  NoSleep clock;
  DroppingDispatch dispatch;
  host::ProcProcesses processes;
  host::RealFiles files;
  host::Host host;
  host.log = &log;
  host.files = &files;
  host.clock = &clock;
  host.dispatch = &dispatch;
  host.processes = &processes;
  cvn::AppDelegate delegate(host);
  auto queue = dispatch.createSerialQueue("cvnQueue");
  const std::string ready = dir + "/appRunning~";
  const std::string handOver = dir + "/launcherToCvnFlag~";

  processes.runningApplications();  // the first sight of the applications is not measured
  double checkNs = 0, pgrepTotalNs = 0;
  for (auto _ : state) {
    // Always a middle check: never the first (window level) nor the limit.
    delegate.count = 5;
    delegate._gp_bIsAppStartRun = handedOver;
    delegate._gp_bIsReadLauncherToCvnFlag = handedOver;
    delegate._gp_bIsCvnStartRun = false;
    pgrepTotalNs += pgrepNs("Corvane");
    auto t0 = SteadyClock::now();
    delegate.checkCVNReady(queue, ready, handOver);
    double ns = std::chrono::duration<double, std::nano>(SteadyClock::now() - t0).count();
    checkNs += ns;
    state.SetIterationTime(ns / 1e9);
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["procs"] = static_cast<double>(procCount());
  state.counters["ratio"] = pgrepTotalNs > 0 ? checkNs / pgrepTotalNs : 0;
  state.counters["pgrep_ms"] = iterations > 0 ? pgrepTotalNs / iterations / 1e6 : 0;
  if (state.range(0) == kMachineProcs && !handedOver && iterations > 0) {
    gMeanCheckNs = checkNs / iterations;
  }
  std::filesystem::remove_all(dir);
}

void BM_ReadyToExit(benchmark::State& state) {
  gTable.fillTo(static_cast<size_t>(kMachineProcs));
  std::string dir = makeTempDir();
  const std::string ready = dir + "/appRunning~";
  const std::string handOver = dir + "/launcherToCvnFlag~";
  NoLog log;
  host::RealClock clock;
  host::ProcProcesses processes;
  SteadyClock::time_point terminatedAt;
  std::unique_ptr<host::MainDispatch> dispatch;
  dispatch = std::make_unique<host::MainDispatch>([&] {
    terminatedAt = SteadyClock::now();
    dispatch->quit();
  });
  host::RealFiles files;
  host::Host host;
  host.log = &log;
  host.files = &files;
  host.clock = &clock;
  host.dispatch = dispatch.get();
  host.processes = &processes;
  // Each watch's delegate stays until the end, since its queue's thread may
  // still be finishing the last check when the termination comes due.
  std::vector<std::unique_ptr<cvn::AppDelegate>> delegates;

  // Spread the flag's creation over the one-second cycle.
  const int offsetsMs[] = {50, 250, 500, 750, 950};
  int round = 0;
  double maxMs = 0;
  for (auto _ : state) {
    std::filesystem::remove(ready);
    delegates.push_back(std::make_unique<cvn::AppDelegate>(host));
    auto queue = dispatch->createSerialQueue("cvnQueue");
    auto start = SteadyClock::now();
    delegates.back()->checkCVNReady(queue, ready, handOver);
    // The first check ends about one second after the start.
    auto createAt = start + std::chrono::milliseconds(1000 + offsetsMs[round++ % 5]);
    SteadyClock::time_point createdAt;
    std::thread writer([&] {
      std::this_thread::sleep_until(createAt);
      createdAt = SteadyClock::now();
      std::ofstream(ready).flush();
    });
    dispatch->run();
    writer.join();
    double seconds = std::chrono::duration<double>(terminatedAt - createdAt).count();
    maxMs = std::max(maxMs, seconds * 1e3);
    state.SetIterationTime(seconds);
  }
  state.counters["max_ms"] = maxMs;
  double bound = 1.0e3 + gMeanCheckNs / 1e6;
  state.counters["bound_ratio"] = maxMs / bound;
  std::filesystem::remove_all(dir);
  // The delegates and the main queue are left to the process's end: a
  // queue's thread may still be returning from its last check.
  for (auto& delegate : delegates) (void)delegate.release();
  (void)dispatch.release();
}

BENCHMARK(BM_WatchCheck)
    ->ArgsProduct({{kMachineProcs, 1150}, {0, 1}})
    ->ArgNames({"procs", "handed_over"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadyToExit)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gTable.fillTo(0);
  return 0;
}
