// The launcher's real window on a virtual X display: its size, the splash
// picture stretched into customView, the failure alert with its texts, icon
// and one "Ok" button that Return presses, and the window level while the
// readiness watch runs (with a window manager, which carries keep-above out).
//
// Every X server, window manager and launcher started here is ended by its
// process id when its test ends. Without Xvfb the tests are skipped; a build
// without GTK has no window to test.
#ifdef CVN_WITH_GTK
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "host/gtk/gtk_ui.h"
#include "host/linux/bundle.h"
#include "host/linux/strings_table.h"
#include "launcher/app_delegate.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using Clock = std::chrono::steady_clock;

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A program we started; ended with SIGKILL (by its id) if still running when
// the object goes.
class Child {
 public:
  // Output goes to `outPath` (or /dev/null); `keepFd` stays open in the child.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& outPath = "/dev/null", const std::string& errPath = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The exit status once the program ended within `timeout`; nullopt while it
  // runs (-1: ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // SIGTERM first, so an X server removes its lock and socket files;
  // SIGKILL when it has not ended within 5 s.
  void terminate() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      wait(5s);
    }
    kill();
  }

  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a short command to its end (30 s at most) and returns its output.
CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const TempDir& scratch) {
  std::string outPath = scratch / "command.out";
  Child child(argv, env, outPath);
  CommandResult result;
  if (auto status = child.wait(30s)) result.status = *status;
  result.out = readFile(outPath);
  return result;
}

// The GTK user interface made the way the launcher's main makes it, with
// "Start" as the only argument.
std::unique_ptr<host::Ui> makeUiAsTheLauncherDoes(host::Bundle& bundle, host::Log& log) {
  static char name[] = "Start";
  char* args[] = {name, nullptr};
  char** argv = args;
  int argc = 1;
  return host::makeGtkUi(&argc, &argv, bundle, log);
}

// Polls `probe` until it gives true or `timeout` passes.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout = 20s) {
  return testing_support::waitFor(probe, timeout);
}

// An Xvfb on a display number it picks itself (-displayfd), optionally with
// openbox as its window manager.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const TempDir& scratch) : scratch_(scratch) {}

  bool start() {
    auto xvfb = findProgram("Xvfb");
    if (!xvfb) return false;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    server_ = std::make_unique<Child>(
        std::vector<std::string>{*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, "/dev/null", scratch_ / "xvfb.err");
    ::close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[16];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') return false;
    name_ = ":" + number.substr(0, number.size() - 1);
    return true;
  }

  // openbox, and wait until it has claimed the screen.
  bool startWindowManager() {
    auto openbox = findProgram("openbox");
    if (!openbox) return false;
    fs::create_directories(scratch_ / "wmhome");
    manager_ = std::make_unique<Child>(
        std::vector<std::string>{*openbox, "--sm-disable"},
        std::vector<std::string>{"DISPLAY=" + name_, "HOME=" + (scratch_ / "wmhome"),
                                 "PATH=/usr/bin:/bin"},
        scratch_ / "openbox.err", scratch_ / "openbox.err");
    return eventually(
        [&] {
          auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env(), scratch_);
          return r.status == 0 && r.out.find("window id") != std::string::npos;
        },
        40s);
  }

  const std::string& name() const { return name_; }

  // What to print when the window manager did not come up.
  std::string describe() {
    std::string text = "display " + name_;
    if (manager_) {
      auto status = manager_->wait(0ms);
      text += status ? ", openbox ended with " + std::to_string(*status) : ", openbox running";
    }
    auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env(), scratch_);
    return text + "; xprop " + std::to_string(r.status) + ": " + r.out +
           "; openbox: " + readFile(scratch_ / "openbox.err");
  }

  std::vector<std::string> env() const {
    return {"DISPLAY=" + name_, "PATH=/usr/bin:/bin", "HOME=" + scratch_.path()};
  }

  ~VirtualDisplay() {
    if (manager_) manager_->terminate();
    if (server_) server_->terminate();
  }

 private:
  const TempDir& scratch_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> manager_;
  std::string name_;
};

struct Pixel {
  int r = 0, g = 0, b = 0;
};

bool near(const Pixel& p, const Pixel& q, int tolerance = 12) {
  return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance &&
         std::abs(p.b - q.b) <= tolerance;
}

