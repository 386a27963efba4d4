// cvn-drive assemble: what it lays out, what it refuses to touch, and that it
// stays inside the drive root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "drive/assemble.h"
#include "drive/report.h"
#include "gtest/gtest.h"
#include "host/beneath.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using cvn::drive::AssembleOptions;
using cvn::drive::Report;
using testing_support::TempDir;

namespace {

// The demo's maker's folder and an empty drive root beside it.
class Assemble : public testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    std::string command = testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                          testing_support::buildDir() + " " + dir.path() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    root = dir / "fresh";
    fs::create_directories(root);
  }

  int assemble(bool force = false) {
    AssembleOptions options;
    options.from = maker;
    options.to = root;
    options.force = force;
    options.beforeFile = beforeFile;
    std::ostringstream out, err;
    report = Report();
    int status = cvn::drive::assembleDrive(options, out, err, report);
    messages = out.str() + err.str();
    return status;
  }

  void setMakerIni(const std::string& from, const std::string& to) {
    std::string path = dir / "maker/cvn.ini";
    std::string text = testing_support::readFile(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    testing_support::writeFile(path, text);
  }

  // Every regular file below `folder`.
  static std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path().string());
    }
    return files;
  }

  TempDir dir;
  std::string maker = dir / "maker";
  std::string root;
  std::function<bool(const std::string&)> beforeFile;
  Report report;
  std::string messages;
};

