// cvn-drive assemble: what it lays out, what it refuses to touch, and that it
// stays inside the drive root.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "drive/assemble.h"
#include "drive/autorun.h"
#include "drive/check.h"
#include "drive/manifest.h"
#include "drive/report.h"
#include "drive/verify.h"
#include "gtest/gtest.h"
#include "host/beneath.h"
#include "support/test_support.h"
#include "support/without_openat2.h"

namespace fs = std::filesystem;
using cvn::drive::AssembleOptions;
using cvn::drive::Report;
using testing_support::TempDir;

namespace {

// Writes through to the drive, and lets a test meet on the way what a
// maker's drive meets: a file that fails (a pulled drive, a full one), a
// link planted where the next write goes, a file spoiled on the drive after
// it was flushed.
class SteeredWriter : public cvn::drive::DriveWriter {
 public:
  // Called before each file is written, with its path on the drive; a
  // nonzero errno fails that file.
  std::function<int(const std::string& rel)> beforeFile;
  // Called once the drive is flushed, before the files are read back.
  std::function<void()> afterFlush;

  int createFile(host::beneath::AtomicFile& file, int dirFd, const std::string& name, mode_t mode,
                 const std::string& rel) override {
    if (beforeFile) {
      if (int err = beforeFile(rel)) return err;
    }
    return DriveWriter::createFile(file, dirFd, name, mode, rel);
  }
  int flushDrive(int rootFd) override {
    int err = DriveWriter::flushDrive(rootFd);
    if (afterFlush) afterFlush();
    return err;
  }
};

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
    options.writer = &writer;
    options.runner = runner;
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

  // How many files the manifest at `driveRoot` lists.
  static int filesIn(const std::string& driveRoot) {
    std::optional<cvn::drive::Manifest> manifest = cvn::drive::readManifestAt(driveRoot);
    if (!manifest) return 0;
    int files = 0;
    for (const auto& [name, entry] : manifest->entries) files += entry.folder ? 0 : 1;
    return files;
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
  SteeredWriter writer;
  cvn::drive::Runner runner;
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
  // The script names the loader the maker's launcher names.
  const std::string loader =
      cvn::drive::programInterpreter(maker + "/Start.app/Contents/MacOS/Start");
  EXPECT_FALSE(loader.empty());
  EXPECT_EQ(testing_support::readFile(root + "/autorun.sh"),
            cvn::drive::autorunScript("Start.app", loader));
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
  EXPECT_EQ(testing_support::readFile(foreign),
            cvn::drive::autorunScript("Start.app", cvn::drive::programInterpreter(
                                                       maker + "/Start.app/Contents/MacOS/Start")));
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
  // What went wrong; "" when the layout led nowhere.
  auto layOut = [&] {
    fs::remove_all(root);
    fs::create_directories(root);
    std::string outside = dir / "outside";
    fs::remove_all(outside);
    for (const char* folder : {"Frameworks", "MacOS", "Resources"}) {
      fs::create_directories(outside + "/Contents/" + folder);
    }
    bool planted = false;
    writer.beforeFile = [&](const std::string& rel) {
      if (!planted && rel.rfind("Start.app/Contents/", 0) == 0) {
        planted = true;
        fs::rename(root + "/Start.app", root + "/moved");
        fs::create_directory_symlink(outside, root + "/Start.app");
      }
      return 0;
    };
    std::string wrong;
    if (int status = assemble(); status != 1) wrong += "status " + std::to_string(status) + "\n";
    if (!planted) wrong += "no link planted\n";
    if (messages.find("Start.app") == std::string::npos) wrong += "messages: " + messages + "\n";
    for (const std::string& file : filesBelow(outside)) wrong += "written outside: " + file + "\n";
    return wrong;
  };
  EXPECT_EQ(layOut(), "") << "openat2";
  // Where a seccomp filter forbids openat2, by the component walk.
  EXPECT_EQ(testing_support::withoutOpenat2(layOut), "") << "component walk";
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

// A name holding a line feed once split the manifest's line in two, and
// the next run deleted the maker's own notes.txt at the drive root. Such a
// name is refused now, by name, before anything is written.
TEST_F(Assemble, NamesWithControlCharactersAreRefusedByName) {
  testing_support::writeFile(root + "/notes.txt", "the maker's own");
  testing_support::writeFile(maker + "/pictures/x\nnotes.txt", "a picture");
  EXPECT_EQ(assemble(), 2);
  EXPECT_NE(messages.find("pictures/x\\x0anotes.txt: its name holds a control character"),
            std::string::npos)
      << messages;
  EXPECT_EQ(filesBelow(root), std::vector<std::string>{root + "/notes.txt"});
}

// A drive laid out by the earlier tool keeps working: its one-name-a-line
// manifest still marks the layout as ours, the piece of a split name is not
// taken for one of ours, and the manifest is rewritten in the new form
// (with the user the drive is laid out for).
TEST_F(Assemble, AnOldManifestIsStillRead) {
  ASSERT_EQ(assemble(), 0) << messages;
  std::optional<cvn::drive::Manifest> now = cvn::drive::readManifestAt(root);
  ASSERT_TRUE(now);
  std::string old = "# Written by cvn-drive assemble: what it made here and may replace.\n";
  for (const auto& [name, entry] : now->entries) old += name + "\n";
  old += "Start.app/Contents/Resources/x\nnotes.txt\n";  // "x<LF>notes.txt", split
  testing_support::writeFile(root + "/" + cvn::drive::kManifestName, old);
  testing_support::writeFile(root + "/notes.txt", "the maker's own");

  runner.uid = ::getuid();
  runner.gid = ::getgid();
  runner.name = "maker";
  ASSERT_EQ(assemble(), 0) << messages << report.toTable();
  EXPECT_EQ(testing_support::readFile(root + "/notes.txt"), "the maker's own");
  std::optional<cvn::drive::Manifest> rewritten = cvn::drive::readManifestAt(root);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->version, 2);
  EXPECT_TRUE(rewritten->complete);
  EXPECT_EQ(rewritten->entries.size(), now->entries.size());
  std::optional<cvn::drive::ManifestUser> user = cvn::drive::manifestUser(root);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, ::getuid());
  EXPECT_EQ(user->name, "maker");
}

