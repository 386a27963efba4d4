// A laid-out drive as a user meets it where the drive gives no execute bits
// (FAT32 as desktops mount it) or forbids running anything (noexec), without
// a FAT driver: the drive's files lose their execute bits here, and a noexec
// tmpfs is mounted in the tests' own mount namespace. autorun.sh runs under
// each shell a desktop or a rescue system may have.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/elf_file.h"
#include "host/linux/processes.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The texts of the launcher's log lines, without time, name and ids; a line
// that is not the launcher's (another program's, or one of autorun.sh) is
// kept whole. Sorted: the launch queue and the main thread write at the same
// time, so only what is written, not its interleaving, is the same from run
// to run.
std::vector<std::string> texts(const std::string& log) {
  static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Start\[\d+:\d+\] )");
  std::vector<std::string> result;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    result.push_back(std::regex_search(line, m, head) ? std::string(m.suffix()) : "! " + line);
  }
  std::sort(result.begin(), result.end());
  return result;
}

// The lines in one sorted log and not the other ("+" got, "-" expected);
// empty when the two hold the same lines.
std::string difference(const std::vector<std::string>& got,
                       const std::vector<std::string>& expected) {
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::string text;
  for (const auto& line : extra) text += "+ " + line + "\n";
  for (const auto& line : missing) text += "- " + line + "\n";
  return text;
}

// The shells autorun.sh meets: the desktop's /bin/sh, and the two small
// ones by name where they are installed.
std::vector<std::vector<std::string>> shells() {
  std::vector<std::vector<std::string>> found{{"/bin/sh"}};
  if (::access("/usr/bin/dash", X_OK) == 0) found.push_back({"/usr/bin/dash"});
  if (::access("/bin/busybox", X_OK) == 0) found.push_back({"/bin/busybox", "sh"});
  return found;
}

class DriveWithoutExecuteBits : public testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    std::string command = testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                          testing_support::buildDir() + " " + dir.path() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The stand-in Corvane makes the ready flag at once, so every run's watch
    // sees it at its first check and the runs log the same lines.
    writeFile(drive + "/Start.app/Contents/Resources/Corvane.app/Contents/Resources/fakeapp.conf",
              "create_file=" + home + "/.corvane/appRunning~\nexit_after_ms=5000\n");
  }

  // Takes every execute bit off the drive's files, as FAT with showexec
  // shows them; folders keep theirs.
  void takeExecuteBitsAway(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        fs::permissions(entry.path(),
                        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::remove);
      }
    }
  }

  // Ends what a run left (the stand-in Corvane and agent, however they were
  // started), empties the home folder and removes the launch-path record:
  // the next run starts as the first did.
  void reset() {
    host::ProcProcesses processes;
    for (const auto& app : processes.runningApplications()) {
      if (app.processIdentifier != ::getpid()) processes.forceTerminate(app.processIdentifier);
    }
    ASSERT_TRUE(testing_support::waitFor([&] { return processes.runningApplications().empty(); }));
    for (const auto& entry : fs::directory_iterator(home)) fs::remove_all(entry.path());
    fs::remove(drive + "/.cvnconfig/launcher.cfg");
  }

  // The launcher started in the drive's folder, as autorun.sh starts it
  // (the drive classification logs the working folder): `through` first
  // when given.
  testing_support::ProgramResult startInDrive(const std::vector<std::string>& through) const {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", drive};
    argv.insert(argv.end(), through.begin(), through.end());
    argv.push_back(drive + "/Start.app/Contents/MacOS/Start");
    return testing_support::runProgram(argv, environment());
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }
  std::string launcherLog() const {
    return readFile(home + "/.local/state/corvane-start/launcher.log");
  }

  TempDir dir;
  std::string drive = dir / "drive";
  std::string home = dir / "home";
};

// Started directly, through autorun.sh and through the loader by hand, the
// launcher logs the same lines with the same paths, and does the whole job:
// the application started, the watch saw it and its flag, the agent went in.
TEST_F(DriveWithoutExecuteBits, StartsThroughAutorunAndTheLoaderAsDirectly) {
  const std::string start = drive + "/Start.app/Contents/MacOS/Start";
  auto elf = host::elf::readElfFile(start, nullptr);
  ASSERT_TRUE(elf && elf->interpreter);

  testing_support::ProgramResult direct = startInDrive({});
  ASSERT_EQ(direct.status, 0) << direct.output;
  const std::vector<std::string> expected = texts(direct.output);
  for (const std::string& line :
       {"executablePath = " + start, "devPath = " + drive,
        "fileExistsAtPath, path = " + home + "/.corvane/appRunning~",
        std::string("appIdentifier = 2.corvane.orl.quill.app is running")}) {
    EXPECT_NE(std::find(expected.begin(), expected.end(), line), expected.end()) << line << "\n"
                                                                                 << direct.output;
  }
  reset();

  takeExecuteBitsAway(drive);
  ASSERT_NE(::access(start.c_str(), X_OK), 0);
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell[0]);
    std::vector<std::string> argv = shell;
    argv.push_back(drive + "/autorun.sh");
    testing_support::ProgramResult autorun = testing_support::runProgram(argv, environment());
    EXPECT_EQ(autorun.status, 0) << autorun.output << launcherLog();
    EXPECT_EQ(difference(texts(launcherLog()), expected), "");
    EXPECT_TRUE(fs::exists(home + "/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch"));
    reset();
  }

  testing_support::ProgramResult loaded = startInDrive({*elf->interpreter});
  EXPECT_EQ(loaded.status, 0) << loaded.output;
  EXPECT_EQ(difference(texts(loaded.output), expected), "");
  reset();
}

// Nothing on a drive mounted noexec can be started, not even through the
// loader: autorun.sh says so in one line that names the mount, and exits 126.
TEST_F(DriveWithoutExecuteBits, NoexecDriveGetsOneLineAndStatus126) {
  const std::string mountPoint = dir / "stick";
  fs::create_directories(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV,
              "mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  fs::copy(drive, mountPoint, fs::copy_options::recursive);

  const std::string line = "autorun.sh: " + mountPoint +
                           " is mounted \"noexec\", so nothing on it can be started: mount it "
                           "again with \"exec\" (udisksctl unmount -b tmpfs && udisksctl mount -b "
                           "tmpfs -o exec, or: sudo mount -o remount,exec \"" +
                           mountPoint + "\")";
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell[0]);
    std::vector<std::string> argv = shell;
    argv.push_back(mountPoint + "/autorun.sh");
    // From a terminal the line goes to standard error; from the desktop
    // into the log, where the launcher's lines would have gone.
    testing_support::ProgramResult withoutHome =
        testing_support::runProgram(argv, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(withoutHome.status, 126);
    EXPECT_EQ(withoutHome.output, line + "\n");
    testing_support::ProgramResult desktop = testing_support::runProgram(argv, environment());
    EXPECT_EQ(desktop.status, 126);
    EXPECT_EQ(launcherLog(), line + "\n");
    EXPECT_FALSE(fs::exists(home + "/.corvane")) << "the launcher ran";
  }
}

}  // namespace
