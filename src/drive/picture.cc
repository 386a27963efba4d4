/*
 * Finds a picture's format and pixel size from its leading bytes, without decoding it.
 * readPictureHeader matches the signature, checks that the size fields lie within the bytes, then
 * reads them with the be and le helpers, which check no bounds themselves. JPEG goes through jpeg
 * instead, because its size follows segments of varying length.
 */
#include "drive/picture.h"

#include <cstdint>

namespace cvn::drive {
namespace {

// The casts keep bytes from 0x80 up from being sign-extended where char is signed.
uint32_t be16(const std::string& b, size_t at) {
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}
uint32_t be32(const std::string& b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
int32_t le32(const std::string& b, size_t at) {
  return static_cast<int32_t>(le16(b, at) | (le16(b, at + 2) << 16));
}

// Takes a std::string, not a literal: a literal's own NUL would end it
// ("II*\0" would compare only "II*").
bool startsWith(const std::string& bytes, const std::string& head) {
  return bytes.size() >= head.size() && bytes.compare(0, head.size(), head) == 0;
}

std::optional<PictureHeader> jpeg(const std::string& b) {
  // Markers up to the first start-of-frame, which carries the size.
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<uint8_t>(b[at]) != 0xFF) return std::nullopt;
    uint8_t marker = static_cast<uint8_t>(b[at + 1]);
    // A marker may be preceded by extra 0xFF fill bytes, so only one is passed.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone, with no length field to read.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    uint32_t length = be16(b, at + 2);
    // C4, C8 and CC lie in the range but start no frame.
    bool startOfFrame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      if (at + 9 > b.size()) return std::nullopt;
      // Height comes before width in the frame header.
      return PictureHeader{"jpeg", static_cast<int>(be16(b, at + 7)),
                           static_cast<int>(be16(b, at + 5))};
    }
    if (length < 2) return std::nullopt;
    // The length counts its own two bytes but not the marker: 16 moves `at` by 18.
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PictureHeader> readPictureHeader(const std::string& b) {
  if (startsWith(b, "\x89PNG\r\n\x1A\n")) {
    // 24 bytes reach the end of the height: signature 8, chunk length 4, "IHDR" 4, width 4, height
    // 4.
    if (b.size() < 24 || b.compare(12, 4, "IHDR") != 0) return std::nullopt;
    return PictureHeader{"png", static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20))};
  }
  if (startsWith(b, "\xFF\xD8")) return jpeg(b);
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) {
    if (b.size() < 10) return std::nullopt;
    return PictureHeader{"gif", static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8))};
  }
  if (startsWith(b, "BM")) {
    if (b.size() < 26) return std::nullopt;
    int32_t height = le32(b, 22);
    return PictureHeader{"bmp", le32(b, 18), height < 0 ? -height : height};
  }
  return std::nullopt;
}

bool looksLikeOtherPicture(const std::string& b) {
  return startsWith(b, std::string("II*\0", 4)) || startsWith(b, std::string("MM\0*", 4)) ||
         startsWith(b, std::string("\0\0\1\0", 4)) ||
         (startsWith(b, "RIFF") && b.size() >= 12 && b.compare(8, 4, "WEBP") == 0) ||
         startsWith(b, "<?xml") || startsWith(b, "<svg") || startsWith(b, "/* XPM */");
}

}  // namespace cvn::drive
