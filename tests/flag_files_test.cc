/*
 * Checks how the launcher names its two flag files and deletes them. One table pins down the path
 * join on plain strings. A second runs an AppDelegate over different settings and compares both
 * flag paths, and the log lines written on the way, with what each row expects. The last test
 * deletes real items under the test host's home folder, then looks at the disk and at the log.
 * Since log lines are compared by position, the order of the calls is part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "launcher/app_delegate.h"
#include "launcher/text.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

using testing_support::TestHost;
using testing_support::writeFile;

namespace {

// An absolute component is appended, not taken as a replacement as std::filesystem's operator/
// would: "/home/u" and "/abs/dir" give "/home/u/abs/dir". Doubled and trailing slashes go, but a
// lone "/" stays, and an empty base gains no leading slash.
TEST(PathJoin, JoinsWithExactlyOneSeparator) {
  struct Case {
    std::string base, component, expected;
  } cases[] = {
      {"/tmp", "scratch.tiff", "/tmp/scratch.tiff"},
      {"/tmp/", "scratch.tiff", "/tmp/scratch.tiff"},
      {"/", "scratch.tiff", "/scratch.tiff"},
      {"", "scratch.tiff", "scratch.tiff"},
      {"/home/u", "", "/home/u"},
      {"/home/u", "/abs/dir", "/home/u/abs/dir"},
      {"/home/u", "dir/", "/home/u/dir"},
      {"a//b", "c", "a/b/c"},
      {"/", "", "/"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cvn::stringByAppendingPathComponent(c.base, c.component), c.expected)
        << "\"" << c.base << "\" + \"" << c.component << "\"";
  }
}

// Rows fill this aggregate by position, so the order of the fields must match the rows of
// kFlagCases.
struct FlagCase {
  const char* name;
  // Test lists show the case by its name.
  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
  cvn::Dictionary settings;
  // For both paths, nullopt means that the delegate must return no path at all.
  std::optional<std::string> readyFlag;     // relative to home
  std::optional<std::string> handOverFlag;  // relative to home
  std::vector<std::string> lines;           // "pathValue"/"no find" lines, in order
};

class FlagPaths : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagPaths, BuildsBothPathsBelowTheHomeFolder) {
  const FlagCase& c = GetParam();
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  delegate.dictionary = c.settings;
  // The ready flag is asked for first: the expected lines list its messages before those of the
  // hand-over flag.
  auto ready = delegate.getCvnFlagPath();
  auto handOver = delegate.getQuickHopFlagPath();
  auto underHome = [&](const std::optional<std::string>& relative) -> std::optional<std::string> {
    if (!relative) return std::nullopt;
    return relative->empty() ? t.home() : t.home() + "/" + *relative;
  };
  EXPECT_EQ(ready, underHome(c.readyFlag));
  EXPECT_EQ(handOver, underHome(c.handOverFlag));
  std::vector<std::string> lines;
  // Lines holding "flag file path" are dropped, so the rows need not list them.
  for (const auto& line : t.log.lines()) {
    if (line.find("flag file path") == std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, c.lines);
}

// In "Both", the first call logs folder and flag name and the second logs the folder again, hence
// three lines. The hand-over file name does not come from the settings, so a missing or refused
// "initFlag" costs only the ready path, while a missing "initFlagDir" costs both.
const FlagCase kFlagCases[] = {
    {"Both",
     {{"initFlagDir", ".corvane"}, {"initFlag", "ready~"}},
     ".corvane/ready~",
     ".corvane/launcherToCvnFlag~",
     {"pathValue: .corvane", "flagValue: ready~", "pathValue: .corvane"}},
    {"LeadingSlashStaysBelowHome",
     {{"initFlagDir", "/flags/"}, {"initFlag", "ready~"}},
     "flags/ready~",
     "flags/launcherToCvnFlag~",
     {"pathValue: /flags/", "flagValue: ready~", "pathValue: /flags/"}},
    {"EmptyDirIsTheHomeFolder",
     {{"initFlagDir", ""}, {"initFlag", "ready~"}},
     "ready~",
     "launcherToCvnFlag~",
     {"pathValue: ", "flagValue: ready~", "pathValue: "}},
    {"NoDir",
     {{"initFlag", "ready~"}},
     std::nullopt,
     std::nullopt,
     {"getCvnFlagPath: dir no find", "getQuickHopFlagPath: dir no find"}},
    {"NoFlagName",
     {{"initFlagDir", ".corvane"}},
     std::nullopt,
     ".corvane/launcherToCvnFlag~",
     {"pathValue: .corvane", "getCvnFlagPath: flag no find", "pathValue: .corvane"}},
    // A flag name that is not a single file name would make the ready flag
    // name a folder (the flag folder, or one above it): it counts as none.
    {"EmptyFlagNameCountsAsNone",
     {{"initFlagDir", ".corvane"}, {"initFlag", ""}},
     std::nullopt,
     ".corvane/launcherToCvnFlag~",
     {"pathValue: .corvane", "getCvnFlagPath: flag no find", "pathValue: .corvane"}},
    {"DotDotFlagNameCountsAsNone",
     {{"initFlagDir", ".corvane"}, {"initFlag", ".."}},
     std::nullopt,
     ".corvane/launcherToCvnFlag~",
     {"pathValue: .corvane", "getCvnFlagPath: flag no find", "pathValue: .corvane"}},
    {"FlagNameWithSlashCountsAsNone",
     {{"initFlagDir", ".corvane"}, {"initFlag", "a/b"}},
     std::nullopt,
     ".corvane/launcherToCvnFlag~",
     {"pathValue: .corvane", "getCvnFlagPath: flag no find", "pathValue: .corvane"}},
    // A damaged drive's "app" and NUL bytes: the system would read "app".
    {"FlagNameWithNulCountsAsNone",
     {{"initFlagDir", ".corvane"}, {"initFlag", std::string("app\0\0\0", 6)}},
     std::nullopt,
     ".corvane/launcherToCvnFlag~",
     {"pathValue: .corvane", "getCvnFlagPath: flag no find", "pathValue: .corvane"}},
};

// The row's name becomes the end of the test's name, as in ".../Both", so it must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, FlagPaths, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlagDeletion, RemovesFilesAndLinksButNeverAFolder) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  std::string file = t.home() + "/flag~";
  std::string link = t.home() + "/link~";
  std::string folder = t.home() + "/folder~";
  writeFile(file, "x");
  writeFile(t.home() + "/target", "keep");
  // The target lies in the home folder too, so a deletion that followed the link would show as its
  // loss.
  std::filesystem::create_symlink(t.home() + "/target", link);
  writeFile(folder + "/inside", "keep");

  delegate.deleteCvnFlag(file);
  delegate.deleteCvnFlag(link);
  delegate.deleteCvnFlag(folder);
  delegate.deleteCvnFlag(t.home() + "/missing~");
  // A path that the system would read as "target": nothing is there.
  delegate.deleteCvnFlag(t.home() + "/target" + std::string(1, '\0') + "~");

  EXPECT_FALSE(std::filesystem::exists(file));
  // is_symlink looks at the link itself, whereas exists would follow it and answer for the target.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(t.home() + "/target"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/inside"));

  const auto lines = t.log.lines();
  // Three lines each for the file, the link and the folder, two each for the missing path and the
  // one with a NUL: 3+3+3+2+2 = 13. The assertion stops the test before a shorter log is indexed
  // past its end.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "in deleteCvnFlag(), path = " + file);
  EXPECT_EQ(lines[1], "in deleteCvnFlag(), appRunning~ file existed, remove it");
  EXPECT_EQ(lines[2], "Delete file successful.");
  EXPECT_EQ(lines[5], "Delete file successful.");
  // A folder counts as existing, so the removal is announced first and its failure logged after.
  EXPECT_EQ(lines[7], "in deleteCvnFlag(), appRunning~ file existed, remove it");
  // Just the start is compared, which leaves the wording of the reason open.
  EXPECT_EQ(lines[8].rfind("Delete file error: ", 0), 0u) << lines[8];
  EXPECT_EQ(lines[10], "in deleteCvnFlag(), appRunning~ not existed");
  EXPECT_EQ(lines[12], "in deleteCvnFlag(), appRunning~ not existed");
}

}  // namespace
