// The machine's disks as cvn-drive lists them and judges a target by: the
// same classification the launcher gives the drive it starts from, through
// the host of the platform built for (src/host/<platform>/disk_list.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

struct DiskPartition {
  std::string name;  // "sdb1"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t sizeBytes = 0;
  // Devices stacked on it (an opened LUKS volume, LVM: "dm-0"), whose mounts
  // hold its files.
  std::vector<DiskPartition> holders;
};

// A disk of the machine as the drive classification sees it: the protocol
// from the same walk as copyDescription, the identifiers from the same
// folder searchRegistryProperty reads, and the USB device's own strings.
struct DiskEntry {
  std::string name;  // "sdb"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t sizeBytes = 0;               // 0: no medium
  std::optional<std::string> protocol;  // "USB", "SATA", "PCI-Express", ...
  std::optional<int32_t> vendorId;      // idVendor
  std::optional<int32_t> productId;     // idProduct
  std::string manufacturer;             // the USB device's strings, as the
  std::string product;                  // kernel read them from it; empty
  std::string serial;                   // when it gives none
  // Its partitions in name order; the disk itself when it has none.
  std::vector<DiskPartition> volumes;
};

// The platform's disk service reading `paths` (which must outlive it).
std::unique_ptr<Disks> makeDisks(const Paths& paths);

// Every disk of the machine, in name order, with its volumes; empty where
// the platform cannot tell.
std::vector<DiskEntry> listDisks(const Paths& paths);

}  // namespace host