// Only what cvn-drive made, and nobody changed since, is replaced or
// removed. The manifest counts only when no one but the maker could have
// written it (its owner root, the one running assemble or the drive's user;
// neither it nor the drive root writable by others); a listed file counts
// only while its size and SHA-256 are those recorded; and a journal left by
// a run cut off keeps the digests of what earlier runs made. check believes
// a manifest under the same rule, and says why when it does not.
TEST_F(Assemble, TakesForItsOwnOnlyWhatItMadeAsItMadeIt) {
  const std::string extra = "Start.app/Contents/Resources/extra.png";
  const std::string ini = "Start.app/Contents/Resources/cvn.ini";
  const std::string manifestPath = root + "/" + cvn::drive::kManifestName;
  struct passwd* other = ::getpwnam("nobody");
  auto spoil = [&](const std::string& rel) {  // same size, one byte off
    int fd = ::open((root + "/" + rel).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, 0), 1);
    ::close(fd);
  };
  // What another user would add to a manifest they could write: the
  // maker's own notes.txt, as a file of ours, and themselves as the drive's
  // user.
  auto claimNotes = [&] {
    std::ofstream(manifestPath, std::ios::app) << "file - - notes.txt\nuser 4242 mallory\n";
  };
  struct Case {
    const char* name;
    std::function<void()> tamper;  // on a drive just laid out, extra.png leaving the layout
    bool needsRoot;
    bool force;
    int status;
    std::string said;  // "" for nothing in particular
    bool extraRemoved;
    bool iniSpoiledStays;
    std::string checkDistrust = "";  // why check does not believe the manifest; "": it does
  } const cases[] = {
      {"owner root, the maker", [] {}, false, false, 0, "", true, false},
      {"owner the drive's user (--user)",
       [&] {
         ASSERT_EQ(::chown(manifestPath.c_str(), other->pw_uid, other->pw_gid), 0);
         runner = {other->pw_uid, other->pw_gid, other->pw_name};
       },
       true, false, 0, "", true, false},
      {"owner another user",
       [&] {
         claimNotes();
         ASSERT_EQ(::chown(manifestPath.c_str(), other->pw_uid, other->pw_gid), 0);
       },
       true, false, 1, "its owner, user nobody", false, false, "its owner, user nobody"},
      {"manifest writable by others",
       [&] {
         claimNotes();
         ::chmod(manifestPath.c_str(), 0666);
       },
       false, false, 1, "it is writable by others (mode 0666)", false, false,
       "it is writable by others (mode 0666)"},
      {"manifest writable by its group",
       [&] {
         claimNotes();
         ::chmod(manifestPath.c_str(), 0664);
       },
       false, false, 1, "it is writable by others (mode 0664)", false, false,
       "it is writable by others (mode 0664)"},
      {"drive root writable by everyone (1777)",
       [&] {
         claimNotes();
         ::chmod(root.c_str(), 01777);
       },
       false, false, 1, "the drive root is writable by others (mode 1777)", false, false,
       "the drive root is writable by others (mode 1777)"},
      {"a listed file with other content", [&] { spoil(extra); }, false, false, 0,
       "Kept " + root + "/" + extra + ": changed since", false, false},
      {"a listed file grown", [&] { std::ofstream(root + "/" + extra, std::ios::app) << "more"; },
       false, false, 0, "Kept " + root + "/" + extra + ": changed since", false, false},
      {"a laid-out file changed (nothing is written)", [&] { spoil(ini); }, false, false, 1,
       ini + " (changed since cvn-drive laid it out)", false, true},
      {"a laid-out file changed, forced", [&] { spoil(ini); }, false, true, 0, "", true, false},
      {"a journal keeps the digests of earlier files",
       [&] {
         testing_support::writeFile(maker + "/pictures/extra.png", "a picture");
         writer.beforeFile = [](const std::string&) { return EIO; };
         ASSERT_EQ(assemble(), 1) << "the run is cut off at its first file";
         writer.beforeFile = nullptr;
         fs::remove(maker + "/pictures/extra.png");
         spoil(extra);
       },
       false, false, 0, "Kept " + root + "/" + extra + ": changed since", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && (::geteuid() != 0 || !other)) continue;
    fs::remove_all(root);
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    runner = {};
    testing_support::writeFile(maker + "/pictures/extra.png", "a picture");
    ASSERT_EQ(assemble(), 0) << messages;
    testing_support::writeFile(root + "/notes.txt", "the maker's own");
    fs::remove(maker + "/pictures/extra.png");
    c.tamper();
    std::string laidOutIni = testing_support::readFile(root + "/" + ini);

    Report checked;
    cvn::drive::CheckOptions checkOptions;
    checkOptions.runner = runner;
    cvn::drive::checkDrive(root, checkOptions, checked);
    std::string manifestRows, judgedFor;
    for (const cvn::drive::Finding& row : checked.findings()) {
      if (row.item == cvn::drive::kManifestName) manifestRows += row.detail + "\n";
      if (row.item == "judged for") judgedFor = row.detail;
    }
    if (c.checkDistrust.empty()) {
      EXPECT_EQ(manifestRows.find("not believed"), std::string::npos) << manifestRows;
    } else {
      EXPECT_NE(manifestRows.find("not believed: " + c.checkDistrust), std::string::npos)
          << manifestRows;
      EXPECT_EQ(judgedFor.find("mallory"), std::string::npos) << judgedFor;
      Report verified;
      cvn::drive::verifyDrive(root, verified, nullptr, runner.uid);
      EXPECT_FALSE(verified.fit()) << verified.toTable();
    }

    EXPECT_EQ(assemble(c.force), c.status) << messages;
    EXPECT_NE(messages.find(c.said), std::string::npos) << messages;
    EXPECT_EQ(testing_support::readFile(root + "/notes.txt"), "the maker's own");
    EXPECT_EQ(fs::exists(root + "/" + extra), !c.extraRemoved) << messages;
    if (c.iniSpoiledStays) {
      EXPECT_EQ(testing_support::readFile(root + "/" + ini), laidOutIni);
    } else if (c.status == 0) {
      EXPECT_EQ(testing_support::readFile(root + "/" + ini),
                testing_support::readFile(maker + "/cvn.ini"));
    }
  }
}