std::string describe(const Pixel& p) {
  return "rgb(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
}

// A picture read back with GdkPixbuf.
class Picture {
 public:
  explicit Picture(const std::string& path)
      : pixbuf_(gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {}
  ~Picture() {
    if (pixbuf_) g_object_unref(pixbuf_);
  }
  bool loaded() const { return pixbuf_ != nullptr; }
  int width() const { return gdk_pixbuf_get_width(pixbuf_); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_); }
  Pixel at(int x, int y) const {
    const guchar* row = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_);
    const guchar* p = row + x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  int count(const Pixel& colour, int tolerance = 12) const {
    int n = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) n += near(at(x, y), colour, tolerance) ? 1 : 0;
    }
    return n;
  }

 private:
  GdkPixbuf* pixbuf_;
};

// A picture of four plain quadrants, written as PNG.
bool writeQuadrants(const std::string& path, int width, int height, const Pixel quadrant[4]) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  for (int y = 0; y < height; ++y) {
    guchar* row = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
    for (int x = 0; x < width; ++x) {
      const Pixel& c = quadrant[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      row[x * 3] = static_cast<guchar>(c.r);
      row[x * 3 + 1] = static_cast<guchar>(c.g);
      row[x * 3 + 2] = static_cast<guchar>(c.b);
    }
  }
  bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

const Pixel kSplashBackground{0x1E, 0x3A, 0x5F};
const Pixel kSplashBand{0xF2, 0xA9, 0x00};
const Pixel kSplashBandCN{0xC8, 0x10, 0x2E};
const Pixel kWarningFill{0xF2, 0xA9, 0x00};

// Settings whose application never writes its ready flag (it does not even
// exist), so the readiness watch runs check after check.
const char* kWaitingSettings =
    "modelType=driveCarry\n"
    "cvnAppName=Corvane\n"
    "cvnAppPath=Apps\n"
    "initImg=splash\n"
    "initImg_CN=splash_cn\n"
    "initImgType=png\n"
    "initFlagDir=.corvane\n"
    "initFlag=appRunning~\n";

class UiXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<VirtualDisplay>(scratch_);
    if (!findProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    for (const char* tool : {"xdotool", "xwininfo", "xprop", "import"}) {
      if (!findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_TRUE(display_->start()) << "Xvfb did not start";
    // The launcher as it travels: a copy of the built bundle on a "drive".
    fs::create_directories(scratch_ / "drive");
    fs::create_directories(scratch_ / "home");
    fs::copy(testing_support::buildDir() + "/Start.app", scratch_ / "drive/Start.app",
             fs::copy_options::recursive);
  }

  void TearDown() override {
    launcher_.reset();
    display_.reset();
  }

  std::string resources() const { return scratch_ / "drive/Start.app/Contents/Resources"; }

  void startLauncher(const std::string& language) {
    std::vector<std::string> env = {"DISPLAY=" + display_->name(), "HOME=" + (scratch_ / "home"),
                                    "PATH=/usr/bin:/bin",          "LANG=C.UTF-8",
                                    "LANGUAGE=" + language,        "NO_AT_BRIDGE=1"};
    launcher_ = std::make_unique<Child>(
        std::vector<std::string>{scratch_ / "drive/Start.app/Contents/MacOS/Start"}, env,
        scratch_ / "launcher.out", scratch_ / "launcher.err");
    ASSERT_TRUE(launcher_->started());
  }

  CommandResult x(const std::vector<std::string>& argv) {
    return run(argv, display_->env(), scratch_);
  }

  // The launcher's visible windows (ids in decimal, as xdotool prints them).
  std::vector<std::string> windows() {
    auto r = x({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(launcher_->pid())});
    std::vector<std::string> ids;
    std::stringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) ids.push_back(line);
    }
    return ids;
  }

  std::string property(const std::string& id, const std::string& name) {
    return x({"xprop", "-id", id, name}).out;
  }

  bool hasRole(const std::string& id, const std::string& role) {
    return property(id, "WM_WINDOW_ROLE").find("\"" + role + "\"") != std::string::npos;
  }

  // The window of the given role, once it is shown; nullopt when the
  // launcher ended first or nothing came within the deadline.
  std::optional<std::string> waitForWindow(const std::string& role) {
    std::optional<std::string> found;
    eventually([&] {
      for (const auto& id : windows()) {
        if (hasRole(id, role)) {
          found = id;
          return true;
        }
      }
      return launcher_->wait(0ms).has_value();
    });
    return found;
  }

  // Starts the launcher and waits for its window of the given role. Other test programs
  // on this machine (outside our resource lock) may be running a main
  // application of their own, which makes the launcher quit at once: then it
  // is started again once that is over, for a minute at most.
  std::optional<std::string> startShowing(const std::string& language,
                                          const std::string& role = "main") {
    auto deadline = Clock::now() + 60s;
    for (;;) {
      startLauncher(language);
      if (auto window = waitForWindow(role)) return window;
      bool pushedAside = launcher_->wait(0ms).has_value() &&
                         launcherLog().find("is running, auto closed ") != std::string::npos;
      if (!pushedAside || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1s);
    }
  }

  std::pair<int, int> size(const std::string& id) {
    auto r = x({"xwininfo", "-id", id});
    auto number = [&](const std::string& label) {
      size_t at = r.out.find(label);
      return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + label.size());
    };
    return {number("Width: "), number("Height: ")};
  }

  std::unique_ptr<Picture> screenshot(const std::string& id) {
    std::string path = scratch_ / "shot.png";
    fs::remove(path);
    x({"import", "-window", id, path});
    return std::make_unique<Picture>(path);
  }

  // Waits until the window shows `colour` at (x, y), then returns the shot.
  std::unique_ptr<Picture> screenshotShowing(const std::string& id, int px, int py,
                                             const Pixel& colour) {
    std::unique_ptr<Picture> shot;
    eventually([&] {
      shot = screenshot(id);
      return shot->loaded() && shot->width() > px && shot->height() > py &&
             near(shot->at(px, py), colour);
    });
    return shot;
  }

  std::string launcherLog() { return readFile(scratch_ / "launcher.err"); }

  TempDir scratch_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(UiXvfb, WindowShowsTheSplashForTheLanguage) {
  writeFile(resources() + "/cvn.ini", kWaitingSettings);
  struct Case {
    const char* language;
    Pixel band;
  };
  for (const Case& c : {Case{"en", kSplashBand}, Case{"zh_CN", kSplashBandCN}}) {
    SCOPED_TRACE(c.language);
    auto window = startShowing(c.language);
    ASSERT_TRUE(window) << launcherLog();
    EXPECT_EQ(size(*window), std::make_pair(595, 313));
    auto shot = screenshotShowing(*window, 20, 300, c.band);
    ASSERT_TRUE(shot->loaded());
    EXPECT_TRUE(near(shot->at(20, 300), c.band)) << describe(shot->at(20, 300));
    EXPECT_TRUE(near(shot->at(574, 20), kSplashBackground)) << describe(shot->at(574, 20));
    EXPECT_TRUE(near(shot->at(0, 0), kSplashBackground)) << describe(shot->at(0, 0));
    EXPECT_TRUE(near(shot->at(594, 312), c.band)) << describe(shot->at(594, 312));
    // The launcher is still waiting for its application.
    EXPECT_EQ(launcher_->wait(0ms), std::nullopt);
    launcher_->kill();
  }
}

