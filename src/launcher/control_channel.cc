// Not built yet: the backend control channel. Neutral answers: type 0.
#include "launcher/app_delegate.h"

namespace cvn {

uint8_t AppDelegate::getBackendType() { return 0; }
void AppDelegate::requestBackendQuit() {}

}  // namespace cvn
