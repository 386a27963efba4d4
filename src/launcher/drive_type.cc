// Not built yet: drive classification. Neutral answers: no disk.
#include "launcher/app_delegate.h"

namespace cvn {

int32_t GetPhysicalDriveType(host::Host&, const char*) { return 0; }
int32_t AppDelegate::chekcDeviceType() { return 0; }
bool AppDelegate::getDeviceInfo(const char*, int32_t*, int32_t*, int32_t*) { return false; }

}  // namespace cvn
