// The disk list on the stub platform: no disk is known.
#include "host/disk_list.h"

#include "host/stub/stub_services.h"

namespace host {

std::unique_ptr<Disks> makeDisks(const Paths&) { return stub::makeDisks(); }

std::vector<DiskEntry> listDisks(const Paths&) { return {}; }

}  // namespace host
