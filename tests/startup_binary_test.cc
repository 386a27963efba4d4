// The launcher binary end to end, headless, in a temporary home folder with a
// bundle assembled by the test; its log, exit status and files are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

struct LauncherRun {
  int status = -1;  // exit status, or -1 when it did not end by itself
  std::string out;
  std::string err;
};

// Starts `exe` with HOME=home, no display and the `extra` variables
// ("NAME=value"), waits up to `deadline`.
LauncherRun runLauncher(const std::string& exe, const std::string& home, const TempDir& dir,
                        const std::vector<std::string>& extra = {},
                        std::chrono::seconds deadline = std::chrono::seconds(30)) {
  std::string outPath = dir / "stdout.txt", errPath = dir / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("HOME", home.c_str(), 1);
    // The autostart entry goes below the test home, never the user's own.
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    for (const std::string& variable : extra) ::putenv(const_cast<char*>(variable.c_str()));
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  LauncherRun run;
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

// The built Start.app copied onto a temporary "drive", with our own cvn.ini
// (or none).
class LauncherBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(dir / "drive");
    fs::copy(testing_support::buildDir() + "/Start.app", bundle, fs::copy_options::recursive);
  }
  void settings(const std::optional<std::string>& text) {
    std::string ini = bundle + "/Contents/Resources/cvn.ini";
    fs::remove(ini);
    if (text) writeFile(ini, *text);
  }
  LauncherRun run(const std::vector<std::string>& extra = {}) {
    return runLauncher(bundle + "/Contents/MacOS/Start", home, dir, extra);
  }
  // The texts of the system-log lines, without their time, name and ids.
  static std::vector<std::string> texts(const std::string& err) {
    static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Start\[\d+:\d+\] )");
    std::vector<std::string> result;
    std::string line;
    for (size_t start = 0; start < err.size();) {
      size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      line = err.substr(start, end - start);
      start = end + 1;
      std::smatch m;
      if (std::regex_search(line, m, head)) {
        result.push_back(m.suffix());
      } else if (!result.empty()) {
        result.back() += "\n" + line;  // a text that spans lines
      }
    }
    return result;
  }
  // The toolkit may make its cache folder; the launcher itself writes
  // nothing into the home folder on these ways out.
  bool launcherWroteNothing() const {
    for (const auto& entry : fs::directory_iterator(home)) {
      if (entry.path().filename() != ".cache") return false;
    }
    return true;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  TempDir dir;
  std::string home = dir / "home";
  std::string bundle = dir / "drive/Start.app";
};

TEST_F(LauncherBinary, NoSettingsFileAlertsAndExitsZero) {
  settings(std::nullopt);
  LauncherRun r = run();
  EXPECT_EQ(r.status, 0);
  auto lines = texts(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.front(), "appName = Start");
  EXPECT_TRUE(has(lines, "in applicationDidFinishLaunching(), iniPath = (null)"));
  EXPECT_TRUE(has(lines, "in applicationDidFinishLaunching(), ini file lost, close app."));
  // Headless, the alert's two texts go to the log.
  bool alerted = false;
  for (const auto& line : lines) alerted |= line.find("headless: alert") == 0;
  EXPECT_TRUE(alerted) << r.err;
  EXPECT_FALSE(has(lines, "loadConfigFile"));
  EXPECT_TRUE(launcherWroteNothing()) << r.err;
}

TEST_F(LauncherBinary, NullFlagPathAlertsAfterTheSplashAndExitsZero) {
  settings("initImg=splash\ninitImgType=png\ninitFlag=appRunning~\n");
  LauncherRun r = run();
  EXPECT_EQ(r.status, 0);
  auto lines = texts(r.err);
  EXPECT_TRUE(has(lines, "in applicationDidFinishLaunching(), [dictionary count] = 3"));
  EXPECT_TRUE(has(lines, "imagePath: splash.png"));
  EXPECT_TRUE(has(lines, "getCvnFlagPath: dir no find"));
  EXPECT_TRUE(
      has(lines, "in applicationDidFinishLaunching(), getCvnFlagPath return nil, close app."));
  EXPECT_FALSE(has(lines, "launchCVN2"));
  EXPECT_TRUE(launcherWroteNothing()) << r.err;
}

