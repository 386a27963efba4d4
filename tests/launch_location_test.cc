#include "launcher/launch_location.h"

#include <gtest/gtest.h>

#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace {

using cvn::devicePathFromRunningPath;
using cvn::runningPathFromExecutable;

struct LocationCase {
  const char* executablePath;
  std::optional<std::string> runningPath;
  std::optional<std::string> devicePath;
};

const LocationCase kCases[] = {
    // A bundle at the top of a mounted drive: the drive's mount point.
    {"/Volumes/STICK/Start.app/Contents/MacOS/Start", "/Volumes/STICK/Start.app", "/Volumes/STICK"},
    // One folder deeper: that folder, not the mount point.
    {"/Volumes/STICK/Mac/Start.app/Contents/MacOS/Start", "/Volumes/STICK/Mac/Start.app",
     "/Volumes/STICK/Mac"},
    // An earlier ".app" inside a longer extension wins.
    {"/Volumes/Tools.apps/Start.app/Contents/MacOS/Start", "/Volumes/Tools.app", "/Volumes"},
    {"/media/u/Disk.apple/Start.app/Contents/MacOS/Start", "/media/u/Disk.app", "/media/u"},
    // A bundle at the root of the file system: empty, not "/".
    {"/Start.app/Contents/MacOS/Start", "/Start.app", ""},
    // Not inside a bundle at all.
    {"/usr/local/bin/Start", std::nullopt, std::nullopt},
    // The comparison is case-sensitive.
    {"/Volumes/STICK/Start.APP/Contents/MacOS/Start", std::nullopt, std::nullopt},
};

TEST(LaunchLocation, CutsRunningAndDevicePaths) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.executablePath);
    auto running = runningPathFromExecutable(c.executablePath);
    EXPECT_EQ(running, c.runningPath);
    std::optional<std::string> device;
    if (running) device = devicePathFromRunningPath(*running);
    EXPECT_EQ(device, c.devicePath);

    // The operations give the same answers from the bundle's executable path.
    testing_support::TestHost t;
    t.setExecutablePath(c.executablePath);
    cvn::AppDelegate delegate(t.host);
    EXPECT_EQ(delegate.getRunningPath(), c.runningPath);
    EXPECT_EQ(delegate.getDevicePath(), c.devicePath);
  }
}

TEST(LaunchLocation, EveryCallLogsItsLinesInOrder) {
  testing_support::TestHost t;
  t.setExecutablePath("/Volumes/STICK/Mac/Start.app/Contents/MacOS/Start");
  cvn::AppDelegate delegate(t.host);

  ASSERT_EQ(delegate.getDevicePath(), "/Volumes/STICK/Mac");
  std::vector<std::string> expected{
      "executablePath = /Volumes/STICK/Mac/Start.app/Contents/MacOS/Start\n",
      "string3 = /Volumes/STICK/Mac/Start\n",
      "executablePath = /Volumes/STICK/Mac/Start.app\n",
      "string3 = /Volumes/STICK/Mac/Start\n",
      "devPath = /Volumes/STICK/Mac\n",
  };
  EXPECT_EQ(t.log.lines(), expected);

  // Nothing is remembered: a second call writes the same five lines again.
  t.log.clear();
  ASSERT_EQ(delegate.getDevicePath(), "/Volumes/STICK/Mac");
  EXPECT_EQ(t.log.lines(), expected);

  // Outside a bundle only the executable path is logged.
  t.log.clear();
  t.setExecutablePath("/opt/Start");
  EXPECT_EQ(delegate.getDevicePath(), std::nullopt);
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"executablePath = /opt/Start\n"});
}

}  // namespace
