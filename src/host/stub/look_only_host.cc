// cvn-drive's look-only host on the stub platform: the stub services, with
// the log kept for the report.
#include "host/look_only_host.h"

#include "host/stub/stub_services.h"

namespace host {
namespace {

class StubLookOnlyHost : public LookOnlyHost {
 public:
  explicit StubLookOnlyHost(const Paths& paths) : services_(paths) {}
  Host& host() override { return services_.host; }
  const std::string& logText() const override { return services_.log.text; }
  const std::optional<std::vector<std::string>>& requestedStart() const override {
    return requested_;
  }
  std::optional<std::map<std::string, std::string>> stringsTable(const std::string&) override {
    return std::nullopt;
  }

 private:
  stub::StubServices services_;
  std::optional<std::vector<std::string>> requested_;
};

}  // namespace

std::unique_ptr<LookOnlyHost> LookOnlyHost::create(const Paths& paths) {
  return std::make_unique<StubLookOnlyHost>(paths);
}

}  // namespace host
