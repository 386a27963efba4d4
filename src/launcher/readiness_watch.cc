// Not built yet: the readiness watch. This stand-in only quits through the
// main queue, so that a run ends.
#include "launcher/app_delegate.h"

namespace cvn {

void AppDelegate::checkCVNReady(std::shared_ptr<host::SerialQueue>, const std::string& filePath,
                                const std::string&) {
  NSLog("in checkCVNReady(), filePath = " + filePath);
  host::Dispatch* dispatch = host_.dispatch;
  dispatch->asyncMain([dispatch] { dispatch->terminateAfterDelay0(); });
}

}  // namespace cvn