// The toolkit is a module of the bundle, opened only when a display is
// named. The dynamic loader's own report (LD_DEBUG=files) lists every
// object the process loaded.
TEST_F(LauncherBinary, WindowModuleIsOpenedOnlyWhenADisplayIsNamed) {
  settings("initImg=splash\ninitImgType=png\ninitFlag=appRunning~\n");
  const std::string end =
      "in applicationDidFinishLaunching(), getCvnFlagPath return nil, close app.";
  auto loaded = [](const LauncherRun& r, const std::string& name) {
    return r.err.find("file=" + name) != std::string::npos;
  };
  auto modulesLines = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("no window: cannot open the GTK module: ", 0) == 0;
    });
  };

  // No display: no toolkit, not even GLib, in the process.
  LauncherRun headless = run({"LD_DEBUG=files"});
  EXPECT_EQ(headless.status, 0);
  ASSERT_TRUE(loaded(headless, "libplist-2.0.so")) << "no loader report:\n" << headless.err;
  for (const std::string& name : {bundle + "/Contents/Frameworks/StartGtk.so",
                                  std::string("libgtk"), std::string("libglib")}) {
    EXPECT_FALSE(loaded(headless, name)) << name << " loaded:\n" << headless.err;
  }
  EXPECT_TRUE(has(texts(headless.err), end)) << headless.err;

  // A display that cannot be reached: the module is opened, GTK finds no
  // display, and the run goes on headless without a line of its own.
  LauncherRun unreachable = run({"DISPLAY=:65000", "LD_DEBUG=files"});
  EXPECT_EQ(unreachable.status, 0);
  EXPECT_TRUE(loaded(unreachable, bundle + "/Contents/Frameworks/StartGtk.so")) << unreachable.err;
  EXPECT_EQ(modulesLines(texts(unreachable.err)), 0);
  EXPECT_TRUE(has(texts(unreachable.err), end)) << unreachable.err;

  // A machine without GTK (here: a bundle without its module): one line,
  // then the same run headless.
  fs::remove(bundle + "/Contents/Frameworks/StartGtk.so");
  for (const char* display : {"DISPLAY=:65000", "WAYLAND_DISPLAY=wayland-65000"}) {
    LauncherRun missing = run({display});
    EXPECT_EQ(missing.status, 0) << display;
    auto lines = texts(missing.err);
    EXPECT_EQ(modulesLines(lines), 1) << missing.err;
    EXPECT_TRUE(has(lines, end)) << missing.err;
    bool alerted = false;
    for (const auto& line : lines) alerted |= line.find("headless: alert") == 0;
    EXPECT_TRUE(alerted) << missing.err;
  }
}

TEST_F(LauncherBinary, LogLinesKeepTheirOrderAndLayout) {
  settings("a=1\r\nb=2");
  LauncherRun r = run();
  EXPECT_EQ(r.status, 0);
  auto lines = texts(r.err);
  std::vector<std::string> expected = {
      "loadConfigFile",     "fileContents = a=1\r\nb=2",      "ui = 3",
      "key = a, value = 1", "string does not contain \"=\" ", "key = b, value = 2"};
  auto first = std::find(lines.begin(), lines.end(), "loadConfigFile");
  ASSERT_NE(first, lines.end()) << r.err;
  ASSERT_GE(lines.end() - first, static_cast<long>(expected.size()));
  // "fileContents" spans two physical lines of the log (CR LF inside).
  std::vector<std::string> got(first, first + expected.size());
  got[1].erase(std::remove(got[1].begin(), got[1].end(), '\n'), got[1].end());
  expected[1] = "fileContents = a=1\rb=2";
  EXPECT_EQ(got, expected);
}

}  // namespace