TEST_F(UiXvfb, SplashIsStretchedOnEachAxisAtTheOrigin) {
  writeFile(resources() + "/cvn.ini", kWaitingSettings);
  // A small picture with another aspect ratio: 100x40 stretched to 595x313
  // puts the quadrants' corner at (297.5, 156.5); kept proportions would
  // leave bands of window background above and below it.
  const Pixel red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, yellow{255, 255, 0};
  const Pixel quadrants[4] = {red, blue, green, yellow};
  ASSERT_TRUE(writeQuadrants(resources() + "/splash.png", 100, 40, quadrants));
  auto window = startShowing("en");
  ASSERT_TRUE(window) << launcherLog();
  auto shot = screenshotShowing(*window, 2, 2, red);
  ASSERT_TRUE(shot->loaded());
  struct Probe {
    int x, y;
    Pixel colour;
  };
  const Probe probes[] = {
      {2, 2, red},     {592, 2, blue},   {2, 310, green},   {592, 310, yellow},
      {277, 136, red}, {317, 136, blue}, {277, 176, green}, {317, 176, yellow},
  };
  for (const auto& p : probes) {
    EXPECT_TRUE(near(shot->at(p.x, p.y), p.colour))
        << "at (" << p.x << ", " << p.y << "): " << describe(shot->at(p.x, p.y));
  }
}

