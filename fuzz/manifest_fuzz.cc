// Feeds arbitrary bytes to the drive manifest reader (both versions): it
// must never crash, every name it gives must stay below the drive root, and
// what it gives must come back unchanged when written and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drive/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<cvn::drive::Manifest> manifest = cvn::drive::parseManifest(bytes);
  if (!manifest) return 0;
  for (const auto& [name, entry] : manifest->entries) {
    if (cvn::drive::safeRelative(name) != name) __builtin_trap();
    if (entry.size.has_value() != !entry.sha256.empty()) __builtin_trap();
  }
  std::optional<cvn::drive::Manifest> again =
      cvn::drive::parseManifest(cvn::drive::formatManifest(*manifest));
  if (!again || again->complete != manifest->complete ||
      again->entries.size() != manifest->entries.size()) {
    __builtin_trap();
  }
  if (again->user.has_value() != manifest->user.has_value()) __builtin_trap();
  if (again->user &&
      (again->user->uid != manifest->user->uid || again->user->name != manifest->user->name)) {
    __builtin_trap();
  }
  for (const auto& [name, entry] : manifest->entries) {
    auto found = again->entries.find(name);
    if (found == again->entries.end() || found->second.folder != entry.folder ||
        found->second.size != entry.size || found->second.sha256 != entry.sha256) {
      __builtin_trap();
    }
  }
  return 0;
}
