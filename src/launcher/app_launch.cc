// Not built yet: the main application launch. Nothing is started.
#include "launcher/app_delegate.h"

namespace cvn {

void AppDelegate::launchCVN2() { NSLog("launchCVN2"); }

}  // namespace cvn