TEST_F(UiXvfb, AlertOkLetsTheLauncherQuit) {
  // No settings file: the failure alert, then termination.
  fs::remove(resources() + "/cvn.ini");
  auto alert = startShowing("en", "alert");
  ASSERT_TRUE(alert) << launcherLog();
  auto main = waitForWindow("main");
  ASSERT_TRUE(main);
  // Over the main window, which owns it.
  std::string transient = property(*alert, "WM_TRANSIENT_FOR");
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(*main));
  EXPECT_NE(transient.find(hex), std::string::npos) << transient;
  // The warning icon is drawn in it.
  auto shot = screenshot(*alert);
  ASSERT_TRUE(shot->loaded());
  EXPECT_GT(shot->count(kWarningFill), 400);
  // Still waiting for the user.
  EXPECT_EQ(launcher_->wait(500ms), std::nullopt);

  auto pressed = x({"xdotool", "windowfocus", "--sync", *alert, "key", "Return"});
  EXPECT_EQ(pressed.status, 0);
  EXPECT_EQ(launcher_->wait(20s), 0) << launcherLog();
  EXPECT_NE(launcherLog().find("in applicationDidFinishLaunching(), ini file lost, close app.\n"),
            std::string::npos);
}

TEST_F(UiXvfb, WindowFloatsDuringTheFirstCheckOnly) {
  if (!findProgram("openbox")) GTEST_SKIP() << "openbox is not installed";
  ASSERT_TRUE(display_->startWindowManager()) << display_->describe();
  writeFile(resources() + "/cvn.ini", kWaitingSettings);
  const std::string above = "_NET_WM_STATE_ABOVE";
  const std::string secondCheck = "check count = 1";  // the watch counts from 0
  // The floating level lasts one check (1 s). On a very busy machine the
  // watch may be past it before the state is being watched: then the run
  // proves nothing and the launcher is started again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto window = startShowing("en");
    ASSERT_TRUE(window) << launcherLog();
    // Every change of the window's state, from its value at the start on.
    std::string spyPath = scratch_ / ("state" + std::to_string(attempt) + ".txt");
    Child spy({"xprop", "-spy", "-id", *window, "_NET_WM_STATE"}, display_->env(), spyPath);
    ASSERT_TRUE(eventually([&] { return !readFile(spyPath).empty(); }));
    if (launcherLog().find(secondCheck) != std::string::npos) continue;

    auto states = [&] {
      std::vector<std::string> lines;
      std::stringstream text(readFile(spyPath));
      std::string line;
      while (std::getline(text, line)) lines.push_back(line);
      return lines;
    };
    // Above at some point, and later a state without it.
    auto loweredAfterFloating = [&] {
      bool floated = false;
      for (const auto& line : states()) {
        if (line.find(above) != std::string::npos) {
          floated = true;
        } else if (floated) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(eventually(loweredAfterFloating, 30s)) << readFile(spyPath) << launcherLog();
    // Lowered by the second check.
    EXPECT_NE(launcherLog().find(secondCheck), std::string::npos) << launcherLog();
    // It stays at the normal level for the rest of the watch.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(property(*window, "_NET_WM_STATE").find(above), std::string::npos);
    return;
  }
  FAIL() << "the watch's second check came before the window's state could be watched";
}

// --- the alert and the window in this process's own GTK --------------------

// Runs `body` in a child process connected to `display` and returns what it
// wrote: GTK holds one display per process, and the X server goes away when
// the test ends.
std::string inChild(const std::string& display, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("GDK_GL");
    ::alarm(60);  // never outlive a stuck dialog
    std::string out = body();
    size_t written = 0;
    while (written < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child failed\n";
  return out;
}

void describeWidgets(GtkWidget* widget, std::string& out) {
  if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    out += std::string("button\t") + (label ? label : "") + "\n";
    return;
  }
  if (GTK_IS_LABEL(widget)) {
    out += std::string("label\t") + gtk_label_get_text(GTK_LABEL(widget)) + "\n";
  } else if (GTK_IS_IMAGE(widget)) {
    GtkImage* image = GTK_IMAGE(widget);
    if (gtk_image_get_storage_type(image) == GTK_IMAGE_PIXBUF) {
      GdkPixbuf* pixbuf = gtk_image_get_pixbuf(image);
      out += "image\tpixbuf " + std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" +
             std::to_string(gdk_pixbuf_get_height(pixbuf)) + "\n";
    } else if (gtk_image_get_storage_type(image) == GTK_IMAGE_ICON_NAME) {
      const char* name = nullptr;
      gtk_image_get_icon_name(image, &name, nullptr);
      out += std::string("image\ticon ") + (name ? name : "") + "\n";
    } else {
      out += "image\tempty\n";
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) describeWidgets(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

struct AlertProbe {
  std::string out;
  bool done = false;
};

// Once the dialog is up: its widgets, its default button and owner; then
// the default is activated, as Return does.
gboolean probeAlert(gpointer data) {
  auto* probe = static_cast<AlertProbe*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* t = toplevels; t; t = t->next) {
    if (GTK_IS_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data))) {
      dialog = GTK_WIDGET(t->data);
    }
  }
  g_list_free(toplevels);
  if (!dialog) return G_SOURCE_CONTINUE;
  describeWidgets(dialog, probe->out);
  GtkWidget* standard = gtk_window_get_default_widget(GTK_WINDOW(dialog));
  if (standard && GTK_IS_BUTTON(standard)) {
    probe->out += std::string("default\t") + gtk_button_get_label(GTK_BUTTON(standard)) + "\n";
  }
  GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  probe->out += std::string("owner\t") + (owner ? gtk_window_get_title(owner) : "(none)") + "\n";
  probe->out +=
      std::string("modal\t") + (gtk_window_get_modal(GTK_WINDOW(dialog)) ? "1" : "0") + "\n";
  gtk_window_activate_default(GTK_WINDOW(dialog));
  probe->done = true;
  return G_SOURCE_REMOVE;
}

class GtkInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!findProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    display_ = std::make_unique<VirtualDisplay>(scratch_);
    ASSERT_TRUE(display_->start());
    fs::copy(testing_support::buildDir() + "/Start.app", scratch_ / "Start.app",
             fs::copy_options::recursive);
  }

  std::string resources() const { return scratch_ / "Start.app/Contents/Resources"; }

  // The failure alert as the delegate shows it, with the bundle in the
  // scratch folder and the given language.
  std::string runFailAlert(const std::string& language) {
    std::string exe = scratch_ / "Start.app/Contents/MacOS/Start";
    return inChild(display_->name(), [&] {
      testing_support::RecordingLog log;
      host::FolderBundle bundle(exe, {language});
      auto ui = makeUiAsTheLauncherDoes(bundle, log);
      if (!ui) return std::string("no display\n");
      host::Host h;
      h.log = &log;
      h.bundle = &bundle;
      h.ui = ui.get();
      cvn::AppDelegate delegate(h);
      AlertProbe probe;
      g_timeout_add(50, probeAlert, &probe);
      delegate.loadAppFailAlert();
      return probe.out + (probe.done ? "returned\n" : "returned early\n");
    });
  }

  TempDir scratch_;
  std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(GtkInProcess, FailAlertShowsTextsIconAndOneOkButton) {
  auto table = host::readStringsTable(resources() + "/en.lproj/Localizable.strings");
  ASSERT_TRUE(table);
  std::string expected =
      "image\tpixbuf 64x64\n"
      "label\t" +
      table->at("ALERT_LICENSE_MESSAGE") +
      "\n"
      "label\t" +
      table->at("ALERT_LICENSE_INFORMATIVE") +
      "\n"
      "button\tOk\n"
      "default\tOk\n"
      "owner\tStart\n"
      "modal\t1\n"
      "returned\n";
  EXPECT_EQ(runFailAlert("en"), expected);
}

