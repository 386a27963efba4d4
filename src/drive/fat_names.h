// What FAT and exFAT cannot hold, known before a layout is written: names
// with characters they refuse or lose (a trailing dot or blank is dropped),
// names longer than 255 UTF-16 units, two names in one folder that differ
// only in letter case (both fold case, so the second would replace the
// first), and on FAT a file of 4 GiB or more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drive/file_system.h"

namespace cvn::drive {

// Why FAT and exFAT cannot hold the one path component `name`; nullopt
// when they can.
std::optional<std::string> fatNameProblem(const std::string& name);

// `name` as FAT and exFAT compare names: letter case folded.
std::string fatFolded(const std::string& name);

struct LayoutItem {
  std::string path;  // relative to the drive root, "a/b/c"
  uint64_t size = 0;
  bool folder = false;
};

// One line per item of `items` that a drive of `kind` cannot hold, each
// naming the item ("PATH: why"); empty for a file system with no such
// limits (anything but kFat and kExFat).
std::vector<std::string> fatRefusals(const std::vector<LayoutItem>& items, FsKind kind);

}  // namespace cvn::drive
