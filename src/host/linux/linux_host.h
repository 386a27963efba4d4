#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/host.h"
#include "host/linux/bundle.h"
#include "host/linux/dispatch.h"
#include "host/linux/log.h"
#include "host/linux/system.h"

namespace host {

// Owns the real Linux services and the Host that points at them. The Ui is
// chosen by the caller (GTK with a display, headless without).
struct LinuxHost {
  Host host;
  // The environment as the process received it, before any variable was set
  // for our own toolkit: started applications get this one.
  std::vector<std::string> environment;
  std::unique_ptr<StdioLog> log;
  std::unique_ptr<FolderBundle> bundle;
  std::unique_ptr<RealFiles> files;
  std::unique_ptr<LinuxSystem> system;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<Disks> disks;
  std::unique_ptr<Sockets> sockets;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<RealClock> clock;
  std::unique_ptr<MainDispatch> dispatch;
};

// `onTerminate`: what a termination does (MainDispatch::exitProcess for the
// launcher). Makes the process ignore SIGPIPE, so a log stream whose reader
// has gone costs that stream only.
std::unique_ptr<LinuxHost> makeLinuxHost(const Paths& paths, std::function<void()> onTerminate);

}  // namespace host