TEST_F(Assemble, LaysOutAFitDriveWithAutorunAndRecordFolder) {
  ASSERT_EQ(assemble(), 0) << messages << report.toTable();
  EXPECT_TRUE(report.fit());
  std::string res = root + "/Start.app/Contents/Resources";
  EXPECT_TRUE(fs::exists(res + "/Corvane.app/Contents/MacOS/Corvane"));
  EXPECT_TRUE(fs::exists(res + "/MountWatch.app/Contents/MacOS/MountWatch"));
  EXPECT_TRUE(fs::exists(res + "/com.yourcompany.MountWatch.plist"));
  EXPECT_EQ(testing_support::readFile(res + "/cvn.ini"),
            testing_support::readFile(dir / "maker/cvn.ini"));
  struct stat st;
  ASSERT_EQ(::stat((root + "/Start.app/Contents/MacOS/Start").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root + "/.cvnconfig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "record folder: writable by everyone, never sticky";
  EXPECT_EQ(testing_support::readFile(root + "/autorun.sh"),
            cvn::drive::autorunScript("Start.app"));
  ASSERT_EQ(::stat((root + "/autorun.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Assemble, ReplacesOnlyWhatItMade) {
  ASSERT_EQ(assemble(), 0) << messages;
  // Its own files are replaced, and what left the layout is removed.
  testing_support::writeFile(dir / "maker/pictures/extra.png", "x");
  ASSERT_EQ(assemble(), 0) << messages;
  std::string extra = root + "/Start.app/Contents/Resources/extra.png";
  EXPECT_TRUE(fs::exists(extra));
  fs::remove(dir / "maker/pictures/extra.png");
  ASSERT_EQ(assemble(), 0) << messages;
  EXPECT_FALSE(fs::exists(extra));

  // A file someone else put where the layout goes stays, unless forced.
  std::string foreign = root + "/autorun.sh";
  testing_support::writeFile(root + "/notes.txt", "the maker's own");
  fs::remove(foreign);
  testing_support::writeFile(foreign, "#!/bin/sh\necho mine\n");
  std::string manifest = testing_support::readFile(root + "/" + cvn::drive::kManifestName);
  size_t end = manifest.find(" autorun.sh\n");
  ASSERT_NE(end, std::string::npos);
  size_t start = manifest.rfind('\n', end) + 1;
  testing_support::writeFile(root + "/" + cvn::drive::kManifestName,
                             manifest.erase(start, end + 12 - start));
  EXPECT_EQ(assemble(), 1);
  EXPECT_NE(messages.find("autorun.sh (not made by cvn-drive)"), std::string::npos) << messages;
  EXPECT_EQ(testing_support::readFile(foreign), "#!/bin/sh\necho mine\n");
  ASSERT_EQ(assemble(true), 0) << messages;
  EXPECT_EQ(testing_support::readFile(foreign), cvn::drive::autorunScript("Start.app"));
  EXPECT_EQ(testing_support::readFile(root + "/notes.txt"), "the maker's own");
}

TEST_F(Assemble, NeverWritesThroughALinkOffTheDrive) {
  std::string outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root + "/Start.app");
  EXPECT_EQ(assemble(true), 1);
  EXPECT_NE(messages.find("Start.app (a link or file on the way"), std::string::npos) << messages;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root + "/autorun.sh")) << "nothing is written when one item is refused";
}

// A link in the maker's folder: one leading out of it is refused by name
// before anything is written (however deep the maker's folder lies, the file
// never lands beside the drive root); one leading to a folder inside it is
// laid out as that folder, at the link's own place.
TEST_F(Assemble, LinksInTheMakersFolder) {
  // The maker's folder deeper than the drive root, so a way up from a link's
  // target would reach past the root.
  std::string deep = dir / "a/b/maker";
  fs::create_directories(dir / "a/b");
  fs::rename(maker, deep);
  maker = deep;
  root = dir / "mnt/root";
  fs::create_directories(root);
  std::string docs = maker + "/apps/Corvane.app/Contents/Resources/docs";

  testing_support::writeFile(dir / "shared/x", "not the maker's to ship");
  fs::create_directory_symlink(dir / "shared", docs);
  EXPECT_EQ(assemble(), 2);
  EXPECT_NE(messages.find("apps/Corvane.app/Contents/Resources/docs"), std::string::npos)
      << messages;
  EXPECT_NE(messages.find("outside"), std::string::npos) << messages;
  EXPECT_TRUE(fs::is_empty(root)) << "nothing is written";
  EXPECT_EQ(filesBelow(dir / "mnt"), std::vector<std::string>{});
  EXPECT_EQ(testing_support::readFile(dir / "shared/x"), "not the maker's to ship");

  fs::remove(docs);
  testing_support::writeFile(maker + "/apps/shared/readme", "inside");
  fs::create_directory_symlink("../../../shared", docs);
  ASSERT_EQ(assemble(), 0) << messages << report.toTable();
  std::string laidOut = root + "/Start.app/Contents/Resources/Corvane.app/Contents/Resources/docs";
  EXPECT_FALSE(fs::is_symlink(laidOut));
  EXPECT_EQ(testing_support::readFile(laidOut + "/readme"), "inside");
  EXPECT_FALSE(fs::exists(root + "/Start.app/Contents/Resources/shared"));
  EXPECT_EQ(filesBelow(dir / "mnt").size(), filesBelow(root).size());
}

// A drive root others may write: a link planted in place of Start.app while
// the layout runs must not lead a single write off the drive.
TEST_F(Assemble, ALinkPlantedDuringTheLayoutLeadsNowhere) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "component walk" : "openat2");
    host::beneath::forceComponentWalk(walk);
    fs::remove_all(root);
    fs::create_directories(root);
    std::string outside = dir / "outside";
    fs::remove_all(outside);
    for (const char* folder : {"Frameworks", "MacOS", "Resources"}) {
      fs::create_directories(outside + "/Contents/" + folder);
    }
    bool planted = false;
    beforeFile = [&](const std::string& rel) {
      if (!planted && rel.rfind("Start.app/Contents/", 0) == 0) {
        planted = true;
        fs::rename(root + "/Start.app", root + "/moved");
        fs::create_directory_symlink(outside, root + "/Start.app");
      }
      return true;
    };
    EXPECT_EQ(assemble(), 1);
    EXPECT_TRUE(planted);
    EXPECT_NE(messages.find("Start.app"), std::string::npos) << messages;
    EXPECT_EQ(filesBelow(outside), std::vector<std::string>{});
  }
  host::beneath::forceComponentWalk(false);
}

TEST_F(Assemble, NoModelPutsTheApplicationWhereAUsbDriveLooks) {
  setMakerIni("modelType=tapKey\n", "");
  ASSERT_EQ(assemble(), 0) << messages << report.toTable();
  EXPECT_TRUE(fs::exists(root + "/Apps/Corvane.app/Contents/MacOS/Corvane"));
  EXPECT_TRUE(fs::exists(root + "/Start.app/Contents/Resources/Corvane.app"));
}

TEST_F(Assemble, RefusesSettingsThatLeaveTheDrive) {
  setMakerIni("usbConfigPath=.cvnconfig", "usbConfigPath=../elsewhere");
  EXPECT_EQ(assemble(), 1);
  EXPECT_NE(messages.find("usbConfigPath \"../elsewhere\""), std::string::npos) << messages;
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Assemble, AnUnfitResultIsSaidSo) {
  fs::remove(dir / "maker/agent/com.yourcompany.MountWatch.plist");
  EXPECT_EQ(assemble(), 1);
  EXPECT_FALSE(report.fit());
  EXPECT_NE(report.toTable().find("deployment stops before the agent"), std::string::npos);
}

}  // namespace
