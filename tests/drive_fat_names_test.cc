// What FAT and exFAT cannot hold, known before the first write: names they
// refuse or change, names that differ only in letter case, and on FAT a
// file of 4 GiB or more.
#include <string>
#include <vector>

#include "drive/fat_names.h"
#include "gtest/gtest.h"

using cvn::drive::FsKind;
using cvn::drive::LayoutItem;

namespace {

// The 64-bit type carries into the sizes built from it below: 4 * kGiB is 4294967296, one more
// than 32 bits can hold, so a narrower constant could wrap and the limit would go untested.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Each row of the table is one call to fatRefusals, which gets a whole layout and returns one
// message for each item it refuses. A row that expects an empty list checks that nothing is
// refused by mistake.
TEST(FatNames, RefusesWhatFatCannotHold) {
  struct Case {
    // Shown only when a check fails, to tell which row it was.
    const char* what;
    // Path, size in bytes, and whether it is a folder. Order matters in the letter case row: the
    // later item is refused and the earlier one named, so "apps" is reported against "Apps".
    // Other/readme passes because names clash only within one folder.
    std::vector<LayoutItem> items;
    // Picks the rules: names are checked for kFat and kExFat alike, the 4 GiB limit holds for kFat
    // alone, and kPosix refuses nothing here.
    FsKind kind;
    // Full messages in the order of the items. The path is escaped, so a backslash is doubled and
    // a tab becomes \x09. Length counts 16-bit units: 254 letters plus one character that takes
    // two make 256, one over the limit. A bad folder name is reported once, for "dir." and not
    // again for "dir./x".
    std::vector<std::string> refused;
  } const cases[] = {
      {"plain names, any letters",
       {{"Start.app", 0, true},
        {"Start.app/Contents", 0, true},
        {"Start.app/Contents/Info.plist", 9, false},
        {"zh-Hans.lproj", 0, true},
        {"\xc3\xbc"
         "ber #1 (copy) [a] {b} ~c; d=e,f+g%h@i!j'k`l^m&n$o",
         1, false}},
       FsKind::kFat,
       {}},
      {"every character FAT refuses",
       {{"a\"b", 1, false},
        {"a*b", 1, false},
        {"a:b", 1, false},
        {"a<b", 1, false},
        {"a>b", 1, false},
        {"a?b", 1, false},
        {"a\\b", 1, false},
        {"a|b", 1, false},
        {"a\tb", 1, false}},
       FsKind::kFat,
       {"a\"b: its name holds \"\"\", which FAT and exFAT cannot hold",
        "a*b: its name holds \"*\", which FAT and exFAT cannot hold",
        "a:b: its name holds \":\", which FAT and exFAT cannot hold",
        "a<b: its name holds \"<\", which FAT and exFAT cannot hold",
        "a>b: its name holds \">\", which FAT and exFAT cannot hold",
        "a?b: its name holds \"?\", which FAT and exFAT cannot hold",
        "a\\\\b: its name holds \"\\\", which FAT and exFAT cannot hold",
        "a|b: its name holds \"|\", which FAT and exFAT cannot hold",
        "a\\x09b: its name holds a control character"}},
      {"a trailing dot or blank, in a folder's name too",
       {{"notes.", 1, false},
        {"notes ", 1, false},
        {"dir.", 0, true},
        {"dir./x", 1, false},
        {".hidden", 1, false}},
       FsKind::kExFat,
       {"notes.: its name ends in a dot, which FAT and exFAT drop",
        "notes : its name ends in a blank, which FAT and exFAT drop",
        "dir.: its name ends in a dot, which FAT and exFAT drop"}},
      {"255 characters fit, 256 do not; a character beyond 16 bits counts twice",
       {{std::string(255, 'a'), 1, false},
        {std::string(256, 'b'), 1, false},
        {std::string(254, 'c') + "\xf0\x9f\x98\x80", 1, false}},
       FsKind::kFat,
       {std::string(256, 'b') + ": its name is 256 characters long; FAT and exFAT hold 255",
        std::string(254, 'c') +
            "\xf0\x9f\x98\x80: its name is 256 characters long; FAT and exFAT hold 255"}},
      {"names that differ only in letter case, in one folder",
       {{"Apps", 0, true},
        {"Apps/Readme", 1, false},
        {"Apps/README", 1, false},
        {"apps", 1, false},
        {"Other/readme", 1, false},
        {"\xc3\xa9t\xc3\xa9", 1, false},   // été
        {"\xc3\x89T\xc3\x89", 1, false}},  // ÉTÉ
       FsKind::kExFat,
       {"Apps/README: differs from Apps/Readme only in letter case; FAT and exFAT take them for "
        "one name",
        "apps: differs from Apps only in letter case; FAT and exFAT take them for one name",
        "\xc3\x89T\xc3\x89: differs from \xc3\xa9t\xc3\xa9 only in letter case; FAT and exFAT "
        "take them for one name"}},
      {"4 GiB less one byte fits FAT, 4 GiB does not",
       {{"fits", 4 * kGiB - 1, false}, {"big", 4 * kGiB, false}},
       FsKind::kFat,
       {"big: 4294967296 bytes; FAT holds no file of 4 GiB or more (exFAT and ext4 do)"}},
      {"exFAT holds large files", {{"big", 64 * kGiB, false}}, FsKind::kExFat, {}},
      {"ext4 holds all of it",
       {{"a:b", 64 * kGiB, false}, {"A:B", 1, false}, {"dot.", 1, false}},
       FsKind::kPosix,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares whole lists, so a missing, extra, reordered or reworded message fails. EXPECT
    // rather than ASSERT lets the remaining rows still run.
    EXPECT_EQ(cvn::drive::fatRefusals(c.items, c.kind), c.refused);
  }
}

}  // namespace
