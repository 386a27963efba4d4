// The format and size of a splash picture, read from its header: enough to
// tell a maker that a file is no picture or not 595x313, without loading an
// image library into a tool that only looks.
#pragma once

#include <optional>
#include <string>

namespace cvn::drive {

struct PictureHeader {
  std::string format;  // "png", "jpeg", "gif", "bmp"
  int width = 0;
  int height = 0;
};

// nullopt when the bytes start like none of the formats read here, or their
// header is cut short.
std::optional<PictureHeader> readPictureHeader(const std::string& bytes);

// Whether the bytes start like a picture format the splash can also show but
// whose size is not read here (TIFF, ICO, WebP, SVG, XPM, TGA).
bool looksLikeOtherPicture(const std::string& bytes);

}  // namespace cvn::drive
