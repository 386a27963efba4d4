// Not built yet: running applications. Neutral answers: nothing runs.
#include "launcher/app_delegate.h"

namespace cvn {

bool AppDelegate::checkCvn2IsRunning() { return false; }
bool AppDelegate::checkQuickHopIsRunning() { return false; }
int32_t AppDelegate::getProcessIdByName(const char*) { return 0; }
void erminateApp(host::Host&, const std::string&) {}

}  // namespace cvn
