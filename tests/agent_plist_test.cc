#include "launcher/agent_plist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "host/plist.h"
#include "launcher/app_delegate.h"
#include "launcher/text.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using cvn::agent_plist::componentValue;
using cvn::agent_plist::decideVersion;
using testing_support::readFile;
using testing_support::TestHost;
using testing_support::writeFile;

constexpr const char* kListName = "com.yourcompany.MountWatch.plist";

std::string plistXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

std::string versionList(const std::string& version) {
  return plistXml(
      "<dict><key>Label</key><string>com.yourcompany.MountWatch</string>"
      "<key>MountWatchVersion</key><string>" +
      version + "</string></dict>");
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// --- the version decision ----------------------------------------------------

struct VersionCase {
  std::optional<std::string> drive;
  std::optional<std::string> installed;
  bool newer;
  bool logged;  // "launcher version is large macDevice version"
};

const VersionCase kVersionCases[] = {
    // Which copies carry a version.
    {std::nullopt, std::nullopt, false, false},
    {"1.0.0", std::nullopt, true, false},
    {std::nullopt, "1.0.0", false, false},
    // Three parts compare as numbers, index by index; only "greater" logs.
    {"1.2.10", "1.2.9", true, true},
    {"2.0.0", "10.0.0", false, false},
    {"1.2.3", "1.2.3", false, false},
    {"1.3.0", "1.2.9", true, true},
    {"1.2.4", "1.3.0", false, false},
    {"2.0.0", "1.9.9", true, true},
    // Equal counts other than three are never newer.
    {"1.3", "1.2", false, false},
    {"5", "3", false, false},
    {"", "", false, false},
    {"1.0.0.2", "1.0.0.1", false, false},
    // Different counts are always newer, whatever the values.
    {"1.0", "1.0.0", true, false},
    {"1.0.0.1", "2.0.0", true, false},
    {"1", "9.9", true, false},
    // Components read like strtol: blanks and sign, digits up to the first
    // other character, no number is 0, clamped to 32 bits.
    {" 1.+2.3beta", "1.2.2", true, true},
    {"a.b.c", "0.0.0", false, false},
    {"0.0.1", "a.b.c", true, true},
    {"1..2", "1.0.1", true, true},
    {"1.2.99999999999", "1.2.2147483647", false, false},
    {"1.2.0", "1.2.-99999999999", true, true},
    {"1.2.-99999999999", "1.2.-2147483648", false, false},
};

TEST(AgentPlistVersion, DecisionTable) {
  for (const auto& c : kVersionCases) {
    SCOPED_TRACE(cvn::orNull(c.drive) + " vs " + cvn::orNull(c.installed));
    auto decision = decideVersion(c.drive, c.installed);
    EXPECT_EQ(decision.driveIsNewer, c.newer);
    EXPECT_EQ(decision.logLarger, c.logged);
  }
}

TEST(AgentPlistVersion, ComponentValues) {
  const std::pair<const char*, int32_t> cases[] = {
      {"42", 42},
      {" \t42", 42},
      {"-7x", -7},
      {"+3", 3},
      {"x1", 0},
      {"", 0},
      {"-", 0},
      {"1 2", 1},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"999999999999999999999999999999", INT_MAX},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(componentValue(text), value) << '"' << text << '"';
  }
}

// The operation reads the two files, logs each version it finds and the
// one "greater" outcome.
TEST(AgentPlistVersion, CompareVersionReadsBothCopies) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  std::string installed = t.home() + "/installed.plist";

  writeFile(t.resourcesPath() + "/" + kListName, versionList("1.2.10"));
  writeFile(installed, versionList("1.2.9"));
  EXPECT_TRUE(delegate.compareVersion(kListName, installed));
  EXPECT_EQ(t.log.lines(),
            (std::vector<std::string>{"programValue: 1.2.10", "programValue: 1.2.9",
                                      "launcher version is large macDevice version"}));

  // A list that is not a dictionary carries no version: the drive's wins.
  t.log.clear();
  writeFile(installed, plistXml("<array><string>1.2.9</string></array>"));
  EXPECT_TRUE(delegate.compareVersion(kListName, installed));
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"programValue: 1.2.10"});

  // A version stored as a number is used in its text form (one component
  // each side: never newer).
  t.log.clear();
  writeFile(t.resourcesPath() + "/" + kListName,
            plistXml("<dict><key>MountWatchVersion</key><integer>7</integer></dict>"));
  writeFile(installed, versionList("3"));
  EXPECT_FALSE(delegate.compareVersion(kListName, installed));
  EXPECT_EQ(t.log.lines(), (std::vector<std::string>{"programValue: 7", "programValue: 3"}));

  // No resource of that name: the drive's copy has no version.
  t.log.clear();
  EXPECT_FALSE(delegate.compareVersion("Missing.plist", installed));
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"programValue: 3"});

  // A real is written with the digits it was given, not with the binary
  // value's long tail.
  t.log.clear();
  writeFile(t.resourcesPath() + "/" + kListName,
            plistXml("<dict><key>MountWatchVersion</key><real>2.1</real></dict>"));
  writeFile(installed, versionList("2.0.0"));
  EXPECT_TRUE(delegate.compareVersion(kListName, installed));
  EXPECT_EQ(t.log.lines(), (std::vector<std::string>{"programValue: 2.1", "programValue: 2.0.0"}));
}

