// The launcher's entry: builds the host and hands the process's arguments,
// unchanged, to the application loop.
#include <memory>

#include "host/linux/linux_host.h"
#include "host/linux/ui_module.h"
#include "launcher/app_delegate.h"

namespace {

int applicationMain(int argc, char** argv) {
  auto linuxHost = host::makeLinuxHost(host::Paths{}, &host::MainDispatch::exitProcess);
  std::unique_ptr<host::Ui> ui =
      host::makeUi(&argc, &argv, *linuxHost->bundle, *linuxHost->log, *linuxHost->dispatch);
  linuxHost->host.ui = ui.get();

  // The delegate lives until the process ends; termination runs no clean-up.
  auto* delegate = new cvn::AppDelegate(linuxHost->host);
  delegate->setWindow(ui->mainWindow());
  delegate->setCustomView(ui->customView());
  linuxHost->dispatch->asyncMain([delegate] { delegate->applicationDidFinishLaunching(); });
  linuxHost->dispatch->run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return applicationMain(argc, argv); }
