/*
 * Finds out before writing which paths FAT or exFAT could not hold. Names are decoded from UTF-8
 * to code points, which serve both to count UTF-16 units and to build a case-folded key. The
 * layout check splits a path into folder and name, tests the name alone, then looks for an earlier
 * name in that folder with the same key, and last checks the size. An item gets at most one
 * refusal, from the first test it fails.
 */
#include "drive/fat_names.h"

#include <locale.h>
#include <wctype.h>

#include <map>

#include "drive/manifest.h"

namespace cvn::drive {
namespace {

// 4294967295 bytes, the most a 32-bit size can hold; one byte more is refused on FAT.
constexpr uint64_t kFatLargestFile = (uint64_t{1} << 32) - 1;
constexpr size_t kLongestName = 255;  // UTF-16 units

// The code points of `text` read as UTF-8; a byte that is not part of a
// well-formed sequence stands for itself.
std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the sequence length. A continuation byte (10xxxxxx) met
    // here matches no case and gets 0, which makes it stand for itself.
    size_t length = byte < 0x80           ? 1
                    : (byte >> 5) == 0x6  ? 2
                    : (byte >> 4) == 0xe  ? 3
                    : (byte >> 3) == 0x1e ? 4
                                          : 0;
    // Keeps the payload bits of the first byte: for length 3 the mask is 0x7f >> 3 = 0x0f, for
    // length 4 it is 0x07.
    char32_t point = length == 1 ? byte : length == 2 ? byte & 0x1f : byte & (0x7f >> length);
    bool whole = length > 0 && i + length <= text.size();
    // Each further byte adds six bits. For e2 82 ac the point goes 0x2, 0x82, 0x20ac.
    for (size_t k = 1; whole && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xc0) == 0x80;
      point = (point << 6) | (next & 0x3f);
    }
    if (!whole) {
      points.push_back(byte);
      // Only one byte is passed over, so a valid sequence starting right after a bad byte is still
      // decoded.
      ++i;
      continue;
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

void appendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xc0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3f));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xe0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (point & 0x3f));
  }
}

// Upper case as exFAT's table gives it, from the C library's Unicode
// tables (the same for every locale of the machine).
char32_t upper(char32_t point) {
  // Created once and kept. If it cannot be made, only ASCII letters are folded.
  static locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (point < 0x80) return point >= 'a' && point <= 'z' ? point - 'a' + 'A' : point;
  if (!unicode || point >= 0x10000) return point;  // exFAT folds the BMP only
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(point), unicode));
}

}  // namespace

std::optional<std::string> fatNameProblem(const std::string& name) {
  // Read as unsigned, so that bytes of 0x80 and above in UTF-8 names do not compare as negative
  // and pass for control characters.
  for (unsigned char c : name) {
    if (c < 0x20) return "its name holds a control character";
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string("its name holds \"") + static_cast<char>(c) +
             "\", which FAT and exFAT cannot hold";
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return std::string("its name ends in ") + (name.back() == '.' ? "a dot" : "a blank") +
           ", which FAT and exFAT drop";
  }
  size_t units = 0;
  // Points from 0x10000 up take a surrogate pair in UTF-16: 200 such characters count as 400 units
  // and are too long.
  for (char32_t point : codePoints(name)) units += point >= 0x10000 ? 2 : 1;
  if (units > kLongestName) {
    return "its name is " + std::to_string(units) + " characters long; FAT and exFAT hold " +
           std::to_string(kLongestName);
  }
  return std::nullopt;
}

std::string fatFolded(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char32_t point : codePoints(name)) appendUtf8(out, upper(point));
  return out;
}

std::vector<std::string> fatRefusals(const std::vector<LayoutItem>& items, FsKind kind) {
  std::vector<std::string> refusals;
  if (kind != FsKind::kFat && kind != FsKind::kExFat) return refusals;
  // Per folder: each name as the file system compares it, and the first
  // item that took it.
  std::map<std::string, std::map<std::string, std::string>> seen;
  for (const LayoutItem& item : items) {
    size_t slash = item.path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : item.path.substr(0, slash);
    std::string name = slash == std::string::npos ? item.path : item.path.substr(slash + 1);
    std::string shown = escapeName(item.path);
    if (auto problem = fatNameProblem(name)) {
      refusals.push_back(shown + ": " + *problem);
      // A name refused here is not entered in the map, so later names are not compared with it.
      continue;
    }
    // An existing entry is left as it is, so a third clashing name is also reported against the
    // first one.
    auto [at, fresh] = seen[folder].emplace(fatFolded(name), item.path);
    if (!fresh) {
      refusals.push_back(shown + ": differs from " + escapeName(at->second) +
                         " only in letter case; FAT and exFAT take them for one name");
      continue;
    }
    if (kind == FsKind::kFat && !item.folder && item.size > kFatLargestFile) {
      refusals.push_back(shown + ": " + std::to_string(item.size) +
                         " bytes; FAT holds no file of 4 GiB or more (exFAT and ext4 do)");
    }
  }
  return refusals;
}

}  // namespace cvn::drive
