// The control channel's reply check on arbitrary bytes: it must never read
// outside what it is given, and may accept only the one reply shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "launcher/control_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<uint8_t> type = cvn::channel::checkReply(data, size);
  if (type) {
    static const uint8_t kHeader[8] = {0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01};
    if (size != cvn::channel::kReplySize) std::abort();
    for (size_t i = 0; i < sizeof(kHeader); ++i) {
      if (data[i] != kHeader[i]) std::abort();
    }
    if (*type != data[8]) std::abort();
  }
  return 0;
}
