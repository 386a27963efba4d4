// The launcher binary end to end, headless, in a temporary home folder with a
// bundle assembled by the test; its log, exit status and files are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "host/elf_file.h"
#include "host/linux/display_probe.h"
#include "support/elf_damage.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// A display server that has hung: it listens on a UNIX socket and either
// never accepts connections, or accepts them, sends `answer` (the start of
// what a server says, or nothing) and then nothing more.
class SilentServer {
 public:
  SilentServer(const std::string& path, bool accepts, std::string answer = "")
      : path_(path), answer_(std::move(answer)) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = listener_ >= 0 &&
                 ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
    if (listening_ && accepts) {
      thread_ = std::thread([this] {
        while (!stop_) {
          pollfd entry = {listener_, POLLIN, 0};
          if (::poll(&entry, 1, 50) > 0) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            held_.push_back(fd);
            // A server speaks once the client has: what the client sent
            // first (an X connection's set-up request) is taken, within a
            // second, before the answer goes.
            pollfd request = {fd, POLLIN, 0};
            if (!answer_.empty() && ::poll(&request, 1, 1000) > 0) {
              char taken[4096];
              (void)::recv(fd, taken, sizeof taken, MSG_DONTWAIT);
            }
            // As much as the socket takes at once; a client that has gone
            // gets no signal here.
            for (size_t sent = 0; sent < answer_.size();) {
              ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
              if (n <= 0) break;
              sent += static_cast<size_t>(n);
            }
          }
        }
      });
    }
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    fs::remove(path_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool listening() const { return listening_; }

 private:
  std::string path_;
  std::string answer_;
  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;  // only the thread touches it until it is joined
};

