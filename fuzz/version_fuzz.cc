// Fuzzes the decision whether the drive's agent list is newer than the
// installed one. The input is two version texts separated by the first
// zero byte; a leading byte says which of them are present.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "launcher/agent_plist.h"

namespace {

// The reading the components must match: strtoll in base 10, clamped to
// 32 bits.
int32_t referenceValue(const std::string& component) {
  long long value = std::strtoll(component.c_str(), nullptr, 10);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t presence = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = rest.find('\0');
  std::string first = rest.substr(0, split);
  std::string second = split == std::string::npos ? std::string() : rest.substr(split + 1);

  std::optional<std::string> drive;
  std::optional<std::string> installed;
  if (presence & 1) drive = first;
  if (presence & 2) installed = second;

  using namespace cvn::agent_plist;
  VersionDecision decision = decideVersion(drive, installed);
  // Only a "greater" outcome is logged, and it is always a true one.
  if (decision.logLarger && !decision.driveIsNewer) std::abort();
  // A copy never counts as newer than itself.
  if (drive && installed && *drive == *installed && decision.driveIsNewer) std::abort();
  if (!drive && decision.driveIsNewer) std::abort();
  if (drive && !installed && !decision.driveIsNewer) std::abort();

  if (drive && installed) {
    auto a = splitVersion(*drive);
    auto b = splitVersion(*installed);
    if (a.size() != b.size() && !decision.driveIsNewer) std::abort();
    if (a.size() == b.size() && a.size() != 3 && decision.driveIsNewer) std::abort();
    // Three parts each: the order is strict, so at most one side is newer.
    if (a.size() == 3 && b.size() == 3 && decision.driveIsNewer &&
        decideVersion(installed, drive).driveIsNewer) {
      std::abort();
    }
    for (const auto& component : a) {
      if (component.find('\0') == std::string::npos &&
          componentValue(component) != referenceValue(component)) {
        std::abort();
      }
    }
  }
  return 0;
}
