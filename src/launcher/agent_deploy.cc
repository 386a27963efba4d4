// Not built yet: the MountWatch agent deployment. Nothing is installed.
#include "launcher/app_delegate.h"

namespace cvn {

void AppDelegate::handleMountWatch() { NSLog("in handleMountWatch()"); }
bool AppDelegate::copyLauncher2PC(const std::string&, const std::string&, bool) { return false; }

}  // namespace cvn