// --- the path rewrite -------------------------------------------------------

TEST(AgentPlistRewrite, ReplacesTheTemplateHomeAsPlainText) {
  const std::string home = "/home/ana";
  const std::pair<const char*, std::string> cases[] = {
      {"/Users/quill/Library/Logs/a.log", "/home/ana/Library/Logs/a.log"},
      {"/Users/quillpen/x", "/home/anapen/x"},
      {"/var/log/mountwatch.log", "/var/log/mountwatch.log"},
      {"/Users/quill", "/home/ana"},
      {"/Users/quill/Users/quill", "/home/ana/home/ana"},
      {"/Users/Quill/x", "/Users/Quill/x"},
      {"x/Users/quil/Users/quill", "x/Users/quil/home/ana"},
      {"", ""},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(cvn::agent_plist::replaceTemplateHome(value, home), expected) << value;
  }
}

TEST(AgentPlistRewrite, ModifyPlistRewritesTheThreeKeysAndKeepsTheRest) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  std::string path = t.home() + "/agent.plist";
  writeFile(path, plistXml(R"(<dict>
    <key>Label</key><string>com.yourcompany.MountWatch</string>
    <key>MountWatchVersion</key><string>1.2.3</string>
    <key>Program</key><string>/Users/quill/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch</string>
    <key>StandardErrorPath</key><string>/Users/quillpen/x</string>
    <key>StandardOutPath</key><string>/var/log/mountwatch.log</string>
    <key>WorkingDirectory</key><string>/Users/quill</string>
    <key>RunAtLoad</key><true/>
  </dict>)"));

  delegate.modifyPlist(path);

  auto doc = host::plist::Document::readFile(path);
  ASSERT_TRUE(doc && doc->isDictionary());
  const std::string home = t.home();
  EXPECT_EQ(doc->textValue("Program"),
            home + "/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch");
  EXPECT_EQ(doc->textValue("StandardErrorPath"), home + "pen/x");
  EXPECT_EQ(doc->textValue("StandardOutPath"), "/var/log/mountwatch.log");
  // Other keys pass through, even with the template text in them.
  EXPECT_EQ(doc->textValue("WorkingDirectory"), "/Users/quill");
  EXPECT_EQ(doc->textValue("Label"), "com.yourcompany.MountWatch");
  EXPECT_EQ(doc->textValue("MountWatchVersion"), "1.2.3");
  EXPECT_EQ(doc->textValue("RunAtLoad"), "1");

  EXPECT_EQ(t.log.lines(),
            (std::vector<std::string>{
                "in modifyPlist(), filePath = " + path,
                "programValue: /Users/quill/Library/MountWatch/MountWatch.app/Contents/MacOS/"
                "MountWatch",
                "stdErrValue: /Users/quillpen/x"}));
}

TEST(AgentPlistRewrite, AbsentKeysStayAbsentAndOtherValuesBecomeText) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  std::string path = t.home() + "/agent.plist";
  writeFile(path, plistXml("<dict><key>StandardOutPath</key><integer>42</integer></dict>"));

  delegate.modifyPlist(path);

  auto doc = host::plist::Document::readFile(path);
  ASSERT_TRUE(doc && doc->isDictionary());
  EXPECT_FALSE(doc->hasKey("Program"));
  EXPECT_FALSE(doc->hasKey("StandardErrorPath"));
  // A number is rewritten as its text and stored back as a string.
  EXPECT_NE(readFile(path).find("<string>42</string>"), std::string::npos) << readFile(path);
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"in modifyPlist(), filePath = " + path});
}

TEST(AgentPlistRewrite, BinaryListIsWrittenBackAsXml) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  std::string path = t.home() + "/agent.plist";

  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "Label", plist_new_string("com.yourcompany.MountWatch"));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  plist_free(dict);
  ASSERT_NE(bin, nullptr);
  writeFile(path, std::string(bin, length));
  free(bin);
  ASSERT_EQ(readFile(path).compare(0, 6, "bplist"), 0);

  delegate.modifyPlist(path);

  std::string written = readFile(path);
  EXPECT_EQ(written.compare(0, 5, "<?xml"), 0) << written;
  auto doc = host::plist::Document::parse(written);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->textValue("Label"), "com.yourcompany.MountWatch");
}

