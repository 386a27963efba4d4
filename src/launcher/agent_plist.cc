// Not built yet: the agent's launch property list.
#include "launcher/app_delegate.h"

namespace cvn {

bool AppDelegate::compareVersion(const std::string&, const std::string&) { return false; }
bool AppDelegate::copyPList2PC(const std::string&, const std::string&, bool) { return false; }
void AppDelegate::modifyPlist(const std::string&) {}

}  // namespace cvn
