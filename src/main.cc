// The launcher's entry: builds the host and hands the process's arguments,
// unchanged, to the application loop.
#include <memory>

#include "host/headless/headless_ui.h"
#include "host/linux/linux_host.h"
#include "launcher/app_delegate.h"
#ifdef CVN_WITH_GTK
#include "host/gtk/gtk_ui.h"
#endif

namespace {

int applicationMain(int argc, char** argv) {
  auto linuxHost = host::makeLinuxHost(host::Paths{}, &host::GLibDispatch::exitProcess);
  std::unique_ptr<host::Ui> ui;
#ifdef CVN_WITH_GTK
  ui = host::makeGtkUi(&argc, &argv, *linuxHost->bundle, *linuxHost->log);
#endif
  if (!ui) ui = std::make_unique<host::HeadlessUi>(*linuxHost->log);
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