// cvn-drive run as the maker's command line, as an ordinary user would meet
// it: as root, without the right to read or write what its modes forbid
// (`asNobody`: as that user).
testing_support::ProgramResult runAsMaker(const std::vector<std::string>& arguments,
                                          bool asNobody = false) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"/usr/bin/setpriv"};
    if (asNobody) {
      argv.insert(argv.end(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    } else {
      argv.push_back("--bounding-set=-dac_override,-dac_read_search");
    }
    argv.push_back("--");
  }
  argv.push_back(testing_support::buildDir() + "/cvn-drive");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing_support::runProgram(argv, {"PATH=/usr/bin:/bin"});
}

// A file of the maker's folder that cannot be read is found before the
// first write: refused by name (exit 2), for one drive as for several, and
// a drive laid out before stays as it was, an empty one empty.
TEST_F(Assemble, AnUnreadableFileInTheMakersFolderIsRefusedBeforeAnyWrite) {
  ASSERT_EQ(assemble(), 0) << messages;
  std::string before = testing_support::readFile(root + "/" + cvn::drive::kManifestName);
  const std::string empty = dir / "empty";
  fs::create_directories(empty);
  std::string list = maker + "/agent/com.yourcompany.MountWatch.plist";
  struct Case {
    const char* name;
    std::vector<std::string> targets;
  } const cases[] = {
      {"one drive", {"--to", root}},
      {"several drives", {"--to", root, "--to", empty}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"assemble", "--any-target", "--from", maker};
    arguments.insert(arguments.end(), c.targets.begin(), c.targets.end());
    ASSERT_EQ(::chmod(list.c_str(), 0), 0);
    testing_support::ProgramResult run = runAsMaker(arguments);
    ::chmod(list.c_str(), 0644);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("agent/com.yourcompany.MountWatch.plist: cannot be read: "
                              "Permission denied"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(testing_support::readFile(root + "/" + cvn::drive::kManifestName), before);
    EXPECT_TRUE(fs::is_empty(empty));
  }
}

// A target that cannot be written is refused with one line that says why,
// and, where the user may not write, the way out.
TEST_F(Assemble, ATargetThatCannotBeWrittenIsRefusedWithOneLine) {
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  if (::geteuid() != 0) ::chmod(root.c_str(), 0555);
  testing_support::ProgramResult run =
      runAsMaker({"assemble", "--any-target", "--from", maker, "--to", root}, /*asNobody=*/true);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(root + ": Permission denied: the drive root belongs to user "),
            std::string::npos)
      << run.output;
  EXPECT_NE(
      run.output.find("(sudo cvn-drive assemble --from " + maker + " --to " + root + " --user "),
      std::string::npos)
      << run.output;
  const std::string lines = testing_support::withoutAnyTargetNote(run.output);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << run.output;
  ::chmod(root.c_str(), 0755);
  EXPECT_TRUE(fs::is_empty(root));

  if (::geteuid() != 0) return;
  // Read-only: the test program has a mount namespace of its own.
  if (::mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  EXPECT_EQ(assemble(), 1);
  EXPECT_NE(messages.find(root + " is mounted read-only"), std::string::npos) << messages;
  EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  ::umount2(root.c_str(), MNT_DETACH);
}

// check --verify names each listed file that is not as laid out: one
// missing, one grown (its size differs: not read at all, however large);
// and a drive whose last assemble did not finish is said so, by plain check
// first of all.
TEST_F(Assemble, ReadingBackSaysWhatDiffers) {
  ASSERT_EQ(assemble(), 0) << messages;
  std::optional<cvn::drive::Manifest> manifest = cvn::drive::readManifestAt(root);
  ASSERT_TRUE(manifest);
  const std::string grown = "Start.app/Contents/Resources/cvn.ini";
  uint64_t others = 0;
  for (const auto& [name, entry] : manifest->entries) {
    if (name != grown && name != cvn::drive::kAutorunName) others += entry.size.value_or(0);
  }
  ASSERT_EQ(::truncate((root + "/" + grown).c_str(), off_t{64} << 30), 0);
  fs::remove(root + "/autorun.sh");

  host::ScopedFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  cvn::drive::ReadBack result = cvn::drive::readBack(rootFd.get(), *manifest);
  using Mismatch = std::pair<std::string, std::string>;
  EXPECT_EQ(result.mismatches,
            (std::vector<Mismatch>{
                {grown, "68719476736 bytes on the drive, " +
                            std::to_string(*manifest->entries.at(grown).size) + " written"},
                {"autorun.sh", "missing"}}));
  EXPECT_EQ(result.bytes, others) << "only the files of the recorded size are read";
  Report verified;
  cvn::drive::verifyDrive(root, verified);
  EXPECT_FALSE(verified.fit());
  auto rowsAbout = [](const Report& report, const std::string& item) {
    std::vector<cvn::drive::Finding> rows;
    for (const auto& f : report.findings()) {
      if (f.item == item) rows.push_back(f);
    }
    return rows;
  };
  EXPECT_EQ(rowsAbout(verified, "autorun.sh").size(), 1u) << verified.toTable();

  // A run cut off: its journal says so before anything its missing files
  // cause.
  std::string text = testing_support::readFile(root + "/" + cvn::drive::kManifestName);
  size_t state = text.find("state complete\n");
  ASSERT_NE(state, std::string::npos);
  testing_support::writeFile(root + "/" + cvn::drive::kManifestName,
                             text.replace(state, 14, "state unfinished"));
  fs::remove(root + "/" + grown);
  Report checked;
  cvn::drive::checkDrive(root, {}, checked);
  ASSERT_FALSE(checked.findings().empty());
  EXPECT_EQ(checked.findings().front().level, cvn::drive::Level::kUnfit);
  EXPECT_NE(checked.findings().front().detail.find("the last cvn-drive assemble on this drive did "
                                                   "not finish"),
            std::string::npos)
      << checked.toTable();
  Report cutOff;
  cvn::drive::verifyDrive(root, cutOff);
  std::vector<cvn::drive::Finding> said = rowsAbout(cutOff, cvn::drive::kManifestName);
  ASSERT_FALSE(said.empty()) << cutOff.toTable();
  EXPECT_NE(said.front().detail.find("did not finish"), std::string::npos);
}

// Whatever is left of temporary files below `folder`.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".cvn-part-", 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// A run cut off anywhere (a pulled drive, a kill) leaves a journal: the
// next run takes what it names as its own, finishes the layout and removes
// what left it, and what the cut run left half-written.
TEST_F(Assemble, ARunCutOffIsFinishedByTheNext) {
  testing_support::writeFile(maker + "/pictures/extra.png", "leaves the layout after the cut");
  ASSERT_EQ(assemble(), 0) << messages;
  const int layoutFiles = filesIn(root);
  for (int cut : {1, layoutFiles / 2, layoutFiles}) {  // the first, a middle and the last file
    SCOPED_TRACE("cut before file " + std::to_string(cut));
    fs::remove_all(root);
    fs::create_directories(root);
    testing_support::writeFile(maker + "/pictures/extra.png", "leaves the layout after the cut");
    int files = 0;
    std::string cutAt;
    writer.beforeFile = [&](const std::string& rel) {
      if (++files < cut) return 0;
      cutAt = rel;
      return EIO;
    };
    ASSERT_EQ(assemble(), 1);
    ASSERT_FALSE(cutAt.empty()) << "fewer files than " << cut;
    // What a writer killed in the middle of this file leaves.
    fs::path half = fs::path(root) / cutAt;
    testing_support::writeFile(
        (half.parent_path() / host::beneath::fixedTemporaryName(half.filename().string())).string(),
        "half");
    std::optional<cvn::drive::Manifest> journal = cvn::drive::readManifestAt(root);
    ASSERT_TRUE(journal) << "the journal is written before the files";
    EXPECT_FALSE(journal->complete);
    EXPECT_TRUE(journal->entries.count(cutAt));

    fs::remove(maker + "/pictures/extra.png");
    writer.beforeFile = nullptr;
    ASSERT_EQ(assemble(), 0) << messages << report.toTable();
    EXPECT_FALSE(fs::exists(root + "/Start.app/Contents/Resources/extra.png"));
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    std::optional<cvn::drive::Manifest> manifest = cvn::drive::readManifestAt(root);
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->complete);
    EXPECT_FALSE(manifest->entries.count("Start.app/Contents/Resources/extra.png"));
  }
}

