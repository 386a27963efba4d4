// The stub platform: the launcher runs its start-up on services that answer
// "not available", then its queue drains and main returns.
#include "host/platform.h"

#include <memory>

#include "host/stub/stub_services.h"

namespace host {
namespace {

class StubPlatform : public Platform {
 public:
  // `withUi`: the headless interface and the queue's loop; without, a
  // command's platform (no interface, run() returns at once).
  explicit StubPlatform(bool withUi) : services_(Paths{}), withUi_(withUi) {
    if (!withUi_) services_.host.ui = nullptr;
  }
  Host& host() override { return services_.host; }
  void run() override {
    if (withUi_) services_.dispatch.run();
  }

 private:
  stub::StubServices services_;
  bool withUi_;
};

}  // namespace

std::unique_ptr<Platform> makePlatform(int*, char***) {
  return std::make_unique<StubPlatform>(true);
}

std::unique_ptr<Platform> makeCommandPlatform() { return std::make_unique<StubPlatform>(false); }

}  // namespace host
