// The manifest assemble leaves on a drive: any name comes back exactly, an
// old one-name-a-line manifest is still read without taking a piece of a
// split name for one of ours, and what a cut-short or foreign text holds is
// never taken for more than it says. Also the progress line's rules.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "drive/manifest.h"
#include "drive/progress.h"
#include "gtest/gtest.h"

using cvn::drive::Manifest;
using cvn::drive::ManifestEntry;
using cvn::drive::parseManifest;

namespace {

TEST(Manifest, HoldsAnyNameExactly) {
  Manifest manifest;
  manifest.complete = false;
  manifest.user = cvn::drive::ManifestUser{1000, "alice"};
  const std::string names[] = {"x\nnotes.txt",
                               "a\\b",
                               "back\\x41slash",
                               "tab\there",
                               " lead and trail ",
                               "Start.app/Contents/Resources/zh-Hans.lproj/Localizable.strings",
                               "\xc3\xbc"
                               "n\xc3\xaf"
                               "code",
                               "cr\r",
                               "del\x7f",
                               "file - - looks like a line"};
  for (const auto& name : names) {
    manifest.entries[name] = ManifestEntry{false, 12, std::string(64, 'a')};
  }
  manifest.entries["folder"] = ManifestEntry{true, std::nullopt, {}};
  manifest.entries["pending"] = ManifestEntry{false, std::nullopt, {}};
  std::string text = cvn::drive::formatManifest(manifest);
  // One line a name: no line feed but the ones ending lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<long>(manifest.entries.size()) + 4)
      << text;

  std::optional<Manifest> back = parseManifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 2);
  EXPECT_FALSE(back->complete);
  ASSERT_TRUE(back->user);
  EXPECT_EQ(back->user->uid, 1000u);
  EXPECT_EQ(back->user->name, "alice");
  ASSERT_EQ(back->entries.size(), manifest.entries.size());
  for (const auto& [name, entry] : manifest.entries) {
    auto found = back->entries.find(name);
    ASSERT_NE(found, back->entries.end()) << name;
    EXPECT_EQ(found->second.folder, entry.folder) << name;
    EXPECT_EQ(found->second.size, entry.size) << name;
    EXPECT_EQ(found->second.sha256, entry.sha256) << name;
  }
}

TEST(Manifest, TakesNothingItDoesNotSay) {
  const std::string head = "cvn-drive manifest 2\nstate complete\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    bool complete;
  } cases[] = {
      {"names leaving the drive",
       head + "file - - ../x\nfolder /etc\nfolder a/../b\nfolder .\n",
       {},
       true},
      {"a cut-short last line", head + "folder a\nfile - - autorun.s", {"a"}, true},
      {"bad escapes and hashes",
       head + "folder bad\\q\nfile 1 xyz n\nfile 1 " + std::string(64, 'A') + " n\nfile x " +
           std::string(64, 'a') + " n\nfolder ok\\x0a\n",
       {"ok\n"},
       true},
      {"no state line: a journal cut short", "cvn-drive manifest 2\nfolder a\n", {"a"}, false},
      {"a size or a hash alone is no pending file",
       head + "file - " + std::string(64, 'a') + " half\nfile 12 - other\n",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Manifest> m = parseManifest(c.text);
    ASSERT_TRUE(m);
    std::vector<std::string> names;
    for (const auto& [name, entry] : m->entries) names.push_back(name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(m->complete, c.complete);
  }
  EXPECT_FALSE(parseManifest("cvn-drive manifest 3\nfolder a\n")) << "a later version is not read";
}

// What the tool wrote before: one name a line, so "x<LF>notes.txt" became
// two lines. The top-level piece is never taken for a file of ours.
TEST(Manifest, OldOneNameALineManifestIsReadWithCare) {
  std::optional<Manifest> m = parseManifest(
      "# Written by cvn-drive assemble: what it made here and may replace.\n"
      ".cvnconfig\nStart.app\nStart.app/Contents\nStart.app/Contents/Resources\n"
      "Start.app/Contents/Resources/x\nnotes.txt\nStart.app/Contents/Resources/cvn.ini\n"
      "autorun.sh\nother/piece.txt\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1);
  EXPECT_TRUE(m->complete);
  EXPECT_FALSE(m->user);
  // At the top level assemble made folders and autorun.sh only: the piece is
  // at most taken for a folder, which goes only when empty, so a file of that
  // name is neither replaced nor removed.
  ASSERT_TRUE(m->entries.count("notes.txt"));
  EXPECT_TRUE(m->entries.at("notes.txt").folder);
  EXPECT_FALSE(m->entries.count("other/piece.txt"));
  ASSERT_TRUE(m->entries.count("autorun.sh"));
  EXPECT_FALSE(m->entries.at("autorun.sh").folder);
  EXPECT_TRUE(m->entries.at(".cvnconfig").folder);
  EXPECT_TRUE(m->entries.at("Start.app/Contents").folder);
  EXPECT_FALSE(m->entries.at("Start.app/Contents/Resources/cvn.ini").folder);
}

TEST(Progress, ShownOnATerminalOnlyAfterAMoment) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  auto clock = [&] { return now; };
  {
    std::ostringstream terminal;
    cvn::drive::Progress quick(&terminal, "copying", 3000000, clock);
    now += milliseconds(500);
    quick.add(3000000);
    quick.finish();
    EXPECT_EQ(terminal.str(), "") << "a copy done in a moment shows nothing";
  }
  std::ostringstream terminal;
  cvn::drive::Progress slow(&terminal, "copying", 3000000, clock);
  now += seconds(2);
  slow.add(1500000);
  EXPECT_NE(terminal.str().find("\rcopying: 1.5 MB of 3.0 MB"), std::string::npos)
      << terminal.str();
  slow.add(1500000);
  now += seconds(1);
  slow.finish();
  EXPECT_NE(terminal.str().find("copying: 3.0 MB of 3.0 MB   \n"), std::string::npos)
      << terminal.str();
}

}  // namespace
