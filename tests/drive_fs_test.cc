// cvn-drive on real file systems: images made here, loop-mounted (as root)
// with the options desktops use, through the kernel's driver where it has
// one and through FUSE (exfat-fuse, fusefat) where it has not. On each:
// assemble, check, and on exFAT and ext4 the launcher started through
// autorun.sh as an ordinary user with a home of its own.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "drive/manifest.h"
#include "drive/verify.h"
#include "gtest/gtest.h"
#include "host/scoped_fd.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Runs a shell command; its exit status, or -1. `output` gets stdout and stderr.
int sh(const std::string& command, std::string* output = nullptr) {
  std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool hasProgram(const std::string& name) { return sh("command -v " + name + " >/dev/null") == 0; }

bool kernelKnows(const std::string& fsType) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= fsType.size() &&
        line.compare(line.size() - fsType.size(), fsType.size(), fsType) == 0 &&
        (line.size() == fsType.size() || line[line.size() - fsType.size() - 1] == '\t')) {
      return true;
    }
  }
  return false;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The ordinary user the launcher runs as.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

std::optional<User> ordinaryUser() {
  struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return User{pw->pw_uid, pw->pw_gid, pw->pw_name};
}

// An image file mounted on a folder, unmounted and its loop device freed
// when the object goes, whatever the test did.
class MountedImage {
 public:
  ~MountedImage() {
    if (mounted_) {
      if (sh("umount " + quote(mountPoint)) != 0) sh("umount -l " + quote(mountPoint));
    }
    if (!loop_.empty()) sh("losetup -d " + quote(loop_));
  }

  // Makes the image and mounts it; on failure `why` says what was missing.
  bool mount(const std::string& kind, const std::string& dir, const User& user, std::string* why) {
    image = dir + "/" + kind + ".img";
    mountPoint = dir + "/mnt-" + kind;
    fs::create_directories(mountPoint);
    ::chmod(mountPoint.c_str(), 0755);
    std::string owner = "uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.gid);
    std::string out;
    if (sh("truncate -s 96M " + quote(image), &out) != 0) return fail(why, out);
    if (kind == "ext4") {
      if (!hasProgram("mkfs.ext4")) return fail(why, "mkfs.ext4 (e2fsprogs) is not installed");
      if (sh("mkfs.ext4 -q -F " + quote(image), &out) != 0) return fail(why, out);
      if (!attachLoop(why)) return false;
      if (sh("mount -t ext4 " + quote(loop_) + " " + quote(mountPoint), &out) != 0) {
        return fail(why, "ext4 mount failed: " + out);
      }
      driver = "kernel ext4";
    } else if (kind == "exfat") {
      if (!hasProgram("mkfs.exfat")) return fail(why, "mkfs.exfat (exfatprogs) is not installed");
      if (sh("mkfs.exfat " + quote(image), &out) != 0) return fail(why, out);
      if (!attachLoop(why)) return false;
      // udisks mounts exFAT for the desktop user with uid= and gid=.
      if (kernelKnows("exfat")) {
        if (sh("mount -t exfat -o " + owner + ",iocharset=utf8 " + quote(loop_) + " " +
                   quote(mountPoint),
               &out) != 0) {
          return fail(why, "exfat mount failed: " + out);
        }
        driver = "kernel exfat";
      } else if (hasProgram("mount.exfat-fuse") && fs::exists("/dev/fuse")) {
        if (sh("mount.exfat-fuse -o " + owner + " " + quote(loop_) + " " + quote(mountPoint),
               &out) != 0) {
          return fail(why, "exfat-fuse mount failed: " + out);
        }
        driver = "exfat-fuse";
      } else {
        return fail(why, "no exFAT driver: neither the kernel's nor exfat-fuse with /dev/fuse");
      }
    } else {
      if (!hasProgram("mkfs.vfat")) return fail(why, "mkfs.vfat (dosfstools) is not installed");
      if (sh("mkfs.vfat -F 32 " + quote(image), &out) != 0) return fail(why, out);
      // udisks mounts FAT for the desktop user with showexec: no execute bits.
      if (kernelKnows("vfat")) {
        if (!attachLoop(why)) return false;
        if (sh("mount -t vfat -o " + owner + ",shortname=mixed,utf8=1,showexec,flush " +
                   quote(loop_) + " " + quote(mountPoint),
               &out) != 0) {
          return fail(why, "vfat mount failed: " + out);
        }
        driver = "kernel vfat, showexec";
      } else if (hasProgram("fusefat") && fs::exists("/dev/fuse")) {
        // fusefat knows no showexec (nor uid=): the drive is told FAT32 by
        // its file system type, which is what check and assemble go by.
        if (sh("fusefat -o rw+ " + quote(image) + " " + quote(mountPoint), &out) != 0) {
          return fail(why, "fusefat mount failed: " + out);
        }
        driver = "fusefat (no showexec)";
      } else {
        return fail(why, "no FAT driver: neither the kernel's vfat nor fusefat with /dev/fuse");
      }
    }
    mounted_ = true;
    // A FUSE daemon may answer a moment after it returns.
    return testing_support::waitFor([&] { return sh("mountpoint -q " + quote(mountPoint)) == 0; });
  }

