// Not built yet: the launcher's bundle path and the folder that holds it.
#include "launcher/app_delegate.h"

namespace cvn {

std::optional<std::string> AppDelegate::getRunningPath() { return std::nullopt; }
std::optional<std::string> AppDelegate::getDevicePath() { return std::nullopt; }

}  // namespace cvn
