// Small decisions of the start-up sequence, kept apart so the maker's tool
// (cvn-drive) takes them from the same place as the launcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cvn {

// The model type a `modelType` setting gives: "tapKey" 1, "driveCarry" 2,
// anything else (letter case counts, blanks count) and absence 0.
inline int32_t modelTypeFromSetting(const std::optional<std::string>& value) {
  if (value && *value == "tapKey") return 1;
  if (value && *value == "driveCarry") return 2;
  return 0;
}

// The product identifiers that, with the maker's vendor identifier, mark one
// of the maker's own drives.
inline bool isMakersProduct(int32_t productId) {
  return productId == 0xE005 || productId == 0xE007 || productId == 0xE008 || productId == 0xE009;
}

// Whether a launcher with no model may take over a running main application
// from this drive: getDeviceInfo classified it (`known`) as USB with the
// maker's identifiers.
inline bool qualifiesForTakeOver(bool known, int32_t driveType, int32_t vendorId, int32_t productId,
                                 int32_t makersVendorId) {
  return known && driveType == 1 && vendorId == makersVendorId && isMakersProduct(productId);
}

// Whether start-up deploys the agent: always for the dongle model, and with
// no model when the launcher runs from a USB drive.
inline bool deploysAgent(int32_t modelType, int32_t deviceType) {
  return modelType == 1 || (modelType == 0 && deviceType == 1);
}

// Whether the agent deployment replaces (and restarts) an installed agent:
// when a newer property list was just installed over the one there, or when
// a start cut off before it replaced the agent left the mark that says the
// agent is still due. A missing agent is always installed.
inline bool replacesInstalledAgent(bool listUpdated, bool agentPending) {
  return listUpdated || agentPending;
}

}  // namespace cvn