  std::string image, mountPoint, driver;

 private:
  bool attachLoop(std::string* why) {
    std::string out;
    if (sh("losetup -f --show " + quote(image), &out) != 0) {
      return fail(why, "no loop device: " + out);
    }
    loop_ = out.substr(0, out.find('\n'));
    return true;
  }
  static bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }

  std::string loop_;
  bool mounted_ = false;
};

// A maker's folder (the demo's: the built Start.app, cvn.ini, a stand-in
// Corvane and agent from tools/fakeapp) and a home folder for the ordinary
// user, both readable by that user.
class Stage {
 public:
  explicit Stage(const User& user) : user_(user) {
    ::chmod(dir.path().c_str(), 0755);
    std::string out;
    ok = sh(testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                testing_support::buildDir() + " " + quote(dir.path()),
            &out) == 0;
    ::chown(home().c_str(), user.uid, user.gid);
    ::chmod(home().c_str(), 0700);
  }
  std::string maker() const { return dir / "maker"; }
  std::string home() const { return dir / "home"; }
  std::string cvnDrive() const { return testing_support::buildDir() + "/cvn-drive"; }

  // autorun.sh as the desktop runs it (/bin/sh, no terminal, no display), as
  // the ordinary user; its exit status.
  int runAutorun(const std::string& driveRoot) {
    return sh("cd / && timeout 120 runuser -u " + user_.name + " -- env -i HOME=" + quote(home()) +
              " PATH=/usr/bin:/bin /bin/sh " + quote(driveRoot + "/autorun.sh") +
              " </dev/null >/dev/null 2>&1");
  }
  std::string launcherLog() const {
    return testing_support::readFile(home() + "/.local/state/corvane-start/launcher.log");
  }

  TempDir dir;
  bool ok = false;

 private:
  User user_;
};

class DriveOnFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount images";
    if (!hasProgram("runuser")) GTEST_SKIP() << "runuser (util-linux) is not installed";
    auto found = ordinaryUser();
    if (!found) GTEST_SKIP() << "no user \"nobody\" to run the launcher as";
    user = *found;
  }
  User user;
};

