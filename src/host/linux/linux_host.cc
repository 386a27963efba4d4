#include "host/linux/linux_host.h"

#include <filesystem>

#include "host/linux/disks.h"
#include "host/linux/opener.h"
#include "host/linux/processes.h"
#include "host/linux/sockets.h"

extern char** environ;

namespace host {

std::unique_ptr<LinuxHost> makeLinuxHost(const Paths& paths, std::function<void()> onTerminate) {
  auto linux = std::make_unique<LinuxHost>();
  for (char** entry = environ; entry && *entry; ++entry) linux->environment.emplace_back(*entry);

  linux->host.paths = paths;
  linux->system = std::make_unique<LinuxSystem>(paths.home);
  linux->bundle =
      std::make_unique<FolderBundle>(paths.executablePath, linux->system->preferredLanguages());
  std::string name = "Start";
  if (auto exe = linux->bundle->executablePath()) {
    name = std::filesystem::path(*exe).filename().string();
  }
  linux->log = std::make_unique<StdioLog>(name);
  linux->disks = std::make_unique<LinuxDisks>(linux->host.paths);
  linux->processes = std::make_unique<ProcProcesses>(paths.procRoot);
  linux->clock = std::make_unique<RealClock>();
  linux->sockets = std::make_unique<UnixSockets>();
  linux->opener = std::make_unique<SpawnOpener>(linux->environment);
  linux->dispatch = std::make_unique<MainDispatch>(std::move(onTerminate));

  Host& host = linux->host;
  host.log = linux->log.get();
  host.bundle = linux->bundle.get();
  host.system = linux->system.get();
  host.processes = linux->processes.get();
  host.disks = linux->disks.get();
  host.sockets = linux->sockets.get();
  host.opener = linux->opener.get();
  host.clock = linux->clock.get();
  host.dispatch = linux->dispatch.get();
  return linux;
}

}  // namespace host
