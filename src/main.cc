// The launcher's entry: asks the platform for its host and hands the
// process's arguments, unchanged, to the application loop.
#include <memory>

#include "host/platform.h"
#include "launcher/app_delegate.h"

namespace {

int applicationMain(int argc, char** argv) {
  std::unique_ptr<host::Platform> platform = host::makePlatform(&argc, &argv);
  host::Host& host = platform->host();

  // The delegate lives until the process ends; termination runs no clean-up.
  auto* delegate = new cvn::AppDelegate(host);
  delegate->setWindow(host.ui->mainWindow());
  delegate->setCustomView(host.ui->customView());
  host.dispatch->asyncMain([delegate] { delegate->applicationDidFinishLaunching(); });
  platform->run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return applicationMain(argc, argv); }
