/*
 * Backs a Host with services that mostly answer at once with an empty value, false or -1, while
 * the log, the clock and the queue do real work. StubServices owns the services and puts plain
 * pointers to them into its host. Work from the main queue and from private queues ends up in one
 * deque, and nothing in it runs until StubDispatch::run() drains it on the calling thread.
 */
#include "host/stub/stub_services.h"

#include <cstdio>
#include <thread>

namespace host::stub {
namespace {

class StubBundle : public Bundle {
 public:
  explicit StubBundle(std::string executable) : executable_(std::move(executable)) {}
  std::optional<std::string> executablePath() override {
    if (executable_.empty()) return std::nullopt;
    return executable_;
  }
  std::string bundlePath() override { return ""; }
  std::optional<std::string> pathForResource(const std::string&,
                                             const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::optional<std::string> infoValue(const std::string&, bool) override { return std::nullopt; }
  std::string displayNameAtPath(const std::string& path) override { return path; }
  // The key stands in for a missing text: key "Quit" with value "" gives "Quit", with value "Exit"
  // it gives "Exit".
  std::string localizedString(const std::string& key, const std::string& value) override {
    return value.empty() ? key : value;
  }

 private:
  std::string executable_;
};

class StubSystem : public System {
 public:
  explicit StubSystem(std::string home) : home_(std::move(home)) {}
  std::string homeDirectory() override { return home_; }
  std::vector<std::string> preferredLanguages() override { return {}; }
  // The process environment is not consulted, so a variable that is set still reads as absent.
  std::optional<std::string> environmentVariable(const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> runtimeDirectory() override { return std::nullopt; }

 private:
  std::string home_;
};

class StubProcesses : public Processes {
 public:
  std::vector<RunningApplication> runningApplications() override { return {}; }
  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string&) override {
    return {};
  }
  bool forceTerminate(int32_t) override { return false; }
  std::vector<ProcessEntry> processTable() override { return {}; }
  // -1 with error 0 is a refusal, not ESRCH: endRunningAgents would pass such a process over
  // instead of counting it as ended.
  int kill(int32_t, int, int* error) override {
    if (error) *error = 0;
    return -1;
  }
};

class StubDisks : public Disks {
 public:
  MountedFrom mountedFrom(const std::string&) override { return {}; }
  bool diskExists(const MountedFrom&) override { return false; }
  std::optional<DiskDescription> copyDescription(const MountedFrom&) override {
    return std::nullopt;
  }
  bool bsdNameMatching(const std::string&) override { return false; }
  bool registryHasEntry(const std::string&) override { return false; }
  std::optional<int32_t> searchRegistryProperty(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

class StubSocket : public LocalSocket {
 public:
  bool connect(const std::string&, std::string* note) override {
    if (note) *note = "no local sockets on this host";
    return false;
  }
  long send(const uint8_t*, size_t) override { return -1; }
  long recv(uint8_t*, size_t) override { return -1; }
};

class StubSockets : public Sockets {
 public:
  // Creation succeeds; a caller learns that sockets are unavailable from connect() and its note.
  std::unique_ptr<LocalSocket> create() override { return std::make_unique<StubSocket>(); }
};

class StubOpener : public Opener {
 public:
  bool open(const std::vector<std::string>&) override { return false; }
};

class StubClock : public Clock {
 public:
  // Really blocks the calling thread, so a queued item that sleeps holds up everything queued
  // behind it.
  void sleepFor(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

// A private queue that hands its items to the main queue, in order.
class MainThreadQueue : public SerialQueue {
 public:
  MainThreadQueue(std::string label, Dispatch& main) : label_(std::move(label)), main_(main) {}
  const std::string& label() const override { return label_; }
  // Shares the main queue's deque, so an item that blocks waiting for a later one would never
  // return.
  void async(std::function<void()> work) override { main_.asyncMain(std::move(work)); }

 private:
  std::string label_;
  Dispatch& main_;
};

}  // namespace

std::unique_ptr<Disks> makeDisks() { return std::make_unique<StubDisks>(); }

// Ends the entry with one newline: "a" and "a\n" both add "a\n". The empty check comes first
// because back() needs a character.
void StubLog::nslog(std::string_view line) {
  text.append(line);
  if (text.empty() || text.back() != '\n') text += '\n';
}
void StubLog::out(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }
void StubLog::err(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stderr); }

void StubDispatch::asyncMain(std::function<void()> work) { items_.push_back(std::move(work)); }

// The queue keeps a reference to this dispatcher, which must outlive it.
std::shared_ptr<SerialQueue> StubDispatch::createSerialQueue(const std::string& label) {
  return std::make_shared<MainThreadQueue>(label, *this);
}

// The flag is set by a queued item, so work queued earlier still runs, while work behind it stays
// in the deque.
void StubDispatch::terminateAfterDelay0() {
  asyncMain([this] { terminated_ = true; });
}

// terminated_ is not reset, so a run() after termination returns at once.
void StubDispatch::run() {
  while (!terminated_ && !items_.empty()) {
    // Taken off the deque before the call, so an item may queue more work, or call run() itself,
    // without being run twice.
    std::function<void()> work = std::move(items_.front());
    items_.pop_front();
    work();
  }
}

// The pointers in host reach into this object, which is why it cannot be copied and must outlive
// their users.
StubServices::StubServices(const Paths& paths)
    : bundle(std::make_unique<StubBundle>(paths.executablePath)),
      system(std::make_unique<StubSystem>(paths.home)),
      processes(std::make_unique<StubProcesses>()),
      disks(std::make_unique<StubDisks>()),
      sockets(std::make_unique<StubSockets>()),
      opener(std::make_unique<StubOpener>()),
      clock(std::make_unique<StubClock>()) {
  host.paths = paths;
  host.log = &log;
  host.bundle = bundle.get();
  host.files = &files;
  host.system = system.get();
  host.processes = processes.get();
  host.disks = disks.get();
  host.sockets = sockets.get();
  host.opener = opener.get();
  host.clock = clock.get();
  host.dispatch = &dispatch;
  host.ui = &ui;
}

}  // namespace host::stub