TEST_F(GtkInProcess, FailAlertWithoutTablesOrIconShowsKeysAndDefaultIcon) {
  auto zh = host::readStringsTable(resources() + "/zh-Hans.lproj/Localizable.strings");
  ASSERT_TRUE(zh);
  fs::remove(resources() + "/Warning_128x128.png");
  EXPECT_EQ(runFailAlert("zh-Hans"),
            "image\ticon dialog-warning\n"
            "label\t" +
                zh->at("ALERT_LICENSE_MESSAGE") +
                "\n"
                "label\t" +
                zh->at("ALERT_LICENSE_INFORMATIVE") +
                "\n"
                "button\tOk\ndefault\tOk\nowner\tStart\nmodal\t1\nreturned\n");

  fs::remove_all(resources() + "/en.lproj");
  fs::remove_all(resources() + "/zh-Hans.lproj");
  EXPECT_EQ(runFailAlert("en"),
            "image\ticon dialog-warning\n"
            "label\tALERT_LICENSE_MESSAGE\n"
            "label\tALERT_LICENSE_INFORMATIVE\n"
            "button\tOk\ndefault\tOk\nowner\tStart\nmodal\t1\nreturned\n");
}

TEST_F(GtkInProcess, ClosedWindowHidesAndGoneWindowIsANoOp) {
  std::string exe = scratch_ / "Start.app/Contents/MacOS/Start";
  std::string out = inChild(display_->name(), [&] {
    std::string report;
    testing_support::RecordingLog log;
    host::FolderBundle bundle(exe, {"en"});
    auto ui = makeUiAsTheLauncherDoes(bundle, log);
    if (!ui) return std::string("no display\n");
    const char* gl = g_getenv("GDK_GL");
    report += std::string("GDK_GL\t") + (gl ? gl : "(unset)") + "\n";
    auto window = ui->mainWindow();
    auto view = ui->customView();
    GtkWindow* main = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next) {
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Start") == 0) {
        main = GTK_WINDOW(t->data);
      }
    }
    g_list_free(toplevels);
    if (!main) return report + "no main window\n";
    while (gtk_events_pending()) gtk_main_iteration();
    report +=
        std::string("shown\t") + (gtk_widget_get_visible(GTK_WIDGET(main)) ? "1" : "0") + "\n";

    window->setLevel(host::WindowLevel::Floating);
    view->addImageView({0, 0, 595, 313}, resources() + "/splash.png");
    view->addImageView({0, 0, 595, 313}, std::string("/nonexistent.png"));
    GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(main));
    GList* images = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList* i = images; i; i = i->next) {
      GtkWidget* image = GTK_WIDGET(i->data);
      int x = -1, y = -1, w = -1, h = -1;
      gtk_container_child_get(GTK_CONTAINER(fixed), image, "x", &x, "y", &y, nullptr);
      gtk_widget_get_size_request(image, &w, &h);
      GtkImageType type = gtk_image_get_storage_type(GTK_IMAGE(image));
      std::string content = "empty";
      if (type == GTK_IMAGE_PIXBUF) {
        GdkPixbuf* p = gtk_image_get_pixbuf(GTK_IMAGE(image));
        content = std::to_string(gdk_pixbuf_get_width(p)) + "x" +
                  std::to_string(gdk_pixbuf_get_height(p));
      }
      report += "image\t" + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) +
                "x" + std::to_string(h) + " " + content + "\n";
    }
    g_list_free(images);

    // The close button: hidden, not destroyed.
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(main))));
    gtk_main_do_event(close);
    gdk_event_free(close);
    while (gtk_events_pending()) gtk_main_iteration();
    report += std::string("after close\t") +
              (GTK_IS_WINDOW(main) && !gtk_widget_get_visible(GTK_WIDGET(main)) ? "hidden" : "?") +
              "\n";

    // Gone for good: the handed-out objects do nothing.
    gtk_widget_destroy(GTK_WIDGET(main));
    window->setLevel(host::WindowLevel::Normal);
    view->addImageView({0, 0, 595, 313}, resources() + "/splash.png");
    report += "after destroy\tok\n";
    return report;
  });
  EXPECT_EQ(out,
            "GDK_GL\tdisable\n"
            "shown\t1\n"
            "image\t0,0 595x313 595x313\n"
            "image\t0,0 595x313 empty\n"
            "after close\thidden\n"
            "after destroy\tok\n");
}

}  // namespace

#endif  // CVN_WITH_GTK