// Runs assemble in a child, so a run that blocks for ever fails the test in
// `limit` instead of hanging it; the child's status, or -1 when it had to be
// ended.
int assembleInChild(const std::function<int()>& run, std::string* messages,
                    const std::string& scratch, std::chrono::seconds limit) {
  std::string file = scratch + "/child-messages";
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = run();
    testing_support::writeFile(file, *messages);
    ::_exit(status);
  }
  int status = 0;
  bool ended =
      testing_support::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  *messages = fs::exists(file) ? testing_support::readFile(file) : "";
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Odd files in the maker's folder are refused by name, in bounded time,
// before anything is written: never opened in a way that waits, never
// read as endless input.
TEST_F(Assemble, OddFilesInTheMakersFolderAreRefusedByName) {
  struct Case {
    const char* file;
    bool fifo;  // else a link to /dev/zero
    const char* said;
  } cases[] = {
      {"cvn.ini", true, "cvn.ini cannot be read: a FIFO"},
      {"cvn.ini", false, "cvn.ini: a link to /dev/zero, outside the maker's folder"},
      {"pictures/splash.png", true, "pictures/splash.png: a FIFO, not a plain file"},
      {"pictures/splash.png", false, "pictures/splash.png: a link to /dev/zero, outside"},
      {"agent/com.yourcompany.MountWatch.plist", true,
       "agent/com.yourcompany.MountWatch.plist: a FIFO, not a plain file"},
  };
  const std::string keep = dir / "kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " as a FIFO" : " as a link to /dev/zero"));
    std::string path = maker + "/" + c.file;
    fs::create_directories(fs::path(path).parent_path());
    if (fs::exists(path)) fs::rename(path, keep);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    int status = assembleInChild([&] { return assemble(); }, &messages, dir.path(),
                                 std::chrono::seconds(20));
    EXPECT_EQ(status, 2) << (status < 0 ? "still running after 20 s" : messages);
    EXPECT_NE(messages.find(c.said), std::string::npos) << messages;
    EXPECT_TRUE(fs::is_empty(root)) << "nothing is written";
    fs::remove(path);
    if (fs::exists(keep)) fs::rename(keep, path);
  }
}

