// cvn-drive check on the demo drive, the whole process from exec to exit,
// against the launcher's own start-up to its first way out on the same drive.
//
// The drive is laid out by tools/make_demo_drive.sh (cvn-drive assemble). The
// launcher runs from a second copy whose cvn.ini lacks initFlagDir: it reads
// its settings, looks at the running applications, shows (headless: logs) its
// splash and stops at the null ready-flag path with the alert logged, which
// is its shortest way through the same reading check does. Counters:
//   check_ms, launcher_ms   mean exec-to-exit times
//   ratio                   check / launcher (at most 1 is the aim)
//   check_cpu_ms, launcher_cpu_ms, cpu_ratio   the same for user + system time
//   check_rss_kB, launcher_rss_kB   peak RSS
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Exit {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system
  long maxRssKb = 0;
  int status = -1;
};

Exit runToExit(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Exit result;
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid) {
      result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      result.maxRssKb = usage.ru_maxrss;
      result.cpuSeconds =
          static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// The demo drive and a copy of it for the launcher, removed at exit.
class DemoDrive {
 public:
  explicit DemoDrive(const std::string& buildDir) {
    std::string tmpl = (fs::temp_directory_path() / "cvn-drive-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    std::string command = std::string(CVN_SOURCE_DIR) + "/tools/make_demo_drive.sh " + buildDir +
                          " " + root_ + "/demo >/dev/null 2>&1";
    ok = !root_.empty() && std::system(command.c_str()) == 0;
    if (!ok) return;
    fs::copy(drive(), root_ + "/launcher-drive", fs::copy_options::recursive);
    std::string ini = root_ + "/launcher-drive/Start.app/Contents/Resources/cvn.ini";
    std::ifstream in(ini);
    std::stringstream kept;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("initFlagDir=", 0) != 0) kept << line << "\n";
    }
    in.close();
    std::ofstream(ini, std::ios::trunc) << kept.str();
  }
  ~DemoDrive() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::string drive() const { return root_ + "/demo/drive"; }
  std::string launcher() const { return root_ + "/launcher-drive/Start.app/Contents/MacOS/Start"; }
  std::vector<std::string> env() const {
    return {"HOME=" + root_ + "/demo/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "NO_AT_BRIDGE=1"};
  }
  bool ok = false;

 private:
  std::string root_;
};

std::string benchBuildDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

void BM_DriveCheckVsLauncher(benchmark::State& state) {
  const std::string build = benchBuildDir();
  DemoDrive demo(build);
  if (!demo.ok) {
    state.SkipWithError("the demo drive could not be laid out");
    return;
  }
  const std::string cvnDrive = build + "/cvn-drive";
  double checkTotal = 0, launcherTotal = 0, checkCpu = 0, launcherCpu = 0;
  long checkRss = 0, launcherRss = 0;
  for (auto _ : state) {
    Exit check =
        runToExit({cvnDrive, "check", "--home", demo.env()[0].substr(5), demo.drive()}, demo.env());
    Exit launcher = runToExit({demo.launcher()}, demo.env());
    if (check.status != 0 || launcher.status != 0) {
      state.SkipWithError("check did not find the demo drive fit, or the launcher failed");
      return;
    }
    state.SetIterationTime(check.seconds);
    checkTotal += check.seconds;
    launcherTotal += launcher.seconds;
    checkCpu += check.cpuSeconds;
    launcherCpu += launcher.cpuSeconds;
    checkRss = std::max(checkRss, check.maxRssKb);
    launcherRss = std::max(launcherRss, launcher.maxRssKb);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["check_ms"] = checkTotal / n * 1e3;
  state.counters["launcher_ms"] = launcherTotal / n * 1e3;
  state.counters["ratio"] = launcherTotal > 0 ? checkTotal / launcherTotal : 0;
  state.counters["check_cpu_ms"] = checkCpu / n * 1e3;
  state.counters["launcher_cpu_ms"] = launcherCpu / n * 1e3;
  state.counters["cpu_ratio"] = launcherCpu > 0 ? checkCpu / launcherCpu : 0;
  state.counters["check_rss_kB"] = static_cast<double>(checkRss);
  state.counters["launcher_rss_kB"] = static_cast<double>(launcherRss);
}
BENCHMARK(BM_DriveCheckVsLauncher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
