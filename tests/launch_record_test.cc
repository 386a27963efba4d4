#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TestHost;
using testing_support::writeFile;

// The record's own lines: the lookups and the launch-location lines are
// left out.
std::vector<std::string> recordLines(const testing_support::RecordingLog& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.rfind("executablePath = ", 0) == 0 || line.rfind("string3 = ", 0) == 0 ||
        line.rfind("pathValue: ", 0) == 0) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

class LaunchRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.setExecutablePath(t.bundlePath() + "/Contents/MacOS/Start");
    delegate.dictionary["usbConfigPath"] = ".cvnconfig/launcher";
    delegate.dictionary["launcherConfigFilePath"] = ".cvnconfig/launcher/launcher.cfg";
    folder = t.drive() + "/.cvnconfig/launcher";
    record = folder + "/launcher.cfg";
  }

  TestHost t;
  cvn::AppDelegate delegate{t.host};
  std::string folder;
  std::string record;
};

TEST_F(LaunchRecordTest, FreshDriveCreatesFolderAndFileThenWritesTheBundleName) {
  delegate.writeCVNLaunchPath(delegate.getDevicePath());

  EXPECT_EQ(readFile(record), "Start.app");  // no line end, no byte-order mark
  EXPECT_EQ(
      recordLines(t.log),
      (std::vector<std::string>{
          "devPath = " + t.drive() + "\n",
          "in writeCVNLaunchPath(), usbRootPath = " + t.drive() + "\n",
          "in writeCVNLaunchPath(), usbConfigurePath = " + folder + "\n",
          "in writeCVNLaunchPath(), create usbConfigurePath = " + folder + " successful\n",
          "in writeCVNLaunchPath(), launcherConfigurePath = " + record + " \n",
          "in writeCVNLaunchPath(), create launcherConfigurePath = " + record + " successful\n",
          "FileContent = Start.app\n",
          "writeCVNLaunchPath file success",
      }));
}

TEST_F(LaunchRecordTest, LaterRunReplacesTheWholeRecord) {
  writeFile(record, "Old Name.app\nleft over from an earlier run\n");
  // Not what a new file gets (0666 less the umask, or 0600 for a temporary
  // one), so only a kept mode passes.
  ::chmod(record.c_str(), 0640);

  // The bundle was given another name on the drive, one folder deeper.
  t.setExecutablePath(t.drive() + "/Mac/Renamed.app/Contents/MacOS/Start");
  delegate.writeCVNLaunchPath(t.drive());

  EXPECT_EQ(readFile(record), "Mac/Renamed.app");
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's mode is kept
  auto lines = recordLines(t.log);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("create "), std::string::npos) << line;
  }
  EXPECT_EQ(lines.back(), "writeCVNLaunchPath file success");

  // Asked with the folder that holds the bundle, the record lies below that
  // folder and holds the bundle's own name.
  delegate.writeCVNLaunchPath(t.drive() + "/Mac");
  EXPECT_EQ(readFile(t.drive() + "/Mac/.cvnconfig/launcher/launcher.cfg"), "Renamed.app");
  EXPECT_EQ(readFile(record), "Mac/Renamed.app");
}

TEST_F(LaunchRecordTest, FailuresEndTheRecordWithTheirLine) {
  // A record whose folder is not the configuration folder and does not
  // exist: the empty file cannot be created.
  delegate.dictionary["launcherConfigFilePath"] = "elsewhere/launcher.cfg";
  delegate.writeCVNLaunchPath(t.drive());
  std::string elsewhere = t.drive() + "/elsewhere/launcher.cfg";
  EXPECT_EQ(recordLines(t.log).back(),
            "in writeCVNLaunchPath(), create launcherConfigurePath = " + elsewhere + " fail\n");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_directory(folder));

  // A record path that names a folder: the write fails.
  t.log.clear();
  delegate.dictionary["launcherConfigFilePath"] = ".cvnconfig/launcher";
  delegate.writeCVNLaunchPath(t.drive());
  EXPECT_EQ(recordLines(t.log).back(), "writeCVNLaunchPath file fail");
  EXPECT_TRUE(fs::is_directory(folder));

  // A plain file where the configuration folder should be: it counts as
  // present, so the record file below it cannot be created.
  TestHost other;
  cvn::AppDelegate second(other.host);
  second.dictionary = delegate.dictionary;
  second.dictionary["launcherConfigFilePath"] = ".cvnconfig/launcher/launcher.cfg";
  writeFile(other.drive() + "/.cvnconfig/launcher", "a file");
  second.writeCVNLaunchPath(other.drive());
  EXPECT_EQ(recordLines(other.log).back(),
            "in writeCVNLaunchPath(), create launcherConfigurePath = " + other.drive() +
                "/.cvnconfig/launcher/launcher.cfg fail\n");
}

TEST_F(LaunchRecordTest, MissingSettingOrDevicePathWritesNothing) {
  const char* keys[] = {"usbConfigPath", "launcherConfigFilePath"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    t.log.clear();
    cvn::AppDelegate partial(t.host);
    partial.dictionary = delegate.dictionary;
    partial.dictionary.erase(key);
    partial.writeCVNLaunchPath(t.drive());
    EXPECT_EQ(recordLines(t.log),
              std::vector<std::string>{"in writeCVNLaunchPath(), missing setting(s): " +
                                       std::string(key) + ", launch path not recorded\n"});
  }

  t.log.clear();
  delegate.writeCVNLaunchPath(std::nullopt);
  EXPECT_EQ(recordLines(t.log),
            (std::vector<std::string>{
                "in writeCVNLaunchPath(), usbRootPath = (null)\n",
                "in writeCVNLaunchPath(), no device path, launch path not recorded\n"}));
  EXPECT_FALSE(fs::exists(t.drive() + "/.cvnconfig"));
}

}  // namespace
