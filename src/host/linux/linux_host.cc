#include "host/linux/linux_host.h"

#include <signal.h>

#include <filesystem>

#include "host/linux/disks.h"
#include "host/linux/opener.h"
#include "host/linux/processes.h"
#include "host/linux/sockets.h"

extern char** environ;

namespace host {

std::unique_ptr<LinuxHost> makeLinuxHost(const Paths& paths, std::function<void()> onTerminate) {
  // The log goes to whatever the launcher was started with, often a pipe
  // whose reader may be gone (`Start 2>&1 | head -1`, a closed terminal): a
  // write there must fail with EPIPE, not end the launcher. Programs it
  // starts get the default back (SpawnOpener).
  ::signal(SIGPIPE, SIG_IGN);
  auto linuxHost = std::make_unique<LinuxHost>();
  for (char** entry = environ; entry && *entry; ++entry) {
    linuxHost->environment.emplace_back(*entry);
  }

  linuxHost->host.paths = paths;
  linuxHost->system = std::make_unique<LinuxSystem>(paths.home);
  linuxHost->bundle =
      std::make_unique<FolderBundle>(paths.executablePath, linuxHost->system->preferredLanguages());
  std::string name = "Start";
  if (auto exe = linuxHost->bundle->executablePath()) {
    name = std::filesystem::path(*exe).filename().string();
  }
  linuxHost->log = std::make_unique<StdioLog>(name);
  linuxHost->files = std::make_unique<RealFiles>();
  linuxHost->disks = std::make_unique<LinuxDisks>(linuxHost->host.paths, linuxHost->log.get());
  linuxHost->processes = std::make_unique<ProcProcesses>(paths.procRoot);
  linuxHost->clock = std::make_unique<RealClock>();
  linuxHost->sockets = std::make_unique<UnixSockets>();
  linuxHost->opener = std::make_unique<SpawnOpener>(linuxHost->environment);
  linuxHost->dispatch = std::make_unique<MainDispatch>(std::move(onTerminate));

  Host& host = linuxHost->host;
  host.log = linuxHost->log.get();
  host.bundle = linuxHost->bundle.get();
  host.files = linuxHost->files.get();
  host.system = linuxHost->system.get();
  host.processes = linuxHost->processes.get();
  host.disks = linuxHost->disks.get();
  host.sockets = linuxHost->sockets.get();
  host.opener = linuxHost->opener.get();
  host.clock = linuxHost->clock.get();
  host.dispatch = linuxHost->dispatch.get();
  return linuxHost;
}

}  // namespace host
