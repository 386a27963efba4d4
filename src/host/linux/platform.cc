// The Linux platform: the real Linux services, and the GTK window when a
// display answers or the headless interface otherwise.
#include "host/platform.h"

#include <memory>

#include "host/linux/linux_host.h"
#include "host/linux/ui_module.h"

namespace host {

namespace {

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform(std::unique_ptr<LinuxHost> linuxHost, std::unique_ptr<Ui> ui)
      : linuxHost_(std::move(linuxHost)), ui_(std::move(ui)) {
    linuxHost_->host.ui = ui_.get();
  }
  Host& host() override { return linuxHost_->host; }
  void run() override {
    if (ui_) linuxHost_->dispatch->run();
  }

 private:
  std::unique_ptr<LinuxHost> linuxHost_;
  std::unique_ptr<Ui> ui_;
};

}  // namespace

std::unique_ptr<Platform> makePlatform(int* argc, char*** argv) {
  auto linuxHost = makeLinuxHost(Paths{}, &MainDispatch::exitProcess);
  std::unique_ptr<Ui> ui = makeUi(argc, argv, *linuxHost->bundle, *linuxHost->log);
  return std::make_unique<LinuxPlatform>(std::move(linuxHost), std::move(ui));
}

std::unique_ptr<Platform> makeCommandPlatform() {
  return std::make_unique<LinuxPlatform>(makeLinuxHost(Paths{}, &MainDispatch::exitProcess),
                                         nullptr);
}

}  // namespace host
