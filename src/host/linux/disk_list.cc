// The disk list on Linux: the launcher's own drive classification.
#include "host/disk_list.h"

#include "host/linux/disks.h"

namespace host {

std::unique_ptr<Disks> makeDisks(const Paths& paths) { return std::make_unique<LinuxDisks>(paths); }

std::vector<DiskEntry> listDisks(const Paths& paths) { return LinuxDisks(paths).listDisks(); }

}  // namespace host
