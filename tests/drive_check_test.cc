// cvn-drive check: what it finds in cvn.ini and in broken bundles, that it
// leaves everything as it was, and its exit statuses.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drive/check.h"
#include "drive/cli.h"
#include "drive/file_system.h"
#include "drive/ini_check.h"
#include "drive/manifest.h"
#include "drive/picture.h"
#include "drive/report.h"
#include "gtest/gtest.h"
#include "launcher/settings.h"
#include "launcher/settings_keys.h"
#include "support/elf_damage.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using cvn::drive::Finding;
using cvn::drive::Level;
using cvn::drive::Report;
using testing_support::TempDir;

namespace {

// Rows of `report` in `section` at `level` whose detail holds `text`.
bool hasRow(const Report& report, const std::string& section, Level level,
            const std::string& text) {
  for (const Finding& f : report.findings()) {
    // Section and level must match exactly, while `text` is a substring looked for in the detail
    // or in the item. The item counts because some rows carry what matters there. An empty `text`
    // would match the first row of that section and level.
    if (f.section == section && f.level == level &&
        (f.detail.find(text) != std::string::npos || f.item.find(text) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

// Streamed behind the expectations below, so a failing one prints the whole table rather than only
// "false"; gtest evaluates it only when the expectation fails.
std::string dump(const Report& report) { return report.toTable(); }

// --- cvn.ini as the launcher reads it -------------------------------------------

struct IniCase {
  // Becomes the suffix of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores, as gtest demands.
  const char* name;
  // The cases fill this from plain literals, so a text ends at its first NUL byte. A case about
  // NUL bytes would have to pass a length.
  std::string text;
  Level level;
  const char* item;    // the row's item
  const char* detail;  // a piece of its detail
  friend void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }
};

class IniFindings : public testing::TestWithParam<IniCase> {};

// Feeds one text to checkIni and looks through the resulting rows. Other rows may be there as
// well: a case proves that its finding is made, not that it is the only one.
TEST_P(IniFindings, ReportsTheLineAndWhy) {
  const IniCase& c = GetParam();
  Report report;
  cvn::drive::checkIni(c.text, report);
  bool found = false;
  for (const Finding& f : report.findings()) {
    found = found || (f.section == "settings" && f.level == c.level && f.item == c.item &&
                      f.detail.find(c.detail) != std::string::npos);
  }
  EXPECT_TRUE(found) << dump(report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniFindings,
    testing::Values(IniCase{"BlankBeforeEquals", "modelType=tapKey\ninitFlag =x\n", Level::kWarning,
                            "line 2", "reads the key \"initFlag \""},
                    IniCase{"BlankAfterEquals", "initFlag= x\n", Level::kWarning, "line 1",
                            "part of the value \" x\""},
                    IniCase{"MisspelledKey", "initFlg=x\n", Level::kWarning, "line 1",
                            "nearest known key: initFlag"},
                    IniCase{"CaseOfKey", "ModelType=tapKey\n", Level::kWarning, "line 1",
                            "nearest known key: modelType"},
                    IniCase{"DuplicateKey", "initFlag=a\nmodelType=tapKey\ninitFlag=b\n",
                            Level::kWarning, "initFlag", "lines 1, 3; the last one (line 3) wins"},
                    IniCase{"CrLfLineNumbers", "modelType=tapKey\r\ninitFlg=x\r\n", Level::kWarning,
                            "line 2", "nearest known key: initFlag"},
                    IniCase{"CrLf", "modelType=tapKey\r\n", Level::kNote, "cvn.ini", "CR LF"},
                    IniCase{"ByteOrderMark", "\xEF\xBB\xBFmodelType=tapKey\n", Level::kNote,
                            "cvn.ini", "byte-order mark"},
                    IniCase{"NotUtf8", "modelType=tapKey\ninitFlag=\xFF\n", Level::kUnfit,
                            "cvn.ini", "not UTF-8 (byte 26)"},
                    IniCase{"LineWithoutEquals", "[settings]\nmodelType=tapKey\n", Level::kNote,
                            "line 1", "no \"=\""},
                    IniCase{"OtherLineEnd", "modelType=tapKey\xE2\x80\xA8initFlag=x\n",
                            Level::kWarning, "cvn.ini", "U+2028"}),
    [](const testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

TEST(IniCheck, EntriesAreTheLaunchersOwn) {
  Report report;
  // One text for several rules: the byte-order mark is not part of the first key, "k=v=w" is split
  // at its first equals sign into "k" and "v=w", CR LF leaves no CR in the value, "=empty" has an
  // empty key, the last line counts without a line end, and the second initFlag replaces the
  // first.
  auto result = cvn::drive::checkIni("\xEF\xBB\xBFk=v=w\r\n=empty\ninitFlag=a\ninitFlag=b", report);
  std::map<std::string, std::string> expected{{"k", "v=w"}, {"", "empty"}, {"initFlag", "b"}};
  EXPECT_EQ(result.entries, expected);
}

// Two swapped letters are still near enough to name the key that was meant. A word far from all
// known keys yields an empty string, so that no misleading suggestion is made.
TEST(IniCheck, NearestKnownKeyGivesUpOnNonsense) {
  EXPECT_EQ(cvn::drive::nearestKnownKey("mountWatchAppNmae"), "mountWatchAppName");
  EXPECT_EQ(cvn::drive::nearestKnownKey("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"), "");
}

// --- the one table of settings keys ------------------------------------------------

std::vector<std::string> tableKeys() {
  // A sorted vector rather than a set: the callers compare without regard to order, but a key that
  // stands twice on one side still makes the comparison fail.
  std::vector<std::string> names;
  for (const auto& key : cvn::keys::kSettingKeys) names.push_back(key.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Ties three lists of keys together: the table in README.md, kKnownKeys of cvn-drive and
// kSettingKeys. After a change to the key table this fails until README.md holds the new text,
// which the failure message prints ready to paste.
TEST(SettingsKeys, TheReadmeTableIsTheKeyTable) {
  std::string readme = testing_support::readFile(testing_support::sourceDir() + "/README.md");
  std::string table = cvn::drive::settingsTableMarkdown();
  // The line ends put around the table make the match cover whole lines, so a README table with
  // something added before its first line or behind its last one is not accepted.
  EXPECT_NE(readme.find("\n" + table + "\n"), std::string::npos)
      << "README.md's table of settings is not the key table's; put this in its place:\n"
      << table;
  // And the README names no other key in that table's place.
  std::vector<std::string> listed;
  // The heading row is where the table starts. Without it `at` would be npos and the substr below
  // would throw, hence the fatal assertion.
  size_t at = readme.find("| key | models |");
  ASSERT_NE(at, std::string::npos);
  // The table ends at the first blank line. If none follows, find returns npos and the huge count
  // that results is cut by substr to the end of the text.
  std::string section = readme.substr(at, readme.find("\n\n", at) - at);
  // The pattern is a line end, a bar, a blank and a backtick, so it finds only rows whose first
  // cell is in code style; the heading and the rule below it are passed over.
  for (size_t tick = section.find("\n| `"); tick != std::string::npos;
       tick = section.find("\n| `", tick + 1)) {
    // The pattern is 4 characters long, so tick + 4 is the first letter of the key; the key then
    // runs up to the closing backtick.
    size_t begin = tick + 4;
    listed.push_back(section.substr(begin, section.find('`', begin) - begin));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, tableKeys());
  // cvn-drive knows exactly the keys of the table, no more and no fewer.
  std::vector<std::string> known = cvn::drive::kKnownKeys;
  // Sorted in a copy, because kKnownKeys may stand in another order than the table; only the set
  // of names and their number matter here.
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, tableKeys());
}

TEST(SettingsKeys, TheDefaultSettingsFileNamesEveryKeyOnce) {
  std::string bytes =
      testing_support::readFile(testing_support::sourceDir() + "/resources/Resources/cvn.ini");
  // The file goes through the launcher's own decoding, splitting and parsing, so a key counts as
  // named only if the launcher would read it from this line.
  auto text = cvn::settings::decodeText(bytes);
  ASSERT_TRUE(text);
  std::vector<std::string> named;
  for (const auto& line : cvn::settings::splitLines(*text)) {
    // Lines that parseLine does not take as an entry are passed over. Repeated keys are pushed
    // again, so a key given twice makes `named` longer than the table and fails the comparison.
    if (auto entry = cvn::settings::parseLine(line)) named.push_back(entry->key);
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, tableKeys());
}

TEST(SettingsKeys, FileNameKeysRefuseWhatIsNotOneName) {
  // Runs over the whole key table, so a key added there is covered at once; its fileName mark
  // alone decides which outcome is expected.
  for (const auto& key : cvn::keys::kSettingKeys) {
    for (const char* bad : {"", ".", "..", "a/b"}) {
      // For a key marked fileName all four values must be refused; for any other key all four must
      // be taken, the empty one included. Comparing has_value() with !key.fileName states both
      // halves in one line.
      EXPECT_EQ(cvn::keys::accepted(key.name, std::string(bad)).has_value(), !key.fileName)
          << key.name << " = \"" << bad << "\"";
    }
    EXPECT_EQ(cvn::keys::accepted(key.name, std::string("name")), "name");
    // An absent value stays absent for each key: accepted puts no default in its place.
    EXPECT_FALSE(cvn::keys::accepted(key.name, std::nullopt));
  }
}

// --- picture headers ---------------------------------------------------------------

TEST(PictureHeader, OtherFormatsAreToldByTheirWholeMagic) {
  using cvn::drive::looksLikeOtherPicture;
  // TIFF is "II*" and a NUL byte: "II*x" is no TIFF.
  EXPECT_TRUE(looksLikeOtherPicture(std::string("II*\0\x08\0\0\0", 8)));
  // Passed without a length, this literal ends at its first NUL and arrives as five bytes; the
  // fourth is "x", which is what must rule it out. The neighbours that need a NUL within the magic
  // give their length explicitly.
  EXPECT_FALSE(looksLikeOtherPicture("II*x\x08\0\0\0"));
  EXPECT_TRUE(looksLikeOtherPicture(std::string("MM\0*\0\0\0\x08", 8)));
  EXPECT_TRUE(looksLikeOtherPicture(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)));
  // Cut short after the RIFF magic: no reading past the bytes.
  EXPECT_FALSE(looksLikeOtherPicture("RIFF"));
  // The four bytes of "RIFF", four of size and "WEB" make 11, one short of the 12 that are needed
  // to see "WEBP".
  EXPECT_FALSE(looksLikeOtherPicture(std::string("RIFF\x10\0\0\0WEB", 11)));
  EXPECT_FALSE(looksLikeOtherPicture(""));
}

// Checks the three things a reader of the JSON depends on: the verdict, strings that remain valid
// JSON whatever bytes they hold, and the decision rows gathered into an object of their own.
TEST(Report, JsonEscapesAndCarriesTheDecision) {
  Report report;
  report.add("settings", "line \"1\"", Level::kUnfit, std::string("tab\there \xFF") + "\x01");
  report.add("decision", "model", Level::kInfo, "1 tapKey");
  std::string json = report.toJson();
  EXPECT_NE(json.find("\"fit\": false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"item\": \"line \\\"1\\\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("tab\\u0009here \\ufffd\\u0001"), std::string::npos) << json;
  EXPECT_NE(json.find("\"decision\": {\n    \"model\": \"1 tapKey\""), std::string::npos) << json;
}

// --- whole drives ----------------------------------------------------------------

// The demo drive, laid out by cvn-drive assemble: fit as it is.
class DemoDrive {
 public:
  // gtest's fatal assertions return from the function they stand in and cannot be used in a
  // constructor, so the outcome of laying out the drive is kept in `ok`, and each test asserts it
  // before using the drive.
  DemoDrive() {
    ::chmod(dir.path().c_str(), 0755);
    std::string command = testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                          testing_support::buildDir() + " " + dir.path() + " >/dev/null 2>&1";
    // system() returns 0 only when the shell ran and the script ended with status 0; a script that
    // failed or was killed leaves `ok` false.
    ok = std::system(command.c_str()) == 0;
  }
  std::string drive() const { return dir / "drive"; }
  std::string resources() const { return dir / "drive/Start.app/Contents/Resources"; }
  std::string home() const { return dir / "home"; }
  // Replaces the first occurrence only, so `from` has to be chosen to hit the wanted place: the
  // equals sign in "=tapKey" ties it to a value. If `from` is not in the file the assertion ends
  // this helper and marks the test failed, but the caller runs on.
  void setIni(const std::string& from, const std::string& to) {
    std::string path = resources() + "/cvn.ini";
    std::string text = testing_support::readFile(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    testing_support::writeFile(path, text);
  }
  // Builds a fresh report at each call, so a test can check, change the drive and check again
  // without rows of the first call turning up in the second.
  Report check() {
    cvn::drive::CheckOptions options;
    // Names the demo's own home folder, so that the result does not depend on what the home of
    // whoever runs the tests happens to hold.
    options.home = home();
    Report report;
    cvn::drive::checkDrive(drive(), options, report);
    return report;
  }

  TempDir dir;
  bool ok = false;
};

// The baseline for the cases below: a whole drive is fit and has no warning, so an unfit verdict
// or a warning in those cases comes from what they broke.
TEST(DriveCheck, TheDemoDriveIsFit) {
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  Report report = demo.check();
  EXPECT_TRUE(report.fit()) << dump(report);
  EXPECT_EQ(report.count(Level::kWarning), 0u) << dump(report);
  EXPECT_TRUE(hasRow(report, "decision", Level::kInfo,
                     "\"" + demo.drive() +
                         "/Start.app/Contents/Resources/Corvane.app\" \"ManualProtection\" "
                         "\"-m=TapKey\""))
      << dump(report);
  EXPECT_TRUE(hasRow(report, "decision", Level::kInfo, demo.home() + "/.corvane/appRunning~"))
      << dump(report);
  EXPECT_TRUE(hasRow(report, "decision", Level::kInfo,
                     "property list installed (" + demo.home() +
                         "/Library/LaunchAgents/com.yourcompany.MountWatch.plist), agent "
                         "installed and started"))
      << dump(report);
  EXPECT_TRUE(hasRow(
      report, "agent", Level::kInfo,
      "Program = " + demo.home() + "/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch"))
      << dump(report);
  // The entry that starts the agent at every log-in.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The expected folder follows the environment of the test process, even though the home is the
  // demo's. An absolute XDG_CONFIG_HOME such as /tmp/c gives /tmp/c/autostart; unset, empty or
  // relative, it is passed over in favour of .config in the demo's home.
  std::string folder = xdg && xdg[0] == '/' ? std::string(xdg) : demo.home() + "/.config";
  EXPECT_TRUE(hasRow(report, "agent", Level::kInfo,
                     folder + "/autostart/com.yourcompany.MountWatch.desktop, Exec=/bin/sh -c "))
      << dump(report);
}

struct BrokenCase {
  const char* name;
  // Called once on a freshly laid out drive, before the check. It may change or remove anything
  // there, since no other case sees the same drive.
  std::function<void(DemoDrive&)> breakIt;
  const char* section;
  // Does double duty: it is the level of the expected row and it decides the expected verdict,
  // because only kUnfit makes a drive unfit.
  Level level;
  const char* detail;
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
};

class BrokenBundles : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenBundles, AreReportedWithTheirReason) {
  const BrokenCase& c = GetParam();
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  c.breakIt(demo);
  Report report = demo.check();
  EXPECT_TRUE(hasRow(report, c.section, c.level, c.detail)) << dump(report);
  // Works in both directions: an unfit case must spoil the verdict, and a warning or note case
  // must leave the drive fit, so such a case also fails if its damage causes an unfit row
  // somewhere else.
  EXPECT_EQ(report.fit(), c.level != Level::kUnfit) << dump(report);
}

// Takes files and folders alike. A path that does not exist is no error for remove_all, so a
// mistyped path leaves the drive whole and shows up only as a missing row in the report.
void removeAll(const std::string& path) { fs::remove_all(path); }

// Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody does
// here. A check that opened the file without looking at its kind first would hang the test instead
// of failing it.
void replaceWithFifo(const std::string& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Most cases break one thing and name the row that must tell of it. To add one, pick the level
// with care, since the verdict is derived from it, and take the text from the part of the row that
// gives the reason, not from the path alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenBundles,
    testing::Values(
        BrokenCase{"NoSettingsFile", [](DemoDrive& d) { removeAll(d.resources() + "/cvn.ini"); },
                   "settings", Level::kUnfit, "failure alert and quits"},
        BrokenCase{"BlankBeforeEquals", [](DemoDrive& d) { d.setIni("initFlag=", "initFlag ="); },
                   "model", Level::kUnfit, "missing: the launcher shows the failure alert"},
        BrokenCase{"MisspelledAgentKey",
                   [](DemoDrive& d) { d.setIni("mountWatchAppName=", "mountWatchAppNmae="); },
                   "model", Level::kUnfit, "missing: the agent is not deployed"},
        BrokenCase{"RefusedFlagName", [](DemoDrive& d) { d.setIni("appRunning~", ".."); }, "model",
                   Level::kUnfit, "\"..\" is not one file name"},
        BrokenCase{"RefusedAppName", [](DemoDrive& d) { d.setIni("=Corvane", "=x/Corvane"); },
                   "model", Level::kUnfit, "\"x/Corvane\" is not one file name"},
        BrokenCase{"ModelSpelledWrong", [](DemoDrive& d) { d.setIni("=tapKey", "=TapKey"); },
                   "application", Level::kUnfit, "missing on the drive"},
        BrokenCase{"NoApplication", [](DemoDrive& d) { removeAll(d.resources() + "/Corvane.app"); },
                   "application", Level::kUnfit, "waits 46 s"},
        BrokenCase{"ProgramNotRunnable",
                   [](DemoDrive& d) {
                     ::chmod((d.resources() + "/Corvane.app/Contents/MacOS/Corvane").c_str(), 0644);
                   },
                   "application", Level::kUnfit, "cannot be run by an ordinary user"},
        BrokenCase{"ForeignIdentifier",
                   [](DemoDrive& d) {
                     // Only the identifier is foreign; the bundle still names Corvane as its
                     // program. The application can therefore be started, and the row is a warning
                     // rather than a refusal.
                     testing_support::writeFile(
                         d.resources() + "/Corvane.app/Contents/Info.plist",
                         testing_support::infoPlist("com.example.other", "Corvane"));
                   },
                   "application", Level::kWarning, "not one the launcher follows"},
        BrokenCase{"NoAgent", [](DemoDrive& d) { removeAll(d.resources() + "/MountWatch.app"); },
                   "agent", Level::kUnfit, "the agent cannot be installed"},
        BrokenCase{
            "NoAgentList",
            [](DemoDrive& d) { removeAll(d.resources() + "/com.yourcompany.MountWatch.plist"); },
            "agent", Level::kUnfit, "deployment stops before the agent"},
        BrokenCase{"AgentListWithoutVersion",
                   [](DemoDrive& d) {
                     testing_support::writeFile(
                         d.resources() + "/com.yourcompany.MountWatch.plist",
                         testing_support::infoPlist("com.yourcompany.MountWatch", "MountWatch"));
                   },
                   "agent", Level::kWarning, "never updated"},
        BrokenCase{"AgentListNotRunAtLoad",
                   [](DemoDrive& d) {
                     std::string path = d.resources() + "/com.yourcompany.MountWatch.plist";
                     std::string text = testing_support::readFile(path);
                     // Takes the first true value in the list for the one that asks to run at
                     // load. If another true value were put before it in the resource, this case
                     // would switch off the wrong one.
                     size_t at = text.find("<true/>");
                     ASSERT_NE(at, std::string::npos);
                     // 7 is the length of "<true/>". The rest of the list stays as it was, so the
                     // missing log-in entry is put down to this value alone.
                     testing_support::writeFile(path, text.replace(at, 7, "<false/>"));
                   },
                   "agent", Level::kWarning, "none: the launch list does not ask to run at load"},
        BrokenCase{"NoChineseSplash",
                   [](DemoDrive& d) { removeAll(d.resources() + "/splash_cn.png"); }, "pictures",
                   Level::kUnfit, "splash_cn.png missing"},
        BrokenCase{"SplashNotAPicture",
                   [](DemoDrive& d) {
                     // The name still ends in .png, so the row can come only from looking at the
                     // bytes.
                     testing_support::writeFile(d.resources() + "/splash.png", "not a png");
                   },
                   "pictures", Level::kUnfit, "not a picture"},
        BrokenCase{"SplashOfAnotherSize",
                   [](DemoDrive& d) {
                     // A real picture of the wrong size, so the header is read and its 128x128
                     // compared with the 595x313 of the window. Without overwrite_existing
                     // copy_file would report an error, as splash.png is already there.
                     fs::copy_file(d.resources() + "/Warning_128x128.png",
                                   d.resources() + "/splash.png",
                                   fs::copy_options::overwrite_existing);
                   },
                   "pictures", Level::kWarning, "128x128: stretched to 595x313"},
        BrokenCase{
            "NoChineseStrings",
            [](DemoDrive& d) { removeAll(d.resources() + "/zh-Hans.lproj/Localizable.strings"); },
            "strings", Level::kUnfit, "zh-Hans.lproj/Localizable.strings missing"},
        BrokenCase{"StringsWithoutAlertText",
                   [](DemoDrive& d) {
                     // A well-formed table with one unrelated key: the file is read without
                     // trouble, and the missing alert texts are what gets reported.
                     testing_support::writeFile(d.resources() + "/en.lproj/Localizable.strings",
                                                "\"OTHER\" = \"x\";\n");
                   },
                   "strings", Level::kUnfit, "lacks ALERT_LICENSE_MESSAGE and"},
        BrokenCase{"RecordFolderSticky",
                   [](DemoDrive& d) { ::chmod((d.drive() + "/.cvnconfig").c_str(), 01777); },
                   "record", Level::kUnfit, "sticky bit"},
        BrokenCase{"RecordFolderNotWritable",
                   [](DemoDrive& d) { ::chmod((d.drive() + "/.cvnconfig").c_str(), 0755); },
                   "record", Level::kUnfit, "not writable by an ordinary user"},
        // Odd files where files belong: each refused by name, at once.
        BrokenCase{"SettingsFileIsAFifo",
                   [](DemoDrive& d) { replaceWithFifo(d.resources() + "/cvn.ini"); }, "settings",
                   Level::kUnfit, "cvn.ini: a FIFO, not a plain file"},
        BrokenCase{"SplashIsAFifo",
                   [](DemoDrive& d) { replaceWithFifo(d.resources() + "/splash.png"); }, "pictures",
                   Level::kUnfit, "splash.png: a FIFO, not a plain file"},
        BrokenCase{"SplashLinksToDevZero",
                   [](DemoDrive& d) {
                     // The old picture has to go first, since create_symlink does not replace a
                     // file. /dev/zero never ends, so a check that followed the link and read to
                     // the end would not return.
                     fs::remove(d.resources() + "/splash_cn.png");
                     fs::create_symlink("/dev/zero", d.resources() + "/splash_cn.png");
                   },
                   "pictures", Level::kUnfit, "splash_cn.png: a device, not a plain file"},
        BrokenCase{"SplashIsThreeGigabytesOfNothing",
                   [](DemoDrive& d) {
                     // Emptied first so that no byte of the real picture is left; growing the file
                     // afterwards fills it with zeros, so its header is no picture's.
                     ASSERT_EQ(::truncate((d.resources() + "/splash.png").c_str(), 0), 0);
                     // 3LL << 30 is 3,221,225,472 bytes. The LL is needed because the value does
                     // not fit a 32-bit int. The added part is normally a hole that takes no disk
                     // space, though a program that loaded the whole file would need memory for
                     // all of it.
                     ASSERT_EQ(::truncate((d.resources() + "/splash.png").c_str(), 3LL << 30), 0);
                   },
                   "pictures", Level::kUnfit, "splash.png is not a picture"},
        BrokenCase{"AgentListIsAFifo",
                   [](DemoDrive& d) {
                     replaceWithFifo(d.resources() + "/com.yourcompany.MountWatch.plist");
                   },
                   "agent", Level::kUnfit, "a FIFO, not a plain file"},
        BrokenCase{
            "StringsAreAFifo",
            [](DemoDrive& d) { replaceWithFifo(d.resources() + "/en.lproj/Localizable.strings"); },
            "strings", Level::kUnfit, "is not a string table"},
        // The bundle's programs and libraries, as the loader maps them.
        BrokenCase{"CarriedLibraryMissing",
                   [](DemoDrive& d) {
                     fs::remove(d.drive() + "/Start.app/Contents/Frameworks/libplist-2.0.so.3");
                   },
                   "bundle", Level::kUnfit, "needs libplist-2.0.so.3, which is neither carried"},
        BrokenCase{"CarriedLibraryReplaced",
                   [](DemoDrive& d) {
                     std::string lib =
                         d.drive() + "/Start.app/Contents/Frameworks/libplist-2.0.so.3";
                     std::string other;
                     // The two usual places of the library on x86-64 Debian-like systems; either
                     // will do, and where both exist the second is taken.
                     for (const char* candidate : {"/lib/x86_64-linux-gnu/libz.so.1",
                                                   "/usr/lib/x86_64-linux-gnu/libz.so.1"}) {
                       if (fs::exists(candidate)) other = candidate;
                     }
                     // Turns a system without that library into a clear message; copying from an
                     // empty path would end in an exception from copy_file.
                     ASSERT_FALSE(other.empty()) << "no libz.so.1 to put in its place";
                     // The file keeps the name libplist-2.0.so.3 but now holds another library, so
                     // the mismatch shows only in the name recorded inside it.
                     fs::copy_file(other, lib, fs::copy_options::overwrite_existing);
                   },
                   "bundle", Level::kUnfit, "is libz.so.1, not the library its name says"},
        BrokenCase{"WindowModuleCutShort",
                   [](DemoDrive& d) {
                     // The first 8192 bytes stay, among them the ELF header, so the file still
                     // passes for a library at first sight; what its headers place beyond that
                     // point is gone.
                     ASSERT_EQ(
                         ::truncate(
                             (d.drive() + "/Start.app/Contents/Frameworks/StartGtk.so").c_str(),
                             8192),
                         0);
                   },
                   "bundle", Level::kUnfit, "cut short"},
        BrokenCase{"DriveCarryLeavesAgentKeysUnused",
                   [](DemoDrive& d) { d.setIni("=tapKey", "=driveCarry"); }, "model", Level::kNote,
                   "not used by the model driveCarry"}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// Start itself, its carried library and its window module, each damaged
// inside the way the loader crashes on: UNFIT, naming the damage, and no
// row about what the damaged file was not even read for.
TEST(CheckElfDamage, NamesTheDamageInStartAndWhatItCarries) {
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  const std::string contents = demo.drive() + "/Start.app/Contents";
  for (const char* file :
       {"MacOS/Start", "Frameworks/libplist-2.0.so.3", "Frameworks/StartGtk.so"}) {
    const std::string path = contents + "/" + file;
    // Kept in memory for the whole round of damages, because each one is made in the file itself.
    const std::string whole = testing_support::readFile(path);
    for (const testing_support::ElfDamage& damage : testing_support::elfDamages()) {
      SCOPED_TRACE(std::string(file) + ": " + damage.name);
      std::string error;
      ASSERT_TRUE(testing_support::damageElf(path, damage, &error)) << error;
      Report report = demo.check();
      EXPECT_FALSE(report.fit()) << dump(report);
      EXPECT_TRUE(hasRow(report, "bundle", Level::kUnfit, damage.why)) << dump(report);
      // A damaged file must not also be blamed for its run path: that would be a conclusion from
      // data the check had no grounds to read.
      EXPECT_FALSE(hasRow(report, "bundle", Level::kUnfit, "run path")) << dump(report);
      // Puts the undamaged bytes back, so that the next damage meets a whole file and its row
      // cannot stem from the one before.
      testing_support::writeFile(path, whole);
    }
  }
  // Shows that the restoring worked: the unfit verdicts above came from the damages and not from
  // something left behind by an earlier round.
  EXPECT_TRUE(demo.check().fit());
}

// --- the file system's kind, from mountinfo -----------------------------------------

struct MountCase {
  const char* name;
  std::string typeAndSource;  // "fuseblk /dev/sdb1"
  std::string options;
  std::string udev;  // the udev record of the device, or empty
  // The kind is the family that is decided on, and fsName the name that is shown. They can differ
  // in detail: vfat is kFat either way, but is called "FAT32" when udev gives the version and
  // plain "FAT" when it does not.
  cvn::drive::FsKind kind;
  const char* fsName;
  bool showexec;
};

class MountKinds : public testing::TestWithParam<MountCase> {};

// As an ordinary user sees it: the device cannot be read, so the mount's
// type, its FUSE subtype or udev's record must tell.
TEST_P(MountKinds, AreToldWithoutReadingTheDevice) {
  const MountCase& m = GetParam();
  TempDir root;
  struct stat st;
  ASSERT_EQ(::stat(root.path().c_str(), &st), 0);
  // The device number of the real temporary folder, for example 8:17. It goes into the made-up
  // mountinfo line and into the name of the udev record, and so ties both to the folder asked
  // about.
  std::string numbers = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  fs::create_directories(root / "proc/self");
  // Laid out as the kernel writes mountinfo: two ids, the device number, the root within the file
  // system, the mount point and its options, then after " - " the type, the source and the file
  // system's own options. The mount point is not the temporary folder's path, so it is the device
  // number that must match.
  testing_support::writeFile(root / "proc/self/mountinfo",
                             "1 0 " + numbers + " / /media/alice/STICK rw,nosuid - " +
                                 m.typeAndSource + " " + m.options + "\n");
  if (!m.udev.empty()) {
    fs::create_directories(root / "run/udev/data");
    // udev names the record of a block device "b" followed by its major and minor number, hence
    // the file name b8:17 for device 8:17.
    testing_support::writeFile(root / ("run/udev/data/b" + numbers), m.udev);
  }
  // The same folder serves twice: as the path whose file system is asked for and as the root under
  // which proc and run/udev are looked up, so the machine's real mounts play no part.
  auto found = cvn::drive::fileSystemOf(root.path(), root.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, m.kind) << found->name;
  EXPECT_EQ(found->name, m.fsName);
  EXPECT_EQ(found->showexec, m.showexec);
}

using cvn::drive::FsKind;
// Where the type says enough, as with exfat, fuse.exfat or ext4, no udev record is needed.
// "fuseblk" says only that some FUSE program serves a block device: with a record the answer is
// exFAT, without one it is kUnknown under the raw type name. showexec is true only for the case
// whose options list it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountKinds,
    testing::Values(
        MountCase{"KernelExFat", "exfat /dev/sdb1", "rw,uid=1000,gid=1000,fmask=0022,dmask=0022",
                  "", FsKind::kExFat, "exFAT", false},
        MountCase{"FuseSubtype", "fuse.exfat /dev/sdb1", "rw,user_id=0,group_id=0", "",
                  FsKind::kExFat, "exFAT", false},
        MountCase{"FuseBlockToldByUdev", "fuseblk /dev/no-such-device",
                  "rw,user_id=0,group_id=0,allow_other",
                  "E:ID_FS_TYPE=exfat\nE:ID_FS_VERSION=1.0\n", FsKind::kExFat, "exFAT", false},
        MountCase{"FuseBlockUnknown", "fuseblk /dev/no-such-device", "rw,user_id=0,group_id=0", "",
                  FsKind::kUnknown, "fuseblk", false},
        MountCase{"FatAsDesktopsMountIt", "vfat /dev/no-such-device",
                  "rw,uid=1000,gid=1000,fmask=0022,dmask=0022,showexec,utf8",
                  "E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\n", FsKind::kFat, "FAT32", true},
        MountCase{"FatWithoutShowexec", "vfat /dev/no-such-device",
                  "rw,uid=1000,gid=1000,fmask=0022,dmask=0022", "", FsKind::kFat, "FAT", false},
        MountCase{"Ext4", "ext4 /dev/sdb1", "rw", "", FsKind::kPosix, "ext4", false}),
    [](const testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

// --- check agrees with the launcher ----------------------------------------------

// The drive's own agent list is read with the launcher's bound for it
// (64 MiB), not the 1 MiB bound for others' files: a 2 MiB list the
// launcher installs and rewrites is no refusal here.
TEST(DriveCheckAgrees, ALargeOwnAgentListIsReadAsTheLauncherReadsIt) {
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  std::string path = demo.resources() + "/com.yourcompany.MountWatch.plist";
  std::string text = testing_support::readFile(path);
  // Searches from the end: the last </dict> closes the outermost dictionary, so the new key lands
  // at the top level and not in a dictionary nested in it.
  size_t end = text.rfind("</dict>");
  ASSERT_NE(end, std::string::npos);
  // size_t{2} << 20 is 2,097,152 characters, twice the smaller bound. The list stays well-formed,
  // so its size is the only thing that could get it refused.
  text.insert(end, "<key>Blob</key><string>" + std::string(size_t{2} << 20, 'a') + "</string>");
  testing_support::writeFile(path, text);
  Report report = demo.check();
  EXPECT_TRUE(report.fit()) << dump(report);
  EXPECT_TRUE(hasRow(report, "agent", Level::kOk, path)) << dump(report);
  EXPECT_TRUE(hasRow(report, "agent", Level::kInfo, "Exec=")) << dump(report);
}

// A start cut off after it installed a newer property list but before it
// replaced the agent leaves a mark; the next start replaces the agent.
TEST(DriveCheckAgrees, APendingMarkMeansTheAgentIsReplaced) {
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  std::string lists = demo.home() + "/Library/LaunchAgents";
  std::string agents = demo.home() + "/Library/MountWatch";
  fs::create_directories(lists);
  fs::create_directories(agents);
  // The same list and the same agent as on the drive: with nothing newer to install, the plain
  // decision is to leave both.
  fs::copy_file(demo.resources() + "/com.yourcompany.MountWatch.plist",
                lists + "/com.yourcompany.MountWatch.plist");
  fs::copy(demo.resources() + "/MountWatch.app", agents + "/MountWatch.app",
           fs::copy_options::recursive);
  // The state without the mark, checked first so that the other outcome below can be put down to
  // the mark alone.
  EXPECT_TRUE(hasRow(demo.check(), "decision", Level::kInfo, "agent left")) << dump(demo.check());

  // An empty file is enough, as its presence is what counts. The name is that of the list with a
  // dot before it and a suffix behind.
  testing_support::writeFile(lists + "/.com.yourcompany.MountWatch.plist.cvn-agent-pending", "");
  Report report = demo.check();
  // The list is already the drive's own and stays; only the agent is due. A decision taken from
  // the list's version alone would leave the old agent in place.
  EXPECT_TRUE(hasRow(report, "decision", Level::kInfo, "property list left")) << dump(report);
  EXPECT_TRUE(hasRow(report, "decision", Level::kInfo, "agent replaced and restarted"))
      << dump(report);
}

// Empty where the system has no such user, which lets the tests below skip themselves instead of
// failing.
std::optional<struct passwd> nobody() {
  struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return *pw;
}

// A drive laid out with --user: its record folder is that user's (mode
// 0755), and check without --user judges it for the same user.
TEST(DriveCheckAgrees, WithoutUserTheDrivesOwnUserIsJudged) {
  auto user = nobody();
  if (!user || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  std::string folder = demo.drive() + "/.cvnconfig";
  // Handing the folder to another user takes root, which is why the test skips itself otherwise.
  // With mode 0755 only the owner may write, so the verdict now depends on who is judged.
  ASSERT_EQ(::chown(folder.c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(demo.check().fit()) << "no user on record: any ordinary user cannot write it";

  std::string manifestPath = demo.drive() + "/" + cvn::drive::kManifestName;
  // The manifest is parsed, given a user and formatted again, rather than written by hand, so the
  // test keeps working when the manifest's format changes.
  auto manifest = cvn::drive::parseManifest(testing_support::readFile(manifestPath));
  ASSERT_TRUE(manifest);
  // The same user id as in the chown above: the folder's owner and the user on record must agree
  // for the write permission of the owner to count.
  manifest->user = cvn::drive::ManifestUser{user->pw_uid, user->pw_name};
  testing_support::writeFile(manifestPath, cvn::drive::formatManifest(*manifest));
  Report report = demo.check();
  EXPECT_TRUE(report.fit()) << dump(report);
  EXPECT_TRUE(hasRow(report, "record", Level::kOk, "writable by user nobody")) << dump(report);
  EXPECT_TRUE(hasRow(report, "who", Level::kInfo, "user nobody (the drive was laid out for them"))
      << dump(report);
}

// Run with sudo, check judges for the user who ran sudo and describes their
// home, not root's.
TEST(DriveCheckAgrees, UnderSudoTheInvokingUserIsJudged) {
  auto user = nobody();
  if (!user || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  ::setenv("SUDO_USER", "nobody", 1);
  cvn::drive::CheckOptions options;  // no --user, no --home
  Report report;
  // Has to run while SUDO_USER is set. No fatal assertion may be put between setting and unsetting
  // it, since returning early would leave the variable to later tests in the same process.
  cvn::drive::checkDrive(demo.drive(), options, report);
  ::unsetenv("SUDO_USER");
  std::string home = user->pw_dir;
  EXPECT_TRUE(hasRow(report, "who", Level::kInfo, "user nobody (the user who ran sudo)"))
      << dump(report);
  EXPECT_TRUE(hasRow(report, "who", Level::kInfo, home + " (the home of nobody, who ran sudo)"))
      << dump(report);
  EXPECT_TRUE(hasRow(report, "decision", Level::kInfo, home + "/.corvane/appRunning~"))
      << dump(report);
}

// Every file with its size, mode and modification time, below `root`.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> state;
  std::error_code ec;
  // Uses the forms that report through `ec` instead of throwing; the walk stops at the first
  // error, and a root that cannot be opened gives an empty map. Links to folders are listed but
  // not entered.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    // lstat describes a symbolic link itself, so links that lead nowhere are recorded too. An
    // entry that vanished since it was listed is left out, and then shows as a difference between
    // two snapshots.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // A rewrite with the same size still shows in the modification time, which is kept to the
    // nanosecond. The access time is left out because merely reading a file may change it, and the
    // check has to read.
    state[it->path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mode) +
                                 " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec);
  }
  return state;
}

TEST(DriveCheck, StartsEndsAndWritesNothing) {
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  testing_support::Children children(demo.dir);
  // A running agent of this user: the launcher would end it; check must not.
  std::string agent =
      testing_support::makeBundle(demo.dir / "running", "MountWatch", "com.yourcompany.MountWatch",
                                  testing_support::fakeAppProgram());
  pid_t pid = children.start(agent + "/Contents/MacOS/MountWatch");
  ASSERT_GT(pid, 0);
  // Taken after the agent's bundle was made and started, because that bundle lies below the same
  // folder and would otherwise count as a change.
  auto before = snapshot(demo.dir.path());

  Report report = demo.check();
  EXPECT_TRUE(report.fit()) << dump(report);

  // Covers the drive and the home folder at once, as both lie in demo.dir; an added, removed or
  // altered entry makes the maps differ.
  EXPECT_EQ(snapshot(demo.dir.path()), before);
  // Through /proc: an ended child is a zombie and still answers kill(pid, 0).
  EXPECT_TRUE(testing_support::isRunning(pid)) << "the running agent was ended";
  EXPECT_FALSE(fs::exists(demo.home() + "/.corvane")) << "flags touched";
}

// Runs the command line within the test process. `args` is taken by value, so the writable strings
// that argv points into belong to this call and live until it ends.
int run(std::vector<std::string> args, std::string* errors = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // By C convention argv[argc] is a null pointer. It is not counted in the number passed on, which
  // is args.size().
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = cvn::drive::runCli(static_cast<int>(args.size()), argv.data());
  // Fetched even though the text is thrown away: gtest allows one capture of a stream at a time,
  // so one left open would make the next call of run abort. The same holds for standard error when
  // `errors` is null.
  testing::internal::GetCapturedStdout();
  std::string captured = testing::internal::GetCapturedStderr();
  if (errors) *errors = captured;
  return status;
}

// 0 stands for a fit drive or a request for help, 1 for a folder that was judged and found unfit,
// 2 for a command line that could not be carried out. A script can thus tell a bad drive from a
// bad call.
TEST(DriveCli, ExitStatusSaysFitUnfitOrUsage) {
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  EXPECT_EQ(run({"cvn-drive", "check", demo.drive()}), 0);
  // The path of Start.app is accepted in place of the folder of the drive that holds it.
  EXPECT_EQ(run({"cvn-drive", "check", "--json", demo.drive() + "/Start.app"}), 0);
  fs::create_directories(demo.dir / "empty");
  // An existing folder with nothing in it is judged and found unfit, status 1; a path that does
  // not exist, further down, is a usage error with status 2.
  EXPECT_EQ(run({"cvn-drive", "check", demo.dir / "empty"}), 1);
  // Breaks the drive for the rest of the test, so the expectations of status 0 for the whole drive
  // have to stand before it.
  fs::remove(demo.resources() + "/splash.png");
  EXPECT_EQ(run({"cvn-drive", "check", demo.drive()}), 1);

  EXPECT_EQ(run({"cvn-drive", "check", "--help"}), 0);
  EXPECT_EQ(run({"cvn-drive", "assemble", "--help"}), 0);
  EXPECT_EQ(run({"cvn-drive", "--help"}), 0);
  EXPECT_EQ(run({"cvn-drive"}), 2);
  EXPECT_EQ(run({"cvn-drive", "check"}), 2);
  EXPECT_EQ(run({"cvn-drive", "check", "--no-such-option", demo.drive()}), 2);
  EXPECT_EQ(run({"cvn-drive", "check", demo.dir / "nothing-here"}), 2);
  EXPECT_EQ(run({"cvn-drive", "check", "--user", "no-such-user-here", demo.drive()}), 2);
  EXPECT_EQ(run({"cvn-drive", "assemble", "--to", demo.drive()}), 2);
  EXPECT_EQ(run({"cvn-drive", "frobnicate"}), 2);
}

// A subcommand's options are built only when the command line names it:
// every option of each is still taken, all in one command line. (assemble
// stops at its own check of --user, before anything is written.)
TEST(DriveCli, EachSubcommandTakesEveryOption) {
  DemoDrive demo;
  ASSERT_TRUE(demo.ok);
  // Only a name, never created here, so that its absence at the end shows that no subcommand wrote
  // to it.
  const std::string none = demo.dir / "none";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errorsStart;  // what cvn-drive itself says first, when it says anything
  };
  // An option that is added to a subcommand belongs in its row here, or nothing in this test
  // notices when it is no longer taken.
  const Case cases[] = {
      {{"cvn-drive", "check", "--json", "--verify", "--log", "--user", "0", "--home", demo.home(),
        demo.drive()},
       0,
       ""},
      {{"cvn-drive", "list", "--json", "--all", "--sysroot", none}, 0, ""},
      {{"cvn-drive", "assemble", "--from", none, "--to", none, "--to", none, "--all-usb",
        "--record", none, "--any-target", "--force", "--user", "no-such-user-here", "--json"},
       2,
       "cvn-drive assemble: no user \"no-such-user-here\""},
  };
  for (const Case& c : cases) {
    std::string errors;
    EXPECT_EQ(run(c.args, &errors), c.status) << c.args[1] << ": " << errors;
    // Compares only as many characters as the case expects, so an empty errorsStart accepts any
    // output. For assemble the text matters, because an unknown option ends with status 2 as well:
    // only the complaint about the user shows that the options, including --json behind it, were
    // all taken.
    EXPECT_EQ(errors.substr(0, c.errorsStart.size()), c.errorsStart) << c.args[1];
  }
  EXPECT_FALSE(fs::exists(none)) << "assemble wrote something";
}

}  // namespace
