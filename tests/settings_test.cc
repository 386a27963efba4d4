/*
 * Checks how the text of a settings file becomes dictionary entries and log lines, and how those
 * entries are read back. Each test builds a TestHost first and hands its host to a new
 * AppDelegate, then compares the log that the host captured. The loading tests pass their own
 * dictionary to loadConfigFile; the lookup test fills the delegate's dictionary directly, so it
 * needs no file.
 */
#include "launcher/settings.h"

#include <gtest/gtest.h>

#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

using testing_support::Channel;
using testing_support::TestHost;
using testing_support::writeFile;

namespace {

struct FormatCase {
  const char* name;
  // Test lists show the case by its name.
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
  // Made from a literal, so a NUL byte in a case would end its text there.
  std::string bytes;
  // 0 means that the text could not be decoded; an empty file still counts as 1.
  size_t lines;  // what "ui = %lu" reports
  cvn::Dictionary expected;
};

class SettingsFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SettingsFormat, LoadsTheEntriesOfTheFile) {
  const FormatCase& c = GetParam();
  TestHost t;
  std::string path = t.dir / "cvn.ini";
  writeFile(path, c.bytes);
  cvn::AppDelegate delegate(t.host);
  cvn::Dictionary dictionary;
  delegate.loadConfigFile(path, dictionary);
  EXPECT_EQ(dictionary, c.expected);
  // The count is checked too, because lines without "=" leave no trace in the dictionary.
  EXPECT_TRUE(t.log.has("ui = " + std::to_string(c.lines)));
}

// A line splits at its first "=", with nothing trimmed. CR and LF each end a line:
// "a=1\r\nb=2\r\n" gives "a=1", "", "b=2", "" and "", hence 5. One malformed UTF-8 sequence loses
// the whole file, even a good line before it.
const FormatCase kFormatCases[] = {
    {"SecondEqualsBelongsToValue", "k=a=b", 1, {{"k", "a=b"}}},
    {"LeadingEqualsGivesEmptyKey", "=v", 1, {{"", "v"}}},
    {"TrailingEqualsGivesEmptyValue", "k=", 1, {{"k", ""}}},
    {"BlanksAreKept", " k = v\t", 1, {{" k ", " v\t"}}},
    {"CrLfLeavesEmptyLines", "a=1\r\nb=2\r\n", 5, {{"a", "1"}, {"b", "2"}}},
    {"LastLineOfAKeyWins", "k=1\nk=2\nk=3", 3, {{"k", "3"}}},
    {"NoFinalLineEnd", "a=1\nb=2", 2, {{"a", "1"}, {"b", "2"}}},
    {"EmptyFileIsOneEmptyLine", "", 1, {}},
    {"LinesWithoutEqualsCarryNothing", "[section]\n# remark\n#k=v", 3, {{"#k", "v"}}},
    {"EveryLineSeparator",
     "a=1\vb=2\fc=3\rd=4\xC2\x85"
     "e=5\xE2\x80\xA8"
     "f=6\xE2\x80\xA9g=7",
     7,
     {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}}},
    {"ByteOrderMarkDropped", "\xEF\xBB\xBFmodelType=tapKey", 1, {{"modelType", "tapKey"}}},
    {"ByteOrderMarkOnlyAtTheStart", "a=\xEF\xBB\xBF", 1, {{"a", "\xEF\xBB\xBF"}}},
    {"NotUtf8GivesNothing", "a=1\n\xFF\xFE", 0, {}},
    {"OverlongUtf8GivesNothing", "a=\xC0\xAF", 0, {}},
    {"Utf8SurrogateGivesNothing", "a=\xED\xA0\x80", 0, {}},
    {"TruncatedUtf8GivesNothing", "a=\xE2\x80", 0, {}},
    {"UnicodeValuesKept",
     "initImg=\xE5\x90\xAF\xE5\x8A\xA8",
     1,
     {{"initImg", "\xE5\x90\xAF\xE5\x8A\xA8"}}},
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsLoad, LogsEachLineTheWayTheFileHasIt) {
  TestHost t;
  std::string path = t.dir / "cvn.ini";
  writeFile(path, "a=1\r\nb");
  cvn::AppDelegate delegate(t.host);
  cvn::Dictionary dictionary;
  delegate.loadConfigFile(path, dictionary);
  // The three lines are "a=1", the empty one between CR and LF, and "b"; the last two each log the
  // missing "=".
  std::vector<std::string> expected = {
      "loadConfigFile",     "fileContents = a=1\r\nb",        "ui = 3",
      "key = a, value = 1", "string does not contain \"=\" ", "string does not contain \"=\" ",
  };
  EXPECT_EQ(t.log.lines(Channel::NSLog), expected);
}

TEST(SettingsLoad, UnreadableFileLogsNullTextAndAddsNothing) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  // An entry present beforehand shows that a failed load does not clear the dictionary.
  cvn::Dictionary dictionary{{"kept", "yes"}};
  delegate.loadConfigFile(t.dir / "missing.ini", dictionary);  // also a folder or bad UTF-8
  delegate.loadConfigFile(t.dir.path(), dictionary);
  EXPECT_EQ(dictionary, (cvn::Dictionary{{"kept", "yes"}}));
  EXPECT_EQ(t.log.countOf("fileContents = (null)"), 2);
  EXPECT_EQ(t.log.countOf("ui = 0"), 2);
}

TEST(SettingsLookup, PresentEmptyAndAbsentKeys) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  delegate.dictionary = {{"modelType", ""}, {"cvnAppName", "Corvane"}};
  // An empty value is distinct from an absent key, which gives nullopt.
  EXPECT_EQ(delegate.getAttrValue("modelType"), std::optional<std::string>(""));
  EXPECT_EQ(delegate.getAttrValue("initFlag"), std::nullopt);
  EXPECT_EQ(delegate.getAppName(), std::optional<std::string>("Corvane"));
  std::vector<std::string> expected = {"pathValue: ", "name: Corvane"};
  EXPECT_EQ(t.log.lines(), expected);

  delegate.dictionary.clear();
  EXPECT_EQ(delegate.getAppName(), std::nullopt);
  // Still the two lines from the lookups that found their key.
  EXPECT_EQ(t.log.lines().size(), 2u);  // absent keys log nothing
}

}  // namespace
