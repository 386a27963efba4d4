// Not built yet: the launch-path record on the drive.
#include "launcher/app_delegate.h"

namespace cvn {

void AppDelegate::writeCVNLaunchPath(const std::optional<std::string>&) {}

}  // namespace cvn