// Every file is read back from the drive after the layout, as flash tools
// do, and check --verify does the same later on any drive assemble made.
TEST_F(Assemble, FilesAreReadBackFromTheDrive) {
  const std::string ini = "Start.app/Contents/Resources/cvn.ini";
  const std::string executable = "Start.app/Contents/MacOS/Start";
  auto spoil = [&](const std::string& rel, bool cut) {
    int fd = ::open((root + "/" + rel).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (cut) {
      ASSERT_EQ(::ftruncate(fd, 100), 0);
    } else {
      ASSERT_EQ(::pwrite(fd, "#", 1, 0), 1);  // same size, one byte off
    }
    ::close(fd);
  };
  writer.afterFlush = [&] { spoil(ini, false); };
  EXPECT_EQ(assemble(), 1);
  const std::string files = std::to_string(filesIn(root)) + " files";
  EXPECT_NE(messages.find("1 of " + files + " are not what was written"), std::string::npos)
      << messages;
  EXPECT_NE(messages.find(ini + ": its content differs"), std::string::npos) << messages;

  writer.afterFlush = nullptr;
  ASSERT_EQ(assemble(), 0) << messages;
  Report good;
  cvn::drive::verifyDrive(root, good);
  ASSERT_EQ(good.section("verify").size(), 1u) << good.toTable();
  EXPECT_TRUE(good.fit());
  EXPECT_NE(good.toTable().find(files), std::string::npos) << good.toTable();

  spoil(ini, false);
  spoil(executable, true);
  Report bad;
  cvn::drive::verifyDrive(root + "/Start.app", bad);
  EXPECT_FALSE(bad.fit());
  std::string table = bad.toTable();
  EXPECT_NE(table.find(ini), std::string::npos) << table;
  EXPECT_NE(table.find("100 bytes on the drive"), std::string::npos) << table;

  // The command line: --verify adds the rows; without it nothing is read back.
  std::string command = testing_support::buildDir() + "/cvn-drive check ";
  std::string out = dir / "check.txt";
  EXPECT_NE(std::system((command + "--verify " + root + " >" + out + " 2>&1").c_str()), 0);
  EXPECT_NE(testing_support::readFile(out).find("100 bytes on the drive"), std::string::npos);
  std::system((command + root + " >" + out + " 2>&1").c_str());
  EXPECT_EQ(testing_support::readFile(out).find("verify"), std::string::npos);
}

// cvn-drive opens libcrypto on its first hash. Where it cannot (here: the
// library hidden in a mount namespace of its own), nothing written could be
// recorded or read back, so assemble refuses before the first write.
TEST_F(Assemble, WithoutSha256NothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding libcrypto needs a mount namespace (root)";
  std::string script = dir / "hidden-crypto.sh";
  std::string out = dir / "out.txt";
  {
    std::ofstream file(script);
    file << "lib=$(ldconfig -p | awk '$1 == \"libcrypto.so.3\" { print $NF; exit }')\n"
         << "[ -n \"$lib\" ] || exit 99\n"
         << "mount --bind /dev/null \"$lib\" || exit 99\n"
         << "exec \"$1\" assemble --from \"$2\" --to \"$3\" --any-target\n";
  }
  std::string command = "unshare --mount sh " + script + " " + testing_support::buildDir() +
                        "/cvn-drive " + maker + " " + root + " >" + out + " 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 99) << testing_support::readFile(out);
  EXPECT_EQ(WEXITSTATUS(status), 1) << testing_support::readFile(out);
  EXPECT_NE(testing_support::readFile(out).find(
                "cvn-drive assemble: refused, nothing written: no SHA-256"),
            std::string::npos)
      << testing_support::readFile(out);
  EXPECT_TRUE(fs::is_empty(root));
}

// On a drive too small the needed room is known before the first write; and
// a drive that runs full in the middle all the same (something else wrote
// to it) is finished by the next run once there is room.
TEST_F(Assemble, RoomOnTheDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  root = dir / "small";
  fs::create_directories(root);
  // The test program runs in a mount namespace of its own: the mount goes
  // with it.
  auto mountSmall = [&](const std::string& size) {
    ::umount2(root.c_str(), MNT_DETACH);
    return ::mount("tmpfs", root.c_str(), "tmpfs", 0, ("mode=0755,size=" + size).c_str()) == 0;
  };
  if (!mountSmall("2m")) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  EXPECT_EQ(assemble(), 1);
  EXPECT_NE(messages.find("not enough room on " + root + ": the layout needs "), std::string::npos)
      << messages;
  EXPECT_NE(messages.find("bytes), the drive has 2.1 MB (2097152 bytes) free"), std::string::npos)
      << messages;
  EXPECT_TRUE(fs::is_empty(root));

  // Room for the layout with one file held twice, and the run cut short
  // still on the drive: a few times the maker's tree, whatever the build
  // (a sanitizer build's launcher is several times larger).
  uintmax_t tree = 0;
  for (const std::string& file : filesBelow(maker)) tree += fs::file_size(file);
  ASSERT_TRUE(mountSmall(std::to_string((3 * tree >> 20) + 16) + "m"));
  int files = 0;
  writer.beforeFile = [&](const std::string&) {
    if (++files == 10) {  // something else fills the drive
      int fd = ::open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      std::string block(1 << 16, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    return 0;
  };
  EXPECT_EQ(assemble(), 1);
  EXPECT_NE(messages.find("No space left on device"), std::string::npos) << messages;
  fs::remove(root + "/filler");
  writer.beforeFile = nullptr;
  ASSERT_EQ(assemble(), 0) << messages << report.toTable();
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  ::umount2(root.c_str(), MNT_DETACH);
}

}  // namespace
