// Feeds arbitrary bytes to the picture-header reader that cvn-drive runs on
// a maker's splash pictures: it must never crash or read past the bytes, and
// a size it reports comes from a header that is all there.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drive/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A std::string of exactly the bytes: ASan sees a read past its end.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string copy = bytes;
  auto header = cvn::drive::readPictureHeader(bytes);
  if (header) {
    if (header->format.empty()) __builtin_trap();
    // Every format read here needs at least 10 bytes for its size.
    if (size < 10) __builtin_trap();
  }
  (void)cvn::drive::looksLikeOtherPicture(bytes);
  if (bytes != copy) __builtin_trap();
  return 0;
}
