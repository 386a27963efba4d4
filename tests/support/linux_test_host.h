// Test helpers bound to Linux: child processes seen through /proc, and a
// Host of the real Linux services pointed at temporary places. A host for
// another platform brings its own counterpart of this header.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/host.h"
#include "host/linux/bundle.h"
#include "host/linux/disks.h"
#include "host/linux/dispatch.h"
#include "host/linux/opener.h"
#include "host/linux/processes.h"
#include "host/linux/sockets.h"
#include "support/test_support.h"

namespace testing_support {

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
  host::RealFiles files;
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
