/*
 * Exercises the handling of a launch agent property list, from the pure decision functions up to
 * the copy that installs it. The version and path tables call the functions in agent_plist
 * directly; the later tests drive AppDelegate against a TestHost and then look at the files, their
 * modes and the exact log lines. The property list reader is tested on its own, right at its size
 * and depth bounds. Copying a list also runs the path rewrite on the new file, so the install
 * tests see modifyPlist lines in their logs too. Each test builds its own host, and expected logs
 * are compared in order, so a new or moved log line shows up as a failure here.
 */
#include "launcher/agent_plist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "host/plist.h"
#include "launcher/app_delegate.h"
#include "launcher/text.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using cvn::agent_plist::componentValue;
using cvn::agent_plist::decideVersion;
using testing_support::readFile;
using testing_support::TestHost;
using testing_support::writeFile;

constexpr const char* kListName = "com.yourcompany.MountWatch.plist";

// The body goes in without escaping, so the caller passes one complete plist element with any
// markup characters already escaped.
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

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
// result compares directly with a value such as 0644. If stat fails the check is recorded, the
// test goes on, and the zeroed struct yields 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// --- the version decision ----------------------------------------------------

struct VersionCase {
  // nullopt stands for a copy with no version at all, which is a different input from an empty
  // string: an absent installed version makes a present drive version newer.
  std::optional<std::string> drive;
  std::optional<std::string> installed;
  bool newer;
  bool logged;  // "launcher version is large macDevice version"
};

// Each row is drive, installed, newer, logged. For "2.0.0" against "10.0.0" the first parts
// compare as 2 and 10, so the drive is older, though a text comparison would say the opposite. For
// "1.3.0" against "1.2.9" the second part settles it, and the smaller last part no longer counts.
// " 1.+2.3beta" reads as 1, 2, 3 and so beats 1, 2, 2; "1..2" reads as 1, 0, 2 because the empty
// part is 0.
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
    // The two flags are checked separately because they can differ: "1.0.0" against no installed
    // version is newer but must not log the "greater" line.
    EXPECT_EQ(decision.driveIsNewer, c.newer);
    EXPECT_EQ(decision.logLarger, c.logged);
  }
}

TEST(AgentPlistVersion, ComponentValues) {
  // The pairs around 2147483647 and -2147483648 sit on the last value that fits and the first that
  // is clamped. Text without leading digits gives 0, and "1 2" stops at the inner blank.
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
    // The quotes in the failure message make blanks and the empty text visible.
    EXPECT_EQ(componentValue(text), value) << '"' << text << '"';
  }
}

