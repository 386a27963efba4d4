// The launcher binary from exec to exit, and its peak memory.
//
// BM_LauncherHeadless runs the real Start.app (a copy in a temporary drive
// folder, a temporary home, no display) with settings that take the shortest
// way out: no initFlagDir, so the ready-flag path is null, the alert is
// logged and the launcher quits. In the same iteration it runs tools/noop, a
// trivial C++ program built the same way, as the reference. The reported
// time is the launcher's; counters:
//   launcher_ms, noop_ms   mean exec-to-exit times
//   ratio                  launcher / noop
//   launcher_rss_kB        peak RSS of the launcher (wait4 rusage)
//   noop_rss_kB            peak RSS of the trivial program
//
// BM_LauncherXvfbRss runs the same bundle on a virtual X display (skipped
// without Xvfb and xdotool): GTK starts, the window with its splash and the
// failure alert are shown, and xdotool presses Return on the alert. Its time
// includes the polling for the alert and is no start-up figure; the counter
// that matters is launcher_rss_kB (peak RSS with the window up).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string buildDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

struct Exit {
  double seconds = 0;
  long maxRssKb = 0;
  int status = -1;
};

// A null-terminated array of pointers into `strings`, as exec wants it.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = cStrings(argv), envp = cStrings(env);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Exit reap(pid_t pid, Clock::time_point start) {
  Exit result;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) == pid) {
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.maxRssKb = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

Exit runToExit(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto start = Clock::now();
  pid_t pid = spawn(argv, env);
  if (pid < 0) return {};
  return reap(pid, start);
}

// A drive folder with a copy of the built bundle and a home folder, removed
// at exit.
class Drive {
 public:
  Drive() {
    std::string tmpl = (fs::temp_directory_path() / "cvn-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    fs::create_directories(root_ + "/home");
    fs::copy(buildDir() + "/Start.app", root_ + "/Start.app", fs::copy_options::recursive);
    // Everything but initFlagDir: the ready-flag path is null.
    std::ofstream(root_ + "/Start.app/Contents/Resources/cvn.ini", std::ios::trunc)
        << "modelType=driveCarry\ncvnAppName=Corvane\ncvnAppPath=Apps\ninitImg=splash\n"
           "initImg_CN=splash_cn\ninitImgType=png\ninitFlag=appRunning~\n";
  }
  ~Drive() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::string launcher() const { return root_ + "/Start.app/Contents/MacOS/Start"; }
  std::vector<std::string> env(const std::string& display = {}) const {
    std::vector<std::string> env{"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                 "NO_AT_BRIDGE=1"};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
  }

 private:
  std::string root_;
};

void BM_LauncherHeadless(benchmark::State& state) {
  Drive drive;
  const std::string noop = buildDir() + "/noop";
  double launcherTotal = 0, noopTotal = 0;
  long launcherRss = 0, noopRss = 0;
  for (auto _ : state) {
    Exit reference = runToExit({noop}, drive.env());
    Exit launcher = runToExit({drive.launcher()}, drive.env());
    if (reference.status != 0 || launcher.status != 0) {
      state.SkipWithError("a program did not exit with status 0");
      return;
    }
    state.SetIterationTime(launcher.seconds);
    launcherTotal += launcher.seconds;
    noopTotal += reference.seconds;
    launcherRss = std::max(launcherRss, launcher.maxRssKb);
    noopRss = std::max(noopRss, reference.maxRssKb);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["launcher_ms"] = launcherTotal / n * 1e3;
  state.counters["noop_ms"] = noopTotal / n * 1e3;
  state.counters["ratio"] = noopTotal > 0 ? launcherTotal / noopTotal : 0;
  state.counters["launcher_rss_kB"] = static_cast<double>(launcherRss);
  state.counters["noop_rss_kB"] = static_cast<double>(noopRss);
}
BENCHMARK(BM_LauncherHeadless)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

bool onPath(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(folder) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Xvfb on a display number it picks (-displayfd); ended at exit.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp"},
                 {"PATH=/usr/bin:/bin"});
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buffer[16];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!number.empty() && number.back() == '\n') name_ = ":" + number.substr(0, number.size() - 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The output of a short command.
std::string output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = cStrings(argv), envp = cStrings(env);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

void BM_LauncherXvfbRss(benchmark::State& state) {
  if (!onPath("Xvfb") || !onPath("xdotool")) {
    state.SkipWithError("Xvfb or xdotool is not installed");
    return;
  }
  Xvfb display;
  if (display.name().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Drive drive;
  std::vector<std::string> xenv{"DISPLAY=" + display.name(), "PATH=/usr/bin:/bin"};
  long rss = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    pid_t pid = spawn({drive.launcher()}, drive.env(display.name()));
    // The alert: the launcher's second visible window.
    std::string alert;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (alert.empty() && Clock::now() < deadline) {
      std::string ids =
          output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, xenv);
      for (size_t at = 0; at < ids.size();) {
        size_t end = ids.find('\n', at);
        std::string id = ids.substr(at, end - at);
        if (output({"xprop", "-id", id, "WM_WINDOW_ROLE"}, xenv).find("\"alert\"") !=
            std::string::npos) {
          alert = id;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (alert.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (alert.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      state.SkipWithError("the alert did not show");
      return;
    }
    output({"xdotool", "windowfocus", "--sync", alert, "key", "Return"}, xenv);
    Exit launcher = reap(pid, start);
    state.SetIterationTime(launcher.seconds);
    rss = std::max(rss, launcher.maxRssKb);
  }
  state.counters["launcher_rss_kB"] = static_cast<double>(rss);
}
BENCHMARK(BM_LauncherXvfbRss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