// exFAT and ext4: laid out, fit, and the launcher started through autorun.sh
// as the ordinary user reaches the ready flag.
void layOutAndLaunch(const std::string& kind, const User& user, bool forUser) {
  Stage stage(user);
  ASSERT_TRUE(stage.ok);
  MountedImage drive;
  std::string why;
  if (!drive.mount(kind, stage.dir.path(), user, &why)) GTEST_SKIP() << why;
  testing::Test::RecordProperty("driver", drive.driver);

  std::string out;
  std::string userOption = forUser ? " --user " + user.name : "";
  ASSERT_EQ(sh(stage.cvnDrive() + " assemble --any-target --from " + quote(stage.maker()) +
                   " --to " + quote(drive.mountPoint) + userOption,
               &out),
            0)
      << drive.driver << "\n"
      << out;
  EXPECT_NE(out.find("\nFIT"), std::string::npos) << out;
  ASSERT_EQ(
      sh(stage.cvnDrive() + " check --user " + user.name + " " + quote(drive.mountPoint), &out), 0)
      << out;

  ASSERT_EQ(stage.runAutorun(drive.mountPoint), 0) << stage.launcherLog();
  std::string log = stage.launcherLog();
  EXPECT_NE(log.find("fileExistsAtPath, path = " + stage.home() + "/.corvane/appRunning~"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("writeCVNLaunchPath file success"), std::string::npos) << log;
  EXPECT_EQ(testing_support::readFile(drive.mountPoint + "/.cvnconfig/launcher.cfg"), "Start.app");
  EXPECT_TRUE(
      fs::exists(stage.home() + "/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch"));
  EXPECT_FALSE(fs::exists(stage.home() + "/.corvane/appRunning~")) << "the ready flag stays";
}

TEST_F(DriveOnFileSystem, ExFatLaunchesThroughAutorun) { layOutAndLaunch("exfat", user, false); }

TEST_F(DriveOnFileSystem, Ext4LaunchesThroughAutorun) { layOutAndLaunch("ext4", user, true); }

// On ext4 the record folder's modes are the drive's own: a sticky bit stops
// the ordinary user from replacing a record another user wrote. check says so
// before a user meets it.
TEST_F(DriveOnFileSystem, Ext4StickyRecordFolderIsUnfit) {
  Stage stage(user);
  ASSERT_TRUE(stage.ok);
  MountedImage drive;
  std::string why;
  if (!drive.mount("ext4", stage.dir.path(), user, &why)) GTEST_SKIP() << why;
  std::string out;
  ASSERT_EQ(sh(stage.cvnDrive() + " assemble --any-target --from " + quote(stage.maker()) +
                   " --to " + quote(drive.mountPoint),
               &out),
            0)
      << out;
  // A record left by root, in a folder made sticky.
  std::string folder = drive.mountPoint + "/.cvnconfig";
  testing_support::writeFile(folder + "/launcher.cfg", "Start.app");
  ::chmod(folder.c_str(), 01777);

  EXPECT_EQ(
      sh(stage.cvnDrive() + " check --user " + user.name + " " + quote(drive.mountPoint), &out), 1);
  EXPECT_NE(out.find("sticky bit"), std::string::npos) << out;

  // What a user would have met: the launcher runs, but the record stays.
  EXPECT_EQ(stage.runAutorun(drive.mountPoint), 0);
  EXPECT_NE(stage.launcherLog().find("writeCVNLaunchPath file fail"), std::string::npos)
      << stage.launcherLog();
}

// FAT32 is laid out as it comes (the launcher starts through the system's
// loader where the mount gives no execute bits), and check calls it fit.
// What FAT cannot hold is refused by name before the first write.
TEST_F(DriveOnFileSystem, Fat32IsLaidOutAsItComes) {
  Stage stage(user);
  ASSERT_TRUE(stage.ok);
  MountedImage drive;
  std::string why;
  if (!drive.mount("fat32", stage.dir.path(), user, &why)) GTEST_SKIP() << why;
  testing::Test::RecordProperty("driver", drive.driver);
  const std::string assemble = stage.cvnDrive() + " assemble --any-target --from " +
                               quote(stage.maker()) + " --to " + quote(drive.mountPoint);

  std::string out;
  ASSERT_EQ(sh(assemble, &out), 0) << drive.driver << "\n" << out;
  EXPECT_NE(out.find("\nFIT"), std::string::npos) << out;
  ASSERT_EQ(sh(stage.cvnDrive() + " check " + quote(drive.mountPoint), &out), 0) << out;
  std::string row = out.substr(out.find("\nfile system  FAT"));
  row = row.substr(1, row.find('\n', 1));
  EXPECT_NE(row.find(" ok "), std::string::npos) << out;
  if (drive.driver.find("kernel vfat") != std::string::npos) {
    EXPECT_NE(row.find("starts through the system's loader"), std::string::npos) << out;
  }

  const std::string manifest = testing_support::readFile(drive.mountPoint + "/.cvn-drive-manifest");
  const std::string pictures = stage.maker() + "/pictures/";
  testing_support::writeFile(pictures + "a:b.png", "x");
  testing_support::writeFile(pictures + "SPLASH.png", "x");
  testing_support::writeFile(pictures + "huge.png", "");
  ASSERT_EQ(::truncate((pictures + "huge.png").c_str(), off_t{4} << 30), 0);
  EXPECT_EQ(sh(assemble, &out), 2) << out;
  const std::string res = "Start.app/Contents/Resources/";
  for (const std::string& said :
       {res + "a:b.png: its name holds \":\"",
        res + "splash.png: differs from " + res + "SPLASH.png only in letter case",
        res + "huge.png: 4294967296 bytes; FAT holds no file of 4 GiB or more"}) {
    EXPECT_NE(out.find(said), std::string::npos) << out;
  }
  EXPECT_EQ(testing_support::readFile(drive.mountPoint + "/.cvn-drive-manifest"), manifest);
  EXPECT_FALSE(fs::exists(drive.mountPoint + "/" + res + "huge.png"));
}

// A drive whose FUSE driver ended (killed, crashed): its mount answers
// "Transport endpoint is not connected" to everything. assemble and check
// say so in one line; a read-back under way stops with one line.
TEST_F(DriveOnFileSystem, ADeadMountIsOneLine) {
  Stage stage(user);
  ASSERT_TRUE(stage.ok);
  MountedImage drive;
  std::string why;
  if (!drive.mount("exfat", stage.dir.path(), user, &why)) GTEST_SKIP() << why;
  if (drive.driver.find("fuse") == std::string::npos) GTEST_SKIP() << "exFAT not through FUSE";
  const std::string assemble = stage.cvnDrive() + " assemble --any-target --from " +
                               quote(stage.maker()) + " --to " + quote(drive.mountPoint);
  std::string out;
  ASSERT_EQ(sh(assemble, &out), 0) << out;
  std::optional<cvn::drive::Manifest> manifest = cvn::drive::readManifestAt(drive.mountPoint);
  ASSERT_TRUE(manifest);
  host::ScopedFd root(::open(drive.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());

  // The driver is this test's own child (the test has a process table of
  // its own): the one whose arguments name the mount point.
  pid_t driver = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string arguments;
    arguments.assign(std::istreambuf_iterator<char>(in), {});
    if (arguments.find(drive.mountPoint) != std::string::npos &&
        arguments.find("cvn-drive") == std::string::npos) {
      driver = static_cast<pid_t>(std::stol(name));
    }
  }
  ASSERT_NE(driver, 0) << "no FUSE driver found for " << drive.mountPoint;
  ASSERT_EQ(::kill(driver, SIGKILL), 0);
  ASSERT_TRUE(testing_support::waitFor([&] { return ::kill(driver, 0) != 0; }));

  cvn::drive::ReadBack result = cvn::drive::readBack(root.get(), *manifest);
  EXPECT_EQ(result.gone, "Transport endpoint is not connected");
  EXPECT_TRUE(result.mismatches.empty());
  EXPECT_EQ(result.files, 1u) << "it stops at the first file";

  for (const std::string& command :
       {assemble, stage.cvnDrive() + " check " + quote(drive.mountPoint),
        stage.cvnDrive() + " check --verify " + quote(drive.mountPoint)}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(sh(command, &out), 1) << out;
    out = testing_support::withoutAnyTargetNote(out);
    EXPECT_NE(out.find(drive.mountPoint +
                       ": the drive's mount is dead (Transport endpoint is not connected)"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

// An exFAT stick mounted for the desktop user through FUSE, checked by a
// maker who is not root: the device cannot be read, yet its format is told
// (udev, or the FUSE driver serving it) and the drive is fit.
TEST_F(DriveOnFileSystem, ExFatCheckedByAnOrdinaryUser) {
  Stage stage(user);
  ASSERT_TRUE(stage.ok);
  MountedImage drive;
  std::string why;
  if (!drive.mount("exfat", stage.dir.path(), user, &why)) GTEST_SKIP() << why;
  testing::Test::RecordProperty("driver", drive.driver);
  std::string out;
  ASSERT_EQ(sh(stage.cvnDrive() + " assemble --any-target --from " + quote(stage.maker()) +
                   " --to " + quote(drive.mountPoint),
               &out),
            0)
      << out;
  int status = sh("cd / && runuser -u " + user.name + " -- env HOME=" + quote(stage.home()) + " " +
                      stage.cvnDrive() + " check " + quote(drive.mountPoint),
                  &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("exFAT"), std::string::npos) << out;
  EXPECT_EQ(out.find("cannot be told"), std::string::npos) << out;
}

}  // namespace
