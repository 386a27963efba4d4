// Helpers shared by the tests: temporary folders, a log that records what
// was written where, and a Host of real Linux services pointed at
// temporary places.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace testing_support {

// A fresh folder, removed with everything in it when the object goes; in the
// temporary folder, or below `base` when one is given.
class TempDir {
 public:
  explicit TempDir(const std::string& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Polls `done` until it gives true or `limit` passes; false on time-out. Tests
// wait for processes and files this way rather than with fixed sleeps.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether `pid` runs: it is in /proc and is no zombie. A child that was
// killed stays in the table as a zombie until it is collected, and a zombie
// still answers kill(pid, 0).
bool isRunning(pid_t pid);

// Programs a test starts (fakeapp bundles, mostly); whatever is still running
// when the object goes is killed and reaped.
class Children {
 public:
  explicit Children(const TempDir& dir) : dir_(dir) {}
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Starts a fakeapp program and returns once it runs as itself (it has
  // written its pid file, which it does once its backend socket listens),
  // or -1.
  pid_t start(const std::string& program, std::vector<std::string> arguments = {});
  bool owns(pid_t pid) const;
  // Adds a child made elsewhere (fork) to the ones reaped at the end.
  void adopt(pid_t pid) { pids_.push_back(pid); }
  // Waits for a child to end and collects it; its wait status, or -1 when it
  // did not end in time.
  int reap(pid_t pid);
  // Ends a child and waits for it to be gone.
  void end(pid_t pid);

 private:
  const TempDir& dir_;
  std::vector<pid_t> pids_;
  int started_ = 0;
};

// A short program run to its end: its exit status (-1 when it did not end
// within `limit` and was killed, or could not be started) and what it wrote
// to standard output and standard error together.
struct ProgramResult {
  int status = -1;
  std::string output;
};
// `environment` ("NAME=value" each) replaces the test's own; standard input
// is /dev/null.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

enum class Channel { NSLog, Out, Err };

struct LogRecord {
  Channel channel;
  std::string text;
};

// Records every line and write, in order, from any thread.
class RecordingLog : public host::Log {
 public:
  void nslog(std::string_view text) override;
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;

  std::vector<LogRecord> records() const;
  // The texts of one channel, in order.
  std::vector<std::string> lines(Channel channel = Channel::NSLog) const;
  // Whether a line of the system log equals `text` exactly.
  bool has(const std::string& text) const;
  // How many system-log lines equal `text`.
  int countOf(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// A clock that does not sleep; it counts the time asked for. Its time
// moves only by what was slept, so no time limit runs out on its own.
class FakeClock : public host::Clock {
 public:
  void sleepFor(std::chrono::nanoseconds duration) override;
  std::chrono::steady_clock::time_point now() override;
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds slept_{0};
};

// Records what the UI was asked to do.
class RecordingUi : public host::Ui {
 public:
  struct ImageView {
    host::Rect frame;
    std::optional<std::string> imagePath;
  };
  RecordingUi();
  std::shared_ptr<host::Window> mainWindow() override;
  std::shared_ptr<host::View> customView() override;
  void runModal(const host::Alert& alert) override;

  std::vector<host::WindowLevel> levels() const;
  std::vector<ImageView> imageViews() const;
  std::vector<host::Alert> alerts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<host::Window> window_;
  std::shared_ptr<host::View> view_;
};

// Builds a minimal bundle folder: <root>/<name>.app/Contents/MacOS/<exe> (a
// copy of `program`, or an empty executable file when it is empty), an
// Info.plist with the given identifier (none when empty) and the given
// resource files (relative path -> contents).
std::string makeBundle(const std::string& root, const std::string& name,
                       const std::string& bundleIdentifier, const std::string& program = {},
                       const std::vector<std::pair<std::string, std::string>>& resources = {});

// An Info.plist in XML with CFBundleIdentifier (left out when empty) and
// CFBundleExecutable.
std::string infoPlist(const std::string& bundleIdentifier, const std::string& executable);

// A folder below the build folder, made when first asked for. Fixtures that
// need a file system on a block device go there: the temporary folder may
// be on tmpfs, which has none.
std::string buildScratchDir();

// The built programs.
std::string buildDir();
std::string sourceDir();
std::string fakeAppProgram();   // tools/fakeapp
std::string launcherProgram();  // the launcher binary (Start)

}  // namespace testing_support

#include "host/linux/bundle.h"
#include "host/linux/disks.h"
#include "host/linux/dispatch.h"
#include "host/linux/opener.h"
#include "host/linux/processes.h"
#include "host/linux/sockets.h"

namespace testing_support {

// Forwards to another dispatch and keeps every serial queue it makes, so a
// test can wait for the work on them (the launch as well as the watch) to end
// before the delegate and the host they use go away.
class TrackingDispatch : public host::Dispatch {
 public:
  explicit TrackingDispatch(host::Dispatch& inner) : inner_(inner) {}
  void asyncMain(std::function<void()> work) override { inner_.asyncMain(std::move(work)); }
  void terminateAfterDelay0() override { inner_.terminateAfterDelay0(); }
  std::shared_ptr<host::SerialQueue> createSerialQueue(const std::string& label) override;
  // true once every queue has run what it held; a serial queue runs a last
  // item only after all earlier ones.
  bool drain(std::chrono::seconds deadline);

 private:
  host::Dispatch& inner_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<host::SerialQueue>> queues_;
};

// A system with a fixed home folder and fixed preferred languages.
class FixedSystem : public host::System {
 public:
  std::string home;
  std::vector<std::string> languages{"en"};
  std::string homeDirectory() override { return home; }
  std::vector<std::string> preferredLanguages() override { return languages; }
  // The session's variables; none unless a test sets them.
  std::map<std::string, std::string> environment;
  std::optional<std::string> environmentVariable(const std::string& name) override {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  }
};

// A Host for in-process tests: a temporary home folder (root/home), a
// launcher bundle at root/drive/Start.app (its executable path points there;
// makeBundle() can fill it), the recording log, UI and fake clock, the
// main queue whose termination stops the loop instead of ending the process,
// and the real Linux services where they exist.
class TestHost {
 public:
  // `base`: where its folder is made (see TempDir).
  explicit TestHost(const std::string& base = {});
  ~TestHost();

  TempDir dir;
  RecordingLog log;
  FakeClock clock;
  RecordingUi ui;
  FixedSystem system;
  std::unique_ptr<host::FolderBundle> bundle;
  std::unique_ptr<host::MainDispatch> dispatch;
  // What host.dispatch points at: the main queue, with the serial
  // queues it makes kept for drainQueues().
  std::unique_ptr<TrackingDispatch> tracking;
  host::Host host;
  // The real drive service; it reads host.paths.sysRoot on every call, so a
  // test may point it at a fixture tree.
  std::unique_ptr<host::LinuxDisks> disks;
  // The real running applications and process table (the real /proc).
  std::unique_ptr<host::ProcProcesses> processes;
  // The real control-channel sockets and the real opener; the opener hands
  // started programs the environment the test process had when this host
  // was made.
  std::unique_ptr<host::UnixSockets> sockets;
  std::unique_ptr<host::SpawnOpener> opener;

  std::string home() const { return dir / "home"; }
  std::string drive() const { return dir / "drive"; }
  std::string bundlePath() const { return dir / "drive/Start.app"; }
  std::string resourcesPath() const { return dir / "drive/Start.app/Contents/Resources"; }
  // Points the bundle at another executable path.
  void setExecutablePath(const std::string& path);

  // Runs the main loop until a termination comes due or `timeout` passes.
  // true when the launcher asked to terminate.
  bool runUntilTerminated(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until every serial queue made through host.dispatch has run what
  // it held; false when one is still busy after `deadline`.
  bool drainQueues(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return tracking->drain(deadline);
  }
  bool terminated() const { return terminations_ > 0; }
  int terminations() const { return terminations_; }

 private:
  int terminations_ = 0;
};

}  // namespace testing_support
