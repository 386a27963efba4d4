// The stub host: every service compiles without a platform's own code and
// answers "not available" (nothing running, no disk, no socket, nothing
// opened, no window). It proves that the launcher's logic, host_common and
// cvn-drive build on nothing but host.h; CI builds it (`./run stub-host`).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "host/files.h"
#include "host/headless/headless_ui.h"
#include "host/host.h"

namespace host::stub {

class StubLog : public Log {
 public:
  void nslog(std::string_view text) override;
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;
  // Everything logged, one line per nslog call.
  std::string text;
};

// The main queue and the private queues all run on the thread that drains
// the main queue, in the order they were queued.
class StubDispatch : public Dispatch {
 public:
  void asyncMain(std::function<void()> work) override;
  std::shared_ptr<SerialQueue> createSerialQueue(const std::string& label) override;
  void terminateAfterDelay0() override;
  // Runs the queued items until none is left or a termination came due.
  void run();

 private:
  std::deque<std::function<void()>> items_;
  bool terminated_ = false;
};

// A disk service that knows no disk.
std::unique_ptr<Disks> makeDisks();

// Every service of a stub host, wired into `host`.
struct StubServices {
  explicit StubServices(const Paths& paths);
  StubServices(const StubServices&) = delete;
  StubServices& operator=(const StubServices&) = delete;

  Host host;
  StubLog log;
  std::unique_ptr<Bundle> bundle;
  RealFiles files;
  std::unique_ptr<System> system;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<Disks> disks;
  std::unique_ptr<Sockets> sockets;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Clock> clock;
  StubDispatch dispatch;
  HeadlessUi ui{log};
};

}  // namespace host::stub