// The operation reads the two files, logs each version it finds and the
// one "greater" outcome.
TEST(AgentPlistVersion, CompareVersionReadsBothCopies) {
  struct Case {
    const char* what;
    std::optional<std::string> drive;  // the drive's list; nullopt: no such resource
    std::string installed;
    bool newer;
    std::vector<std::string> lines;
  };
  // The expected lines list the drive's version first and then the installed one, with no line for
  // a copy that has none. In the last case "2.1" has two parts and "2.0.0" three, so the drive is
  // newer by count alone and the "large" line is absent.
  const Case cases[] = {
      {"three parts, the drive's greater",
       versionList("1.2.10"),
       versionList("1.2.9"),
       true,
       {"programValue: 1.2.10", "programValue: 1.2.9",
        "launcher version is large macDevice version"}},
      {"an installed list that is not a dictionary carries no version",
       versionList("1.2.10"),
       plistXml("<array><string>1.2.9</string></array>"),
       true,
       {"programValue: 1.2.10"}},
      {"a number in its text form (one component each side: never newer)",
       plistXml("<dict><key>MountWatchVersion</key><integer>7</integer></dict>"),
       versionList("3"),
       false,
       {"programValue: 7", "programValue: 3"}},
      {"no resource of that name: the drive's copy has no version",
       std::nullopt,
       versionList("3"),
       false,
       {"programValue: 3"}},
      {"a real with the digits it was given, not the binary value's tail",
       plistXml("<dict><key>MountWatchVersion</key><real>2.1</real></dict>"),
       versionList("2.0.0"),
       true,
       {"programValue: 2.1", "programValue: 2.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh host for each case keeps files and log lines of the previous case out of this one;
    // without it a nullopt drive case could find an earlier list.
    TestHost t;
    cvn::AppDelegate delegate(t.host);
    const std::string installed = t.home() + "/installed.plist";
    if (c.drive) writeFile(t.resourcesPath() + "/" + kListName, *c.drive);
    writeFile(installed, c.installed);
    EXPECT_EQ(delegate.compareVersion(kListName, installed), c.newer);
    EXPECT_EQ(t.log.lines(), c.lines);
  }
}

// --- the bounds on property lists ---------------------------------------------

// `levels` nested values: arrays of one element around a string.
std::string nestedXml(size_t levels) {
  std::string open, close;
  // Counting starts at 1 because the string is itself a level: nestedXml(3) is two arrays around
  // one string.
  for (size_t i = 1; i < levels; ++i) {
    open += "<array>";
    close += "</array>";
  }
  return plistXml(open + "<string>x</string>" + close);
}

// The same as a binary list, written by hand: objects 0 .. levels-2 are
// arrays of one reference to the next, the last is the string "x".
std::string nestedBinary(size_t levels) {
  std::string bytes = "bplist00";
  std::vector<size_t> offsets;
  // Written as i + 1 < levels so that levels of 0 cannot wrap the unsigned subtraction.
  for (size_t i = 0; i + 1 < levels; ++i) {
    offsets.push_back(bytes.size());
    // In the binary format the high half of this byte marks an array and the low half holds its
    // count, here one element.
    bytes += static_cast<char>(0xA1);
    // The reference is a single byte, which limits this helper to 256 levels; the tests use at
    // most 65.
    bytes += static_cast<char>(i + 1);
  }
  offsets.push_back(bytes.size());
  // An ASCII string of length one, followed by its character. The hex escape ends before the x,
  // since x is not a hex digit.
  bytes += "\x51x";
  const size_t table = bytes.size();
  // Each table entry is two bytes, high byte first. Every array takes two bytes after the 8-byte
  // header, so with 65 levels the string starts at 8 + 2 * 64 = 136 and the table at 138.
  for (size_t offset : offsets) {
    bytes += static_cast<char>(offset >> 8);
    bytes += static_cast<char>(offset & 0xFF);
  }
  auto bigEndian8 = [&](uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
  };
  // The trailer must be exactly 32 bytes, because readers locate it from the end of the data: 6
  // filler bytes, 2 size bytes and three 8-byte numbers.
  bytes += std::string(6, '\0');
  bytes += '\x02';  // offset size
  bytes += '\x01';  // reference size
  bigEndian8(offsets.size());
  bigEndian8(0);  // the top object
  bigEndian8(table);
  return bytes;
}

// An XML list of exactly `bytes` bytes (a long string inside).
std::string xmlOfSize(size_t bytes) {
  // The empty list measures the wrapper, and the rest is filled with a character that needs no
  // escaping, one byte each. The size asked for must be at least that of the wrapper, or the
  // subtraction wraps around.
  std::string empty = plistXml("<string></string>");
  std::string text = plistXml("<string>" + std::string(bytes - empty.size(), 'a') + "</string>");
  EXPECT_EQ(text.size(), bytes);
  return text;
}

TEST(PlistBounds, AtEachBoundAndOnePast) {
  using host::plist::kOtherBounds;
  using host::plist::kOwnListBounds;
  // Must outlive the table below, which keeps only the pointer from c_str().
  const std::string deeper = "nested deeper than 64 levels";
  struct Case {
    const char* what;
    std::string bytes;
    host::plist::Bounds bounds;
    const char* refusal;  // nullptr: read
  };
  // Each bound is tried at the last accepted value and one past it, so a comparison that is off by
  // one fails here. The last row shows that the size bound of the drive's own list is a different
  // one: 1048577 bytes are refused under kOtherBounds and read under kOwnListBounds.
  const Case cases[] = {
      {"XML, 64 levels", nestedXml(64), kOtherBounds, nullptr},
      {"XML, 65 levels", nestedXml(65), kOtherBounds, deeper.c_str()},
      {"binary, 64 levels", nestedBinary(64), kOtherBounds, nullptr},
      {"binary, 65 levels", nestedBinary(65), kOtherBounds, deeper.c_str()},
      // The drive's own list keeps the depth bound.
      {"own XML, 65 levels", nestedXml(65), kOwnListBounds, deeper.c_str()},
      {"own binary, 65 levels", nestedBinary(65), kOwnListBounds, deeper.c_str()},
      {"1 MiB", xmlOfSize(1 << 20), kOtherBounds, nullptr},
      {"1 MiB and a byte", xmlOfSize((1 << 20) + 1), kOtherBounds, "larger than 1 MiB"},
      {"own, 1 MiB and a byte", xmlOfSize((1 << 20) + 1), kOwnListBounds, nullptr},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "list.plist";
    writeFile(path, c.bytes);
    // The same bytes go through both entry points, which must agree on the result and on the
    // wording of the refusal.
    for (bool fromFile : {false, true}) {
      // Starts empty on each turn, so an accepted list is also required to leave no refusal text
      // behind.
      std::string refusal;
      auto doc = fromFile ? host::plist::Document::readFile(path, c.bounds, &refusal)
                          : host::plist::Document::parse(c.bytes, c.bounds, &refusal);
      EXPECT_EQ(doc.has_value(), c.refusal == nullptr) << (fromFile ? "file" : "bytes");
      EXPECT_EQ(refusal, c.refusal ? c.refusal : "") << (fromFile ? "file" : "bytes");
    }
  }
}

// --- the path rewrite -------------------------------------------------------

TEST(AgentPlistRewrite, ReplacesTheTemplateHomeAsPlainText) {
  const std::string home = "/home/ana";
  // The match is plain text and not tied to path components, so "/Users/quillpen/x" loses its
  // first twelve characters and keeps "pen/x". Every occurrence is replaced, case matters, and a
  // near miss such as "/Users/quil" must not stop the search from finding the real match after it.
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

  // Read again from disk, so the checks cover what was written and not just what was computed in
  // memory.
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
  // The boolean has to survive the rewrite; textValue gives true as "1".
  EXPECT_EQ(doc->textValue("RunAtLoad"), "1");

  // The logged values are the ones from before the rewrite. StandardOutPath is present in the
  // list, yet no line is expected for it.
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
  // Only one of the three rewritten keys is present, and its value is not a string, so one list
  // covers both halves of the test.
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
  // The dictionary takes ownership of the new node, so freeing the dictionary below also frees the
  // string.
  plist_dict_set_item(dict, "Label", plist_new_string("com.yourcompany.MountWatch"));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  plist_free(dict);
  ASSERT_NE(bin, nullptr);
  // The length is passed explicitly because binary data can contain zero bytes, at which a plain C
  // string would end.
  writeFile(path, std::string(bin, length));
  free(bin);
  // Confirms that the input really is binary; otherwise the XML check further down could pass
  // without any conversion.
  ASSERT_EQ(readFile(path).compare(0, 6, "bplist"), 0);

  delegate.modifyPlist(path);

  std::string written = readFile(path);
  EXPECT_EQ(written.compare(0, 5, "<?xml"), 0) << written;
  auto doc = host::plist::Document::parse(written);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->textValue("Label"), "com.yourcompany.MountWatch");
}

TEST(AgentPlistRewrite, FileThatIsNoDictionaryIsLeftUntouched) {
  // Three ways to have no dictionary: a valid list of another type, text that does not parse, and
  // an empty file.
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
    // The inode is noted because comparing contents alone would miss a replacement file that holds
    // the same bytes.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    delegate.modifyPlist(path);

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a write
    EXPECT_EQ(readFile(path), bytes);
    // Only the opening line is expected, so these files are passed over without a report, unlike a
    // missing file, which gets a second line.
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
  // Builds the drive's list and the destination folder but not the installed file. The folder has
  // to be there beforehand, since the copy fails when it is missing.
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

  // Must stay declared before the delegate: members are initialised in declaration order, and the
  // delegate is built from t.host.
  TestHost t;
  cvn::AppDelegate delegate{t.host};
  std::string source;
  std::string dest;
};

TEST_F(CopyPListTest, FreshCopyGetsMode0644AndItsPathsRewritten) {
  ASSERT_TRUE(delegate.copyPList2PC(kListName, dest, false));

  // The source is 0777, so 0644 here proves that the mode is set on the copy and not carried over
  // from the drive.
  EXPECT_EQ(modeOf(dest), 0644u);
  EXPECT_EQ(modeOf(source), 0777u);  // the drive's copy is only read
  auto doc = host::plist::Document::readFile(dest);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->textValue("Program"), t.home() + "/bin/MountWatch");
  // Fixes the order of the whole install: copy, mode change, path rewrite, then the log-in entry.
  // The rewrite works on the installed file, as its filePath shows.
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
  // The old copy differs from the source in both version and mode, so the checks below can only
  // pass if it was really replaced.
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
  // Two opening lines and then the failure: the call stops there, with no mode change or rewrite
  // logged after it.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 tests for a prefix, which leaves the error text after it open.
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

// The drive's own list is read with its own bounds: a 20 MB list (a maker's
// list with a large embedded value) is installed with its paths rewritten;
// one past the bound gets a line that names the bound.
TEST_F(CopyPListTest, LargeOwnListIsRewrittenAndOnePastTheBoundIsNamed) {
  // Twenty million characters are far past the 1 MiB that other lists are allowed, so this install
  // passes only if the rewrite reads the file with the larger bounds.
  writeFile(source, plistXml("<dict><key>MountWatchVersion</key><string>1.0.1</string>"
                             "<key>Program</key><string>/Users/quill/bin/MountWatch</string>"
                             "<key>Blob</key><string>" +
                             std::string(20'000'000, 'a') + "</string></dict>"));
  ASSERT_TRUE(delegate.copyPList2PC(kListName, dest, false));
  const std::string installed = readFile(dest);
  EXPECT_NE(installed.find("<string>" + t.home() + "/bin/MountWatch</string>"), std::string::npos);
  EXPECT_EQ(installed.find("/Users/quill"), std::string::npos);
  EXPECT_TRUE(t.log.has("programValue: /Users/quill/bin/MountWatch"));

  // Over 64 MiB: left as copied, with one line naming the bound.
  fs::remove(dest);
  // Cleared so that the count below covers the second copy alone.
  t.log.clear();
  // The embedded value alone is 67108865 bytes, one more than 64 MiB, so the list is over the
  // bound whatever the wrapper around it adds.
  writeFile(source, plistXml("<dict><key>Program</key><string>/Users/quill/bin/MountWatch</string>"
                             "<key>Blob</key><string>" +
                             std::string((size_t{64} << 20) + 1, 'a') + "</string></dict>"));
  delegate.copyPList2PC(kListName, dest, false);
  auto lines = t.log.lines();
  // Counts one exact line instead of comparing the whole log, so other lines may appear around it,
  // but the bound must be named once and not repeated.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "in modifyPlist(), agent list " + dest + " not read: larger than 64 MiB"),
            1)
      << ::testing::PrintToString(lines);
}

// Replacing removes the destination first, so a destination that is the home folder would take
// everything in it along. The second call spells a path that climbs from LaunchAgents to the
// parent of home, which must be refused as well.
TEST_F(CopyPListTest, NeverRemovesTheHomeFolder) {
  writeFile(t.home() + "/keep.txt", "mine");
  EXPECT_FALSE(delegate.copyPList2PC(kListName, t.home(), true));
  EXPECT_FALSE(delegate.copyPList2PC(kListName, t.home() + "/LaunchAgents/../..", true));
  // The file's contents show that neither call removed anything before giving up.
  EXPECT_EQ(readFile(t.home() + "/keep.txt"), "mine");
  // Index 2 belongs to the first call, after its two opening lines: the refusal is reported like
  // any other failed removal.
  EXPECT_EQ(t.log.lines()[2].rfind("in copyPList2PC(), delete dstFile fail error: ", 0), 0u);
}

}  // namespace