TEST(AgentPlistRewrite, FileThatIsNoDictionaryIsLeftUntouched) {
  const std::string contents[] = {
      plistXml("<array><string>/Users/quill/x</string></array>"),
      "not a property list at all",
      "",
  };
  for (const auto& bytes : contents) {
    SCOPED_TRACE(bytes);
    TestHost t;
    cvn::AppDelegate delegate(t.host);
    std::string path = t.home() + "/agent.plist";
    writeFile(path, bytes);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    delegate.modifyPlist(path);

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a write
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(t.log.lines(), std::vector<std::string>{"in modifyPlist(), filePath = " + path});
  }
}

TEST(AgentPlistRewrite, MissingFileIsReportedAndNotCreated) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  std::string path = t.home() + "/agent.plist";
  delegate.modifyPlist(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(t.log.lines(), (std::vector<std::string>{"in modifyPlist(), filePath = " + path,
                                                     "in modifyPlist(), filePath is not existed"}));
}

// --- installing the drive's copy ---------------------------------------------

class CopyPListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = t.resourcesPath() + "/" + kListName;
    writeFile(source, plistXml("<dict><key>MountWatchVersion</key><string>1.0.1</string>"
                               "<key>Program</key><string>/Users/quill/bin/MountWatch</string>"
                               "</dict>"));
    // As a FAT drive shows it: everything for everyone.
    ::chmod(source.c_str(), 0777);
    dest = t.home() + "/LaunchAgents/" + kListName;
    fs::create_directories(t.home() + "/LaunchAgents");
  }

  TestHost t;
  cvn::AppDelegate delegate{t.host};
  std::string source;
  std::string dest;
};

TEST_F(CopyPListTest, FreshCopyGetsMode0644AndItsPathsRewritten) {
  ASSERT_TRUE(delegate.copyPList2PC(kListName, dest, false));

  EXPECT_EQ(modeOf(dest), 0644u);
  EXPECT_EQ(modeOf(source), 0777u);  // the drive's copy is only read
  auto doc = host::plist::Document::readFile(dest);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->textValue("Program"), t.home() + "/bin/MountWatch");
  EXPECT_EQ(t.log.lines(), (std::vector<std::string>{
                               "in copyPList2PC(), pInfoFile  = " + std::string(kListName) +
                                   ", pInfoFilePath = " + dest,
                               "in copyPList2PC(), sourcePath = " + source,
                               "in copyPList2PC(), copy MountWatch Info.plist successful.",
                               "in copyPList2PC(), change file attributes to 644",
                               "in modifyPlist(), filePath = " + dest,
                               "programValue: /Users/quill/bin/MountWatch",
                               // The list does not run at load: no log-in entry.
                               "in writeAutostartEntry(), no autostart entry: the launch list "
                               "does not ask to run at load (RunAtLoad is not true)",
                           }));
}

TEST_F(CopyPListTest, ReplaceRemovesTheInstalledCopyFirst) {
  writeFile(dest, versionList("1.0.0"));
  ::chmod(dest.c_str(), 0600);
  ASSERT_TRUE(delegate.copyPList2PC(kListName, dest, true));
  auto doc = host::plist::Document::readFile(dest);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->textValue("MountWatchVersion"), "1.0.1");
  EXPECT_EQ(modeOf(dest), 0644u);
}

TEST_F(CopyPListTest, EachFailureLogsItsLineAndGivesFalse) {
  // Replace with nothing at the destination: the removal fails.
  EXPECT_FALSE(delegate.copyPList2PC(kListName, dest, true));
  auto lines = t.log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("in copyPList2PC(), delete dstFile fail error: ", 0), 0u) << lines[2];
  EXPECT_FALSE(fs::exists(dest));

  // No resource of that name: the copy fails.
  t.log.clear();
  EXPECT_FALSE(delegate.copyPList2PC("Missing.plist", dest, false));
  lines = t.log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "in copyPList2PC(), sourcePath = (null)");
  EXPECT_EQ(lines[2].rfind("in copyPList2PC(), copy MountWatch Info.plist error: ", 0), 0u)
      << lines[2];

  // A destination folder that does not exist: the copy fails.
  t.log.clear();
  EXPECT_FALSE(delegate.copyPList2PC(kListName, t.home() + "/nowhere/" + kListName, false));
  lines = t.log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("in copyPList2PC(), copy MountWatch Info.plist error: ", 0), 0u);
}

TEST_F(CopyPListTest, NeverRemovesTheHomeFolder) {
  writeFile(t.home() + "/keep.txt", "mine");
  EXPECT_FALSE(delegate.copyPList2PC(kListName, t.home(), true));
  EXPECT_FALSE(delegate.copyPList2PC(kListName, t.home() + "/LaunchAgents/../..", true));
  EXPECT_EQ(readFile(t.home() + "/keep.txt"), "mine");
  EXPECT_EQ(t.log.lines()[2].rfind("in copyPList2PC(), delete dstFile fail error: ", 0), 0u);
}

}  // namespace
