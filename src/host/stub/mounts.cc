// Mounts and formats on the stub platform: none known.
#include "host/mounts.h"

namespace host::mounts {

// There is no enclosing holder to remember, and the constructor registers nothing, so current()
// stays null even while a holder exists.
HeldMountTables::HeldMountTables() : outer_(nullptr) {}
HeldMountTables::~HeldMountTables() = default;
HeldMountTables* HeldMountTables::current() { return nullptr; }
// Returns a reference, so the entry must live in tables_; the first request for a root adds an
// empty one, which later requests find again.
const std::optional<std::string>& HeldMountTables::table(const std::string& sysRoot) {
  return tables_[sysRoot];
}

std::vector<Mount> allMounts(const std::string&) { return {}; }

std::optional<Mount> mountOf(const std::string&, const std::string&) { return std::nullopt; }

std::optional<std::string> option(const std::string&, const std::string&) { return std::nullopt; }

std::optional<Format> probeFormat(const std::string&) { return std::nullopt; }

std::optional<Format> udevFormat(uint32_t, uint32_t, const std::string&) { return std::nullopt; }

std::optional<std::string> fuseDriverOf(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace host::mounts