struct LauncherRun {
  int status = -1;  // exit status, or -1 when it did not end by itself
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// Where the launcher's standard output and error go.
enum class Output {
  kFiles,       // stdout.txt and stderr.txt in the test's folder
  kClosedPipe,  // both into one pipe whose reader has gone (`Start 2>&1 | head -0`)
  kClosed,      // standard input, output and error all closed
};

// Starts `exe` with HOME=home, no display and the `extra` variables
// ("NAME=value"), waits up to `deadline`.
// `loader`: started through that loader (`loader exe`), as autorun.sh does
// on a drive without execute bits. `whileRunning` is called with the
// launcher's pid once it has been started.
LauncherRun runLauncher(const std::string& exe, const std::string& home, const TempDir& dir,
                        const std::vector<std::string>& extra = {},
                        std::chrono::seconds deadline = std::chrono::seconds(30),
                        Output output = Output::kFiles, const std::string& loader = {},
                        const std::function<void(pid_t)>& whileRunning = {}) {
  std::string outPath = dir / "stdout.txt", errPath = dir / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (output == Output::kClosedPipe) {
      int ends[2];
      if (::pipe(ends) != 0) ::_exit(126);
      ::close(ends[0]);
      ::dup2(ends[1], 1);
      ::dup2(ends[1], 2);
      // As a shell starts it: SIGPIPE at its default, which ends the process.
      ::signal(SIGPIPE, SIG_DFL);
    } else if (output == Output::kClosed) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    } else {
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
    }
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
    if (loader.empty()) {
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(loader.c_str(), loader.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  if (whileRunning) whileRunning(pid);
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
  if (status != -1 && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  if (output == Output::kFiles) {
    run.out = readFile(outPath);
    run.err = readFile(errPath);
  }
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
  LauncherRun run(const std::vector<std::string>& extra = {}, Output output = Output::kFiles,
                  const std::string& loader = {},
                  const std::function<void(pid_t)>& whileRunning = {}) {
    return runLauncher(bundle + "/Contents/MacOS/Start", home, dir, extra, std::chrono::seconds(30),
                       output, loader, whileRunning);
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
  static long countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  // Settings that start the bundle's Corvane.app (fakeapp), which records
  // its start and makes the ready flag at once: the whole job in a second.
  void withApplication() {
    settings(
        "modelType=driveCarry\ncvnAppName=Corvane\ninitImg=splash\ninitImgType=png\n"
        "initFlagDir=.corvane\ninitFlag=appRunning~\n");
    fs::create_directories(home + "/.corvane");
    testing_support::makeBundle(
        bundle + "/Contents/Resources", "Corvane", "2.corvane.orl.quill.app",
        testing_support::fakeAppProgram(),
        {{"fakeapp.conf", "pid_file=" + appPidFile + "\ncreate_file=" + home +
                              "/.corvane/appRunning~\nexit_after_ms=3000\n"}});
  }
  // Ends the started application (so the next run does not find it running).
  void endApplication() {
    if (!fs::exists(appPidFile)) return;
    const pid_t app = std::stoi(readFile(appPidFile));
    ::kill(app, SIGKILL);
    EXPECT_TRUE(testing_support::waitFor([&] { return !testing_support::isRunning(app); }));
  }
  // The whole job was done: the application ran and the watch saw its flag.
  bool jobDone(const LauncherRun& r) const {
    return r.status == 0 && fs::exists(appPidFile) &&
           r.err.find("fileExistsAtPath, path = " + home + "/.corvane/appRunning~") !=
               std::string::npos;
  }

  TempDir dir;
  std::string home = dir / "home";
  std::string bundle = dir / "drive/Start.app";
  std::string appPidFile = dir / "app.pid";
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
  // The carried libplist, named by its place beside the launcher.
  const std::string plist = bundle + "/Contents/MacOS/../Frameworks/libplist-2.0.so";
  ASSERT_TRUE(loaded(headless, plist)) << "no loader report:\n" << headless.err;
  for (const std::string& name : {bundle + "/Contents/Frameworks/StartGtk.so",
                                  std::string("libgtk"), std::string("libglib")}) {
    EXPECT_FALSE(loaded(headless, name)) << name << " loaded:\n" << headless.err;
  }
  EXPECT_TRUE(has(texts(headless.err), end)) << headless.err;

  // Empty names name no display.
  LauncherRun empty = run({"DISPLAY=", "WAYLAND_DISPLAY=", "LD_DEBUG=files"});
  EXPECT_EQ(empty.status, 0);
  ASSERT_TRUE(loaded(empty, plist)) << "no loader report:\n" << empty.err;
  EXPECT_FALSE(loaded(empty, bundle + "/Contents/Frameworks/StartGtk.so")) << empty.err;
  EXPECT_EQ(countStarting(texts(empty.err), "no window: "), 0) << empty.err;
  EXPECT_TRUE(has(texts(empty.err), end)) << empty.err;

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

// Headless, the loader maps glibc and the carried libplist and no libm: the
// launcher answers libplist's one libm function (fmin) itself, and the
// carried copy names libc in libm's place. With every symbol bound at load
// (LD_BIND_NOW) a function libplist needs and no one provides would stop
// the run before its first line.
TEST_F(LauncherBinary, HeadlessRunMapsNoLibm) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "libm is named where the runtime's rounding mode is not answered by us";
#endif
  settings("initFlagDir=.corvane\n");
  LauncherRun r = run({"LD_BIND_NOW=1", "LD_DEBUG=files,bindings"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(texts(r.err),
                  "in applicationDidFinishLaunching(), getCvnFlagPath return nil, close app."))
      << r.err;
  ASSERT_NE(r.err.find("file=" + bundle + "/Contents/MacOS/../Frameworks/libplist-2.0.so"),
            std::string::npos)
      << "no loader report";
  // A sanitizer's runtime needs libm itself.
  if (r.err.find("file=libasan") == std::string::npos &&
      r.err.find("file=libtsan") == std::string::npos) {
    EXPECT_EQ(r.err.find("file=libm.so.6"), std::string::npos) << r.err;
  }
  const std::regex fminBinding(
      "binding file [^\n]*/Frameworks/libplist-2\\.0\\.so\\.[0-9]+ \\[0\\] "
      "to [^\n]*/Contents/MacOS/Start \\[0\\]: normal symbol `fmin'");
  EXPECT_TRUE(std::regex_search(r.err, fminBinding)) << r.err;
}

// A module cut short (copied to a drive that ran out of space) or damaged
// inside is never handed to the loader, which would map pages past its end
// and die of SIGBUS, crash on the damage (SIGSEGV) or stop on its own
// assertion: the same line as for a missing module, naming the damage, and
// the job runs headless.
TEST_F(LauncherBinary, CutShortOrDamagedWindowModuleIsNotLoaded) {
  withApplication();
  const std::string module = bundle + "/Contents/Frameworks/StartGtk.so";
  const std::string whole = readFile(module);
  std::vector<testing_support::ElfDamage> rows = testing_support::elfDamages();
  rows.push_back({"cut short", "past the end of the file"});
  for (const testing_support::ElfDamage& damage : rows) {
    SCOPED_TRACE(damage.name);
    writeFile(module, whole);
    if (std::string(damage.name) == "cut short") {
      fs::resize_file(module, 8192);
    } else {
      std::string error;
      ASSERT_TRUE(testing_support::damageElf(module, damage, &error)) << error;
    }
    fs::remove(appPidFile);
    LauncherRun r = run({"DISPLAY=:65000"});
    auto lines = texts(r.err);
    EXPECT_EQ(countStarting(lines, "no window: cannot open the GTK module: " + module + ": "), 1)
        << r.err;
    EXPECT_NE(r.err.find(damage.why), std::string::npos) << r.err;
    EXPECT_TRUE(jobDone(r)) << r.status << "\n" << r.err;
    endApplication();
  }
}

// The module is bound whole when it is opened: on a machine whose GTK lacks
// a call the module makes, the loader says so then, and the job runs
// headless with the same line as for a missing module. Bound call by call,
// the process would end at that call (exit 127, the job not done).
TEST_F(LauncherBinary, WindowModuleCallingWhatNoLibraryHasIsNotLoaded) {
  withApplication();
  const std::string module = bundle + "/Contents/Frameworks/StartGtk.so";
  fs::copy_file(testing_support::buildDir() + "/module_missing_call.so", module,
                fs::copy_options::overwrite_existing);
  LauncherRun r = run({"DISPLAY=:65000"});
  EXPECT_EQ(countStarting(texts(r.err), "no window: cannot open the GTK module: "), 1) << r.err;
  EXPECT_NE(r.err.find("cvn_test_call_no_library_has"), std::string::npos) << r.err;
  EXPECT_TRUE(jobDone(r)) << r.status << "\n" << r.err;
  endApplication();
}

// A display server that has hung (or a stale forwarded display) holds the
// launcher at most a few seconds: one line names it, and the whole job runs
// headless.
TEST_F(LauncherBinary, DisplayThatNeverAnswersRunsTheJobHeadless) {
  withApplication();
  struct Case {
    const char* what;
    std::string variable;  // NAME=value
    std::string socket;
    bool accepts;
  };
  const Case cases[] = {
      {"X server that accepts and never answers", "DISPLAY=:61", "/tmp/.X11-unix/X61", true},
      {"X server that never accepts", "DISPLAY=unix:62.0", "/tmp/.X11-unix/X62", false},
      {"Wayland compositor that never answers", "WAYLAND_DISPLAY=" + (dir / "wl-0"), dir / "wl-0",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentServer server(c.socket, c.accepts);
    ASSERT_TRUE(server.listening());
    fs::remove(appPidFile);
    LauncherRun r = run({c.variable});
    const std::string name = c.variable.substr(c.variable.find('=') + 1);
    EXPECT_EQ(
        countStarting(texts(r.err), "no window: the display " + name + " did not answer within "),
        1)
        << r.err;
    EXPECT_TRUE(jobDone(r)) << r.status << "\n" << r.err;
    endApplication();
  }
}

// What an X server answers a connection: Success with one screen of one
// TrueColor visual, the least that Xlib and xcb take.
std::string x11SetupReply() {
  std::string data;
  auto u8 = [&](unsigned v) { data.push_back(static_cast<char>(v)); };
  auto u16 = [&](unsigned v) {
    u8(v & 0xff);
    u8(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  // Release, resource-id base and mask, motion buffer size.
  for (uint32_t v : {12000000u, 0x00200000u, 0x001fffffu, 256u}) u32(v);
  u16(4);      // vendor's length
  u16(65535);  // maximum request length
  // Screens, formats, image byte order, bitmap bit order, scanline unit and
  // pad, first and last keycode, 4 unused.
  for (unsigned v : {1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0}) u8(v);
  data += "fake";
  for (unsigned v : {24, 32, 32, 0, 0, 0, 0, 0}) u8(v);  // the pixmap format
  // The screen: root, colormap, white and black pixels, input masks.
  for (uint32_t v : {0x100u, 0x20u, 0xffffffu, 0u, 0u}) u32(v);
  for (unsigned v : {1024, 768, 270, 203, 1, 1}) u16(v);  // size, millimetres, colormaps
  u32(0x21);                                              // root visual
  for (unsigned v : {0, 0, 24, 1}) u8(v);  // backing stores, save unders, root depth, depths
  u8(24);
  u8(0);
  u16(1);
  u32(0);  // depth 24 with one visual
  u32(0x21);
  u8(4);  // TrueColor
  u8(8);
  u16(256);
  for (uint32_t v : {0xff0000u, 0xff00u, 0xffu, 0u}) u32(v);
  std::string reply = {1, 0, 11, 0, 0, 0, static_cast<char>(data.size() / 4), 0};
  return reply + data;
}

// What an X server answers a connection it refuses: Failed, with its reason.
std::string x11RefusedReply() {
  std::string reason = "No protocol specified\n";
  reason.resize((reason.size() + 3) / 4 * 4, '\0');
  const char length = static_cast<char>(reason.size() / 4);
  return std::string{0, 22, 11, 0, 0, 0, length, 0} + reason;
}

// A probe for the display of `variables` ("NAME=value"), as the launcher
// makes it.
std::optional<std::string> probe(const std::map<std::string, std::string>& variables,
                                 std::chrono::milliseconds bound = host::kDisplayAnswerBound) {
  return host::silentDisplay(
      [&](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
      },
      bound);
}

// Only a whole first answer counts: the X set-up reply to the length its
// header gives, the Wayland sync's done event.
TEST(DisplayProbe, OnlyAWholeAnswerCounts) {
  TempDir dir;
  const std::string reply = x11SetupReply();
  const std::string refusal = {0, 4, 11, 0, 0, 0, 1, 0, 'n', 'o', 'p', 'e'};
  auto words = [](std::initializer_list<uint32_t> values) {
    std::string bytes;
    for (uint32_t v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    return bytes;
  };
  const std::string done = words({2, 12u << 16, 1});
  const std::string deleted = words({1, (12u << 16) | 1, 2});
  struct Case {
    const char* what;
    bool wayland;
    std::string answer;
    bool answered;
  };
  const Case cases[] = {
      {"one byte", false, "\x01", false},
      {"100 000 bytes of junk", false, std::string(100000, 'x'), false},
      {"set-up reply one byte short", false, reply.substr(0, reply.size() - 1), false},
      {"whole set-up reply", false, reply, true},
      {"whole refusal", false, refusal, true},
      {"another event only", true, deleted, false},
      {"done event cut short", true, done.substr(0, 10), false},
      {"done event", true, deleted + done, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string socket = c.wayland ? dir / "wl-1" : "/tmp/.X11-unix/X70";
    SilentServer server(socket, true, c.answer);
    ASSERT_TRUE(server.listening());
    std::map<std::string, std::string> variables;
    variables[c.wayland ? "WAYLAND_DISPLAY" : "DISPLAY"] = c.wayland ? socket : ":70";
    // A short bound where the answer never comes whole; the whole one is
    // given the launcher's, so a busy machine cannot make it late.
    std::optional<std::string> silent =
        c.answered ? probe(variables) : probe(variables, std::chrono::milliseconds(700));
    EXPECT_EQ(silent, c.answered ? std::nullopt : std::optional(variables.begin()->second));
  }
}

// The probe waits out its bound for a display that does not answer whole,
// and not much longer: a generous multiple of the 3 s.
TEST(DisplayProbe, GivesUpAtItsBound) {
  SilentServer server("/tmp/.X11-unix/X71", true, "\x01");
  ASSERT_TRUE(server.listening());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe({{"DISPLAY", ":71"}}), ":71");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// A display that answers in part, in junk, or whole and then stalls never
// keeps the job from being done: the application is started, the flag
// watched and the launcher quits, with one line saying there is no window.
TEST_F(LauncherBinary, DisplayThatAnswersButGivesNoWindowRunsTheJob) {
  withApplication();
  const std::string runtime = dir / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::vector<std::string> variables;
    std::string answer;
    std::string line;  // the start of the one "no window" line
  };
  const Case cases[] = {
      {"one byte", {"DISPLAY=:63"}, "\x01", "no window: the display :63 did not answer within "},
      {"100 000 bytes of junk",
       {"DISPLAY=:63"},
       std::string(100000, 'x'),
       "no window: the display :63 did not answer within "},
      {"whole set-up reply, then nothing",
       {"DISPLAY=:63"},
       x11SetupReply(),
       "no window: the window did not come up on the display :63 within "},
      {"connection refused by a whole Failed reply",
       {"DISPLAY=:63"},
       x11RefusedReply(),
       "no window: GTK cannot open the display :63"},
      // GTK falls back to X when the Wayland socket is gone: X is asked.
      {"stale Wayland name beside a stalling X server",
       {"DISPLAY=:63", "WAYLAND_DISPLAY=wayland-gone", "XDG_RUNTIME_DIR=" + runtime},
       "\x01",
       "no window: the display :63 did not answer within "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentServer server("/tmp/.X11-unix/X63", true, c.answer);
    ASSERT_TRUE(server.listening());
    fs::remove(appPidFile);
    LauncherRun r = run(c.variables);
    auto lines = texts(r.err);
    EXPECT_EQ(countStarting(lines, c.line), 1) << r.err;
    EXPECT_EQ(countStarting(lines, "no window: "), 1) << r.err;
    EXPECT_TRUE(jobDone(r)) << r.status << "\n" << r.err;
    endApplication();
  }
}

// Started with its output piped to a reader that has gone, the launcher
// loses its log, not its job; the application it starts gets the default
// signal dispositions and an empty signal mask back (it is a script here
// that records its own signal state, then makes the ready flag).
TEST_F(LauncherBinary, LogToAGoneReaderDoesNotEndTheJob) {
  withApplication();
  const std::string signals = dir / "signals";
  const std::string exe = bundle + "/Contents/Resources/Corvane.app/Contents/MacOS/Corvane";
  fs::remove(exe);
  // The shell reads its own status with builtins only: around a command it
  // starts, dash blocks every signal for a moment, which a grep of
  // /proc/$$/status would see.
  writeFile(exe,
            "#!/bin/sh\nwhile IFS= read -r l; do case $l in SigIgn:*|SigBlk:*) echo \"$l\";; "
            "esac; done </proc/$$/status >" +
                signals + ".new && mv " + signals + ".new " + signals + "\n: >" + home +
                "/.corvane/appRunning~\n");
  fs::permissions(exe, fs::perms::owner_all);

  LauncherRun r = run({}, Output::kClosedPipe);
  EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  // The watch saw the ready flag and deleted it.
  EXPECT_FALSE(fs::exists(home + "/.corvane/appRunning~"));
  ASSERT_TRUE(fs::exists(signals));
  const std::string status = readFile(signals);
  // Signals 1 to 31 (SIGPIPE among them) neither ignored nor blocked. The C
  // library's own two real-time signals (32, 33) are its business.
  for (const char* field : {"SigIgn:\t", "SigBlk:\t"}) {
    size_t at = status.find(field);
    ASSERT_NE(at, std::string::npos) << status;
    unsigned long long mask = std::stoull(status.substr(at + std::strlen(field), 16), nullptr, 16);
    EXPECT_EQ(mask & 0x7FFFFFFFull, 0u) << field << status;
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

// A log's lines in an order of their own: the launch queue and the main
// thread write at the same time, so only what is written, not its
// interleaving, is the same from run to run.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A drive that gives no execute bit (FAT32 as desktops mount it): the
// launcher started through its loader, by hand as autorun.sh does, knows
// itself, and starts the application (no bit either) through its loader:
// the log has the lines of a direct start, paths included, and the watch
// sees the application running.
TEST_F(LauncherBinary, StartedThroughItsLoaderWithoutExecuteBitsLogsAsADirectStart) {
  withApplication();
  LauncherRun direct = run();
  ASSERT_TRUE(jobDone(direct)) << direct.status << "\n" << direct.err;
  endApplication();
  fs::remove(appPidFile);

  const std::string exe = bundle + "/Contents/MacOS/Start";
  auto elf = host::elf::readElfFile(exe, nullptr);
  ASSERT_TRUE(elf && elf->interpreter);
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    if (entry.is_regular_file()) {
      fs::permissions(entry.path(),
                      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::remove);
    }
  }
  ASSERT_NE(::access(exe.c_str(), X_OK), 0);
  LauncherRun loaded = run({}, Output::kFiles, *elf->interpreter);
  EXPECT_TRUE(jobDone(loaded)) << loaded.status << "\n" << loaded.err;
  auto lines = texts(direct.err);
  EXPECT_TRUE(has(lines, "executablePath = " + exe)) << direct.err;
  EXPECT_TRUE(has(lines, "appIdentifier = 2.corvane.orl.quill.app is running")) << direct.err;
  EXPECT_EQ(sorted(texts(loaded.err)), sorted(lines));
  endApplication();
}

// Started with standard input, output and error closed (as a desktop may),
// the launcher has /dev/null on all three while it works, so no file or
// socket it opens takes one of those numbers; the job is done all the same.
TEST_F(LauncherBinary, ClosedStandardStreamsAreOpenedOnDevNull) {
  withApplication();
  std::vector<std::string> streams;
  LauncherRun r = run({}, Output::kClosed, {}, [&](pid_t launcher) {
    // Once the application was started, start-up has opened what it opens.
    ASSERT_TRUE(testing_support::waitFor([&] { return fs::exists(appPidFile); }));
    for (const char* fd : {"0", "1", "2"}) {
      std::error_code error;
      streams.push_back(
          fs::read_symlink("/proc/" + std::to_string(launcher) + "/fd/" + fd, error).string());
    }
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_FALSE(fs::exists(home + "/.corvane/appRunning~")) << "the watch did not see the flag";
  endApplication();
}

}  // namespace
