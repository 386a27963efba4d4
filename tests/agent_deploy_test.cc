// The MountWatch agent deployment in a temporary home folder, with real
// agent processes: a copy of fakeapp named MountWatch inside MountWatch.app.
#include "launcher/agent_deploy.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/files.h"
#include "host/plist.h"
#include "launcher/app_delegate.h"
#include "support/failing_files.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Channel;
using testing_support::makeBundle;
using testing_support::readFile;
using testing_support::TestHost;
using testing_support::waitFor;
using testing_support::writeFile;
using namespace std::chrono_literals;

constexpr const char *kListName = "com.yourcompany.MountWatch.plist";
constexpr const char *kAfterLaunch = "after call launchApplication \n";

// Ended: no /proc entry, or a zombie waiting for its parent.
bool gone(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z';
}

std::optional<pid_t> readPid(const std::string &path) {
  std::string text = readFile(path);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Every process running a program from `folder`.
std::vector<pid_t> runningFrom(const std::string &folder) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (exeOf(pid).rfind(folder + "/", 0) == 0) pids.push_back(pid);
  }
  return pids;
}

std::string listXml(const std::string &version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "<key>Label</key><string>com.yourcompany.MountWatch</string>\n"
         "<key>MountWatchVersion</key><string>" +
         version +
         "</string>\n"
         "<key>Program</key><string>/Users/quill/Library/MountWatch/"
         "MountWatch.app/Contents/"
         "MacOS/MountWatch</string>\n"
         "<key>StandardErrorPath</key><string>/Users/quill/Library/Logs/"
         "MountWatch.err</string>\n"
         "<key>StandardOutPath</key><string>/Users/quill/Library/Logs/"
         "MountWatch.out</string>\n"
         "</dict>\n</plist>\n";
}

std::optional<std::string> versionAt(const std::string &path) {
  auto doc = host::plist::Document::readFile(path);
  if (!doc) return std::nullopt;
  return doc->textValue("MountWatchVersion");
}

// Everything below `root`, one line each: its path relative to `root`, its
// kind and mode, and a file's contents or a link's target. Sorted.
std::vector<std::string> treeOf(const std::string &root) {
  std::vector<std::string> items;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status();
    std::string line = fs::relative(it->path(), root).string();
    char mode[8];
    std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) {
      line += " link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      line += std::string(" folder") + mode;
    } else {
      line += std::string(" file") + mode + " " + readFile(it->path().string());
    }
    items.push_back(line);
  }
  std::sort(items.begin(), items.end());
  return items;
}

// A temporary home, a launcher bundle on a temporary drive holding the
// agent and its list, the settings, and the real agent processes the test
// starts, all ended when the test ends.
class AgentDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate.dictionary = {
        {"mountWatchAppPath", "Library/MountWatch"},
        {"mountWatchAppName", "MountWatch.app"},
        {"mountWatchInfoPath", "Library/LaunchAgents"},
        {"mountWatchInfoName", kListName},
        {"usbConfigPath", ".cvnconfig"},
        {"launcherConfigFilePath", ".cvnconfig/launcher.cfg"},
    };
    listPath = t.home() + "/Library/LaunchAgents/" + kListName;
    agentPath = t.home() + "/Library/MountWatch/MountWatch.app";
    recordPath = t.drive() + "/.cvnconfig/launcher.cfg";
    startedPidFile = t.dir / "started.pid";

    // The drive's copies. The agent's executable shows no execute bits, as
    // a FAT32 drive shows every file.
    writeFile(t.resourcesPath() + "/" + kListName, listXml("1.2.10"));
    makeAgent(t.resourcesPath(), "drive", startedPidFile);
    ::chmod((t.resourcesPath() + "/MountWatch.app/Contents/MacOS/MountWatch").c_str(), 0644);
  }

  void TearDown() override {
    // The agents a deployment started are ended as well: one left running
    // would write its pid file into the test's folder after it is removed.
    for (pid_t pid : runningFrom(t.dir.path())) {
      if (std::find(ours.begin(), ours.end(), pid) == ours.end()) ours.push_back(pid);
    }
    for (pid_t pid : ours) {
      // Only a process still running our own copy is ended.
      if (!gone(pid) && exeOf(pid).rfind(t.dir.path(), 0) == 0) ::kill(pid, SIGKILL);
    }
    for (pid_t pid : ours) {
      EXPECT_TRUE(waitFor([pid] { return gone(pid); })) << "pid " << pid << " left running";
    }
  }

  // A MountWatch.app in `folder` whose marker file says `marker` and that
  // writes its pid to `pidFile` when it starts.
  std::string makeAgent(const std::string &folder, const std::string &marker,
                        const std::string &pidFile) {
    return makeBundle(folder, "MountWatch", "com.yourcompany.MountWatch",
                      testing_support::fakeAppProgram(),
                      {{"fakeapp.conf", "pid_file=" + pidFile + "\n"}, {"marker", marker}});
  }

  // Starts a running agent from its own bundle outside the home folder.
  pid_t startRunningAgent(const std::string &name) {
    std::string pidFile = t.dir / (name + ".pid");
    std::string bundle = makeAgent(t.dir / name, name, pidFile);
    EXPECT_TRUE(t.host.opener->open({"-a", bundle}));
    EXPECT_TRUE(waitFor([&] { return readPid(pidFile).has_value(); })) << name;
    pid_t pid = readPid(pidFile).value_or(0);
    if (pid > 0) ours.push_back(pid);
    return pid;
  }

  // The pid of the agent the deployment started, once it wrote its pid.
  std::optional<pid_t> waitForStartedAgent() {
    if (!waitFor([&] { return readPid(startedPidFile).has_value(); })) return std::nullopt;
    pid_t pid = *readPid(startedPidFile);
    ours.push_back(pid);
    return pid;
  }

  std::string installedMarker() { return readFile(agentPath + "/Contents/Resources/marker"); }

  // Where a line sits among everything written, or -1.
  long positionOf(const std::string &text, Channel channel = Channel::NSLog) {
    auto records = t.log.records();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].channel == channel && records[i].text == text) return static_cast<long>(i);
    }
    return -1;
  }

  int outCount(const std::string &text) {
    auto lines = t.log.lines(Channel::Out);
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }

  // The pids the kill loop named, in order. A killed agent may still show
  // in the process table for a moment, so one pid can come twice.
  std::vector<pid_t> killedPids() {
    std::vector<pid_t> pids;
    const std::string prefix = "getProcessIdByName(), pid = ";
    for (const auto &line : t.log.lines()) {
      if (line.rfind(prefix, 0) == 0) pids.push_back(std::stoi(line.substr(prefix.size())));
    }
    return pids;
  }

  long lastPositionOf(const std::string &text) {
    auto records = t.log.records();
    for (size_t i = records.size(); i-- > 0;) {
      if (records[i].channel == Channel::NSLog && records[i].text == text) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  TestHost t;
  cvn::AppDelegate delegate{t.host};
  std::string listPath, agentPath, recordPath, startedPidFile;
  std::vector<pid_t> ours;
};

// --- the six rows of the decision table
// ----------------------------------------

struct Row {
  const char *name;
  const char *installedList;  // nullptr: absent; else its version
  bool agentInstalled;
  bool listInstalled;  // the drive's list ends up installed
  bool agentCopied;    // the drive's agent installed, old agents ended, new one
                       // started
  bool agentReplaced;  // ... after removing the installed agent
};

const Row kRows[] = {
    {"no list, no agent", nullptr, false, true, true, false},
    {"no list, agent present", nullptr, true, true, false, false},
    {"newer list, no agent", "1.2.9", false, true, true, false},
    {"newer list, agent present", "1.2.9", true, true, true, true},
    {"same list, no agent", "1.2.10", false, false, true, false},
    {"same list, agent present", "1.2.10", true, false, false, false},
};

TEST_F(AgentDeployTest, DecisionTableWithRunningAgents) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    t.log.clear();
    fs::remove_all(t.home() + "/Library");
    fs::remove_all(t.drive() + "/.cvnconfig");
    fs::remove(startedPidFile);
    if (row.installedList) writeFile(listPath, listXml(row.installedList));
    if (row.agentInstalled) makeAgent(t.home() + "/Library/MountWatch", "installed", t.dir / "x");

    // Two agents run, so the loop has to end each in turn.
    pid_t first = startRunningAgent(std::string("first-") + std::to_string(&row - kRows));
    pid_t second = startRunningAgent(std::string("second-") + std::to_string(&row - kRows));
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    delegate.handleMountWatch();

    // The list.
    EXPECT_EQ(versionAt(listPath), row.listInstalled ? "1.2.10" : row.installedList);
    if (row.listInstalled) {
      struct stat st {};
      ASSERT_EQ(::stat(listPath.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      auto doc = host::plist::Document::readFile(listPath);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->textValue("Program"), agentPath + "/Contents/MacOS/MountWatch");
    }
    EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch Info.plist not existed"),
              row.installedList ? 0 : 1);

    // The agent and its processes.
    EXPECT_EQ(installedMarker(), row.agentCopied ? "drive" : "installed");
    EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch not existed"),
              row.agentInstalled ? 0 : 1);
    EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch app existed"),
              row.agentInstalled ? 1 : 0);
    if (row.agentCopied) {
      EXPECT_TRUE(waitFor([&] { return gone(first) && gone(second); }));
      std::vector<pid_t> killed = killedPids();
      std::sort(killed.begin(), killed.end());
      killed.erase(std::unique(killed.begin(), killed.end()), killed.end());
      std::vector<pid_t> expected{first, second};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(killed, expected);
      auto started = waitForStartedAgent();
      ASSERT_TRUE(started);
      EXPECT_EQ(exeOf(*started), agentPath + "/Contents/MacOS/MountWatch");
      EXPECT_FALSE(gone(*started));
      EXPECT_EQ(outCount(kAfterLaunch), 1);
      // Every agent was ended before the new one was asked for.
      EXPECT_LT(lastPositionOf("kill process result = 0, kill process\n"),
                positionOf(kAfterLaunch, Channel::Out));
    } else {
      EXPECT_FALSE(gone(first));
      EXPECT_FALSE(gone(second));
      EXPECT_TRUE(killedPids().empty());
      EXPECT_EQ(outCount(kAfterLaunch), 0);
      EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch in USB is older than PC, do "
                              "nothing"),
                1);
    }
    EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch in USB is newer than PC, copy "
                            "MountWatch in USB to PC"),
              row.agentReplaced ? 1 : 0);

    // The launch path is recorded in every row.
    EXPECT_EQ(readFile(recordPath), "Start.app");
    EXPECT_TRUE(t.log.has("writeCVNLaunchPath file success"));

    TearDown();
    ours.clear();
  }
}

// The drive's list is newer and the agent is there: the list is replaced
// first, then the agent is removed, copied and restarted, in that order.
TEST_F(AgentDeployTest, NewerListReplacesListThenAgent) {
  writeFile(listPath, listXml("1.2.9"));
  makeAgent(t.home() + "/Library/MountWatch", "installed", t.dir / "x");
  writeFile(agentPath + "/Contents/Resources/left-over", "from the old agent");
  pid_t running = startRunningAgent("running");

  delegate.handleMountWatch();

  const std::string steps[] = {
      "in handleMountWatch(), MountWatch.plist in USB is newer than PC, copy "
      "it in USB to PC",
      "in copyPList2PC(), copy MountWatch Info.plist successful.",
      "in handleMountWatch(), MountWatch app existed",
      "in handleMountWatch(), MountWatch in USB is newer than PC, copy "
      "MountWatch in USB to PC",
      "in handleMountWatch(), sourcePath = " + t.resourcesPath() + "/MountWatch.app",
      "in handleMountWatch(), copy MountWatch app successful.",
      "getProcessIdByName(), pid = " + std::to_string(running) + ", call kill process\n",
      "kill process result = 0, kill process\n",
  };
  long previous = -1;
  for (const auto &step : steps) {
    long at = positionOf(step);
    EXPECT_GT(at, previous) << step;
    previous = at;
  }
  EXPECT_GT(positionOf(kAfterLaunch, Channel::Out), previous);
  EXPECT_LT(positionOf(kAfterLaunch, Channel::Out),
            positionOf("in handleMountWatch(), usbRootPath: " + t.drive()));

  EXPECT_EQ(versionAt(listPath), "1.2.10");
  EXPECT_EQ(installedMarker(), "drive");
  // Removed whole, not copied over: nothing of the old agent is left.
  EXPECT_FALSE(fs::exists(agentPath + "/Contents/Resources/left-over"));
  // The copy keeps the bundle's shape and makes the executable runnable.
  struct stat st {};
  ASSERT_EQ(::stat((agentPath + "/Contents/MacOS/MountWatch").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::exists(agentPath + "/Contents/Info.plist"));

  EXPECT_TRUE(waitFor([&] { return gone(running); }));
  auto started = waitForStartedAgent();
  ASSERT_TRUE(started);
  EXPECT_EQ(exeOf(*started), agentPath + "/Contents/MacOS/MountWatch");
  EXPECT_EQ(readFile(recordPath), "Start.app");
}

// An exFAT drive shows every file as 0777: nothing installed in the home
// folder is writable by group or others (folders and the executable 0755,
// other files 0644, less the umask); the list stays 0644.
TEST_F(AgentDeployTest, InstalledFilesAreWritableOnlyByTheOwner) {
  for (const auto &entry : fs::recursive_directory_iterator(t.resourcesPath())) {
    ::chmod(entry.path().c_str(), 0777);
  }
  const mode_t oldMask = ::umask(022);
  delegate.handleMountWatch();
  ::umask(oldMask);
  ASSERT_TRUE(waitForStartedAgent());

  const std::string executable = agentPath + "/Contents/MacOS/MountWatch";
  struct stat st {};
  ASSERT_EQ(::stat(agentPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const auto &entry : fs::recursive_directory_iterator(agentPath)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    unsigned expected = S_ISDIR(st.st_mode) || entry.path() == executable ? 0755u : 0644u;
    EXPECT_EQ(st.st_mode & 07777, expected) << entry.path();
  }
  ASSERT_EQ(::stat(listPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A plain file where the agent folder should be counts as present: no
// folder is made, the copy below it fails and is reported, nothing runs.
TEST_F(AgentDeployTest, PlainFileWhereTheAgentFolderShouldBe) {
  writeFile(t.home() + "/Library/MountWatch", "not a folder");
  pid_t running = startRunningAgent("running");

  delegate.handleMountWatch();

  auto lines = t.log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.find("create detect path") != std::string::npos;
                          }),
            0);
  EXPECT_TRUE(t.log.has("in handleMountWatch(), MountWatch not existed"));
  long copyError = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("in handleMountWatch(), copy MountWatch app error: ", 0) == 0) copyError = i;
  }
  ASSERT_GE(copyError, 0);
  ASSERT_LT(static_cast<size_t>(copyError + 1), lines.size());
  EXPECT_EQ(lines[copyError + 1], "in handleMountWatch(), copy MountWatch app in USB to PC fail");
  EXPECT_EQ(lines.back(), "in handleMountWatch(), copy MountWatch app in USB to PC fail");

  // The list was installed before; the agent's processes were not touched
  // and the launch path is not recorded after a stop.
  EXPECT_EQ(versionAt(listPath), "1.2.10");
  EXPECT_EQ(readFile(t.home() + "/Library/MountWatch"), "not a folder");
  EXPECT_FALSE(gone(running));
  EXPECT_EQ(outCount(kAfterLaunch), 0);
  EXPECT_FALSE(fs::exists(recordPath));
}

// A failed step stops the deployment before the agent and the record.
TEST_F(AgentDeployTest, FailedListStopsBeforeTheAgent) {
  // No resource of the list's name: the fresh install fails at the copy.
  fs::remove(t.resourcesPath() + "/" + kListName);
  delegate.handleMountWatch();
  auto lines = t.log.lines();
  EXPECT_EQ(lines.back().rfind("in copyPList2PC(), copy MountWatch Info.plist error: ", 0), 0u)
      << lines.back();
  EXPECT_FALSE(fs::exists(t.home() + "/Library/MountWatch"));
  EXPECT_FALSE(fs::exists(recordPath));

  // The property-list folder cannot be made under a plain file.
  TestHost other;
  cvn::AppDelegate second(other.host);
  second.dictionary = delegate.dictionary;
  writeFile(other.home() + "/Library", "a file");
  second.handleMountWatch();
  EXPECT_EQ(other.log.lines().back(), "in handleMountWatch(), create pInfo path = " + other.home() +
                                          "/Library/LaunchAgents fail\n");
}

// Every setting is needed, and the two names must be single file names.
TEST_F(AgentDeployTest, MissingOrUnsafeSettingStopsTheDeployment) {
  struct Case {
    const char *key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"mountWatchAppPath", std::nullopt},
      {"mountWatchAppName", std::nullopt},
      {"mountWatchInfoPath", std::nullopt},
      {"mountWatchInfoName", std::nullopt},
      {"mountWatchAppName", ""},
      {"mountWatchAppName", ".."},
      {"mountWatchAppName", "x/../.."},
      {"mountWatchInfoName", "."},
      {"mountWatchInfoName", "/"},
      {"mountWatchAppName", std::string("MountWatch.app\0", 15)},
      {"mountWatchInfoName", std::string(kListName) + '\0' + "x"},
  };
  writeFile(t.home() + "/keep.txt", "mine");
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.value_or("(absent)"));
    t.log.clear();
    cvn::AppDelegate d(t.host);
    d.dictionary = delegate.dictionary;
    if (c.value) {
      d.dictionary[c.key] = *c.value;
    } else {
      d.dictionary.erase(c.key);
    }
    d.handleMountWatch();
    EXPECT_EQ(t.log.lines().back(),
              "in handleMountWatch(), setting(s) missing "
              "or not a single file name: " +
                  std::string(c.key) + ", MountWatch not deployed\n");
    EXPECT_FALSE(fs::exists(t.home() + "/Library"));
    EXPECT_EQ(readFile(t.home() + "/keep.txt"), "mine");
  }
}

// Settings that would make an install target the home folder, a folder above
// it, or the other target are refused before anything is removed.
TEST_F(AgentDeployTest, InstallTargetsNeverHoldTheHomeOrEachOther) {
  std::string homeName = fs::path(t.home()).filename().string();
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      // The agent path spelled as the home folder itself.
      {{"mountWatchAppPath", ".."}, {"mountWatchAppName", homeName}},
      // The list path is the agent path.
      {{"mountWatchInfoPath", "Library/MountWatch"}, {"mountWatchInfoName", "MountWatch.app"}},
      // The list lies inside the agent bundle.
      {{"mountWatchInfoPath", "Library/MountWatch/MountWatch.app/Contents"}},
  };
  writeFile(t.home() + "/keep.txt", "mine");
  makeAgent(t.home() + "/Library/MountWatch", "installed", t.dir / "x");
  writeFile(listPath, listXml("1.0.0"));
  for (const auto &settings : cases) {
    t.log.clear();
    cvn::AppDelegate d(t.host);
    d.dictionary = delegate.dictionary;
    for (const auto &[key, value] : settings) d.dictionary[key] = value;
    d.handleMountWatch();
    auto last = t.log.lines().back();
    EXPECT_EQ(last.rfind("in handleMountWatch(), the ", 0), 0u) << last;
    EXPECT_NE(last.find(", MountWatch not deployed\n"), std::string::npos) << last;
    EXPECT_EQ(readFile(t.home() + "/keep.txt"), "mine");
    EXPECT_EQ(installedMarker(), "installed");
    EXPECT_EQ(versionAt(listPath), "1.0.0");
  }
}

TEST(AgentDeployPaths, HoldsPathComparesWholeComponents) {
  testing_support::TempDir dir;
  host::RealFiles files;
  fs::create_directories(dir / "home/user");
  fs::create_directory_symlink(dir / "home", dir / "link");
  struct Case {
    std::string outer, inner;
    bool holds;
  };
  const Case cases[] = {
      {dir / "home/user", dir / "home/user", true},
      {dir / "home", dir / "home/user", true},
      {dir / "home/user/..", dir / "home/user", true},
      {dir / "link/user", dir / "home/user", true},
      {dir / "link/user/Library/..", dir / "home/user", true},
      // A link is removed itself, not what it points to.
      {dir / "link", dir / "home/user", false},
      {dir / "home/user/", dir / "home/user", true},
      {"/", dir / "home/user", true},
      {dir / "home/us", dir / "home/user", false},
      {dir / "home/user2", dir / "home/user", false},
      {dir / "home/user/Library", dir / "home/user", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cvn::agent_deploy::holdsPath(files, c.outer, c.inner), c.holds)
        << c.outer << " / " << c.inner;
  }
}

// --- the loop that ends running agents
// -------------------------------------------

// A process table that lists one agent that will not go, whatever `kill`
// does: an agent that outlives SIGKILL cannot be made here (the tests run as
// root), so only this one service is replaced.
class StubbornProcesses : public host::Processes {
 public:
  explicit StubbornProcesses(host::Processes &real) : real_(real) {}
  std::vector<host::RunningApplication> runningApplications() override {
    return real_.runningApplications();
  }
  std::vector<host::RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string &id) override {
    return real_.runningApplicationsWithBundleIdentifier(id);
  }
  bool forceTerminate(int32_t) override { return false; }
  std::vector<host::ProcessEntry> processTable() override {
    ++lookups;
    auto table = real_.processTable();
    table.push_back({kPid, "MountWatch"});
    return table;
  }
  int kill(int32_t pid, int, int *error) override {
    ++kills;
    EXPECT_EQ(pid, kPid);
    if (errorCode) {
      if (error) *error = errorCode;
      return -1;
    }
    return 0;
  }

  static constexpr int32_t kPid = 999999999;
  int errorCode = 0;
  int lookups = 0;
  int kills = 0;

 private:
  host::Processes &real_;
};

TEST_F(AgentDeployTest, KillLoopGivesUpAndStartsTheAgentAnyway) {
  const std::string stillRunning =
      "in handleMountWatch(), MountWatch processes still running after 2000 "
      "ms, stop ending "
      "MountWatch processes\n";
  struct Case {
    const char *name;
    int errorCode;
    bool waitsForIt;  // until the time limit on the host's clock
  };
  const Case cases[] = {
      // The kill "works" but the agent stays: signalled once, waited for.
      {"outlives SIGKILL", 0, true},
      // Not ours to signal: passed over at once.
      {"not permitted", EPERM, false},
      // Gone between lookup and kill, yet still listed: waited for.
      {"already gone", ESRCH, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    t.log.clear();
    fs::remove_all(agentPath);
    fs::create_directories(fs::path(agentPath).parent_path());
    fs::remove(startedPidFile);
    StubbornProcesses stubborn(*t.host.processes);
    stubborn.errorCode = c.errorCode;
    host::Processes *real = t.host.processes;
    t.host.processes = &stubborn;
    const auto sleptBefore = t.clock.slept();
    bool copied = delegate.copyLauncher2PC("MountWatch.app", agentPath, false);
    t.host.processes = real;

    EXPECT_TRUE(copied);
    EXPECT_EQ(stubborn.kills, 1);
    EXPECT_EQ(t.log.countOf("kill process result = " + std::string(c.errorCode ? "-1" : "0") +
                            ", kill process\n"),
              1);
    // The limit is time on the host's clock (a test clock here), paused in
    // small steps; the wall clock plays no part.
    const auto slept = t.clock.slept() - sleptBefore;
    if (c.waitsForIt) {
      EXPECT_GE(slept, cvn::agent_deploy::kKillLoopTimeLimit);
      EXPECT_LT(slept, cvn::agent_deploy::kKillLoopTimeLimit + 100ms);
      EXPECT_EQ(t.log.countOf(stillRunning), 1);
    } else {
      EXPECT_EQ(slept.count(), 0);
      EXPECT_EQ(t.log.countOf(stillRunning), 0);
      EXPECT_EQ(t.log.countOf("in handleMountWatch(), cannot end MountWatch process " +
                              std::to_string(StubbornProcesses::kPid) + ", passed over\n"),
                1);
    }
    EXPECT_EQ(outCount(kAfterLaunch), 1);
    auto started = waitForStartedAgent();
    ASSERT_TRUE(started);
    TearDown();
    ours.clear();
  }
}

// Processes named "MountWatch" made by forking: the name is all the lookup
// sees. `uid` other than ours makes them another user's.
class NamedProcesses {
 public:
  explicit NamedProcesses(const testing_support::TempDir &dir) : children_(dir) {}
  ~NamedProcesses() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }

  pid_t start(uid_t uid) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(ready[0]);
      if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                                ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(1);
      }
      ::prctl(PR_SET_NAME, "MountWatch", 0, 0, 0);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    bool started = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (pid > 0) {
      children_.adopt(pid);
      pids.push_back(pid);
    }
    return started ? pid : -1;
  }

  std::vector<pid_t> pids;

 private:
  testing_support::Children children_;
};

// Many old agents of the user: all of them end, however many there are.
TEST_F(AgentDeployTest, KillLoopEndsEveryAgentOfTheUser) {
  NamedProcesses agents(t.dir);
  for (int i = 0; i < 80; ++i) ASSERT_GT(agents.start(::getuid()), 0);

  delegate.handleMountWatch();

  for (pid_t pid : agents.pids) EXPECT_TRUE(waitFor([pid] { return gone(pid); })) << pid;
  std::vector<pid_t> killed = killedPids();
  std::sort(killed.begin(), killed.end());
  std::vector<pid_t> expected = agents.pids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(killed, expected);
  auto started = waitForStartedAgent();
  ASSERT_TRUE(started);
  EXPECT_FALSE(gone(*started));
}

// Another user's process of that name is neither ended nor in the way (the
// tests run as root, who could end it).
TEST_F(AgentDeployTest, KillLoopLeavesOtherUsersProcessesAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "making another user's process needs root";
  NamedProcesses processes(t.dir);
  pid_t others = processes.start(65534);
  pid_t mine = processes.start(::getuid());
  pid_t othersLast = processes.start(65534);
  ASSERT_GT(others, 0);
  ASSERT_GT(mine, 0);
  ASSERT_GT(othersLast, 0);

  delegate.handleMountWatch();

  EXPECT_TRUE(waitFor([mine] { return gone(mine); }));
  EXPECT_EQ(killedPids(), std::vector<pid_t>{mine});
  EXPECT_FALSE(gone(others));
  EXPECT_FALSE(gone(othersLast));
  ASSERT_TRUE(waitForStartedAgent());
}

// --- a start cut off half-way, and two starts at once
// ---------------------------

// The pids of running processes started from the installed agent.
std::vector<pid_t> runningInstalledAgents(const std::string &agentPath) {
  std::vector<pid_t> pids;
  const std::string exe = agentPath + "/Contents/MacOS/MountWatch";
  for (const auto &entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!gone(pid) && exeOf(pid) == exe) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> namesIn(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A launcher killed at any moment of an install, before or right after
// any change it makes to the file system (from the lock to the launch
// record), leaves the old install or the new one whole; the next start
// completes it and clears the leftovers, and nothing else beside the
// targets.
TEST_F(AgentDeployTest, StartCutOffAtAnyChangeIsCompletedByTheNextOne) {
  using testing_support::CutShort;
  using When = testing_support::FailingFiles::When;
  testing_support::FailingFiles files(t.files);
  const std::string agentFolder = t.home() + "/Library/MountWatch";
  const std::string listFolder = t.home() + "/Library/LaunchAgents";
  // Near the shapes of our leftovers, but not of them: never removed.
  const std::vector<std::string> strangers = {
      ".MountWatch.app.cvn-new-", ".MountWatch.app.cvn-new-abcdefg", ".Other.app.cvn-old-ABCDEF",
      "MountWatch.app.cvn-old-ABCDEF", ".MountWatch.app.cvn-lock"};
  for (bool fresh : {true, false}) {
    int cuts = 0;
    std::vector<std::string> cutOps;
    for (int n = 1;; ++n) {
      bool reached = false;
      for (When when : {When::Before, When::After}) {
        SCOPED_TRACE(std::string(when == When::Before ? "before" : "after") + " change " +
                     std::to_string(n) + (fresh ? ", fresh install" : ", update"));
        t.log.clear();
        fs::remove_all(t.home() + "/Library");
        fs::remove_all(t.drive() + "/.cvnconfig");
        fs::remove(startedPidFile);
        fs::create_directories(agentFolder);
        fs::create_directories(listFolder);
        for (const auto &name : strangers) {
          writeFile(agentFolder + "/" + name, "keep");
          writeFile(listFolder + "/" + name, "keep");
        }
        if (!fresh) {
          writeFile(listPath, listXml("1.2.9"));
          makeAgent(agentFolder, "installed", t.dir / "x");
        }

        files.clear();
        files.cutAtChange(n, when);
        t.host.files = &files;
        bool cut = false;
        try {
          delegate.handleMountWatch();
        } catch (const CutShort &at) {
          cut = true;
          cutOps.push_back(nameOf(at.op));
        }
        files.clear();
        t.host.files = &t.files;
        if (!cut) break;
        reached = true;
        ++cuts;
        // Whatever lies at the agent's place is a whole agent.
        if (fs::exists(agentPath)) {
          EXPECT_TRUE(fs::exists(agentPath + "/Contents/MacOS/MountWatch"));
          EXPECT_TRUE(fs::exists(agentPath + "/Contents/Info.plist"));
        }
        EXPECT_TRUE(fs::exists(listPath) || fresh);
        if (auto first = readPid(startedPidFile)) ours.push_back(*first);
        fs::remove(startedPidFile);

        t.log.clear();
        delegate.handleMountWatch();

        EXPECT_EQ(versionAt(listPath), "1.2.10");
        EXPECT_EQ(installedMarker(), "drive");
        EXPECT_EQ(readFile(recordPath), "Start.app");
        struct stat st {};
        ASSERT_EQ(::stat((agentPath + "/Contents/MacOS/MountWatch").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);
        // The agent runs, once: it was started by one of the two starts.
        EXPECT_TRUE(waitFor([&] { return runningInstalledAgents(agentPath).size() == 1; }));
        for (pid_t pid : runningInstalledAgents(agentPath)) ours.push_back(pid);

        std::vector<std::string> agentNames = strangers;
        agentNames.push_back("MountWatch.app");
        std::sort(agentNames.begin(), agentNames.end());
        EXPECT_EQ(namesIn(agentFolder), agentNames);
        std::vector<std::string> listNames = strangers;
        listNames.push_back(kListName);
        std::sort(listNames.begin(), listNames.end());
        EXPECT_EQ(namesIn(listFolder), listNames);
        for (const auto &name : strangers) {
          EXPECT_EQ(readFile(agentFolder + "/" + name), "keep") << name;
          EXPECT_EQ(readFile(listFolder + "/" + name), "keep") << name;
        }
        TearDown();
        ours.clear();
      }
      if (!reached) break;
    }
    // Every kind of change an install makes was cut at, the renames of
    // both targets and the mark among them.
    SCOPED_TRACE(fresh ? "fresh install" : "update");
    EXPECT_GE(cuts, fresh ? 20 : 28);
    for (const char *op :
         {"lock", "makeTemporaryFile", "copyItem", "changeMode", "writeFileAtomically", "rename",
          "makeTemporaryFolder", "setInstalledModes", "makeOwnerExecutable", "removeEmptyFolder",
          "removeFileOrLink"}) {
      EXPECT_NE(std::find(cutOps.begin(), cutOps.end(), op), cutOps.end()) << op;
    }
  }
}

// The new agent cannot be put in place: the installed one stays, or goes
// back where it was once it had been moved aside, whole and alone; nothing is
// started and the mark stays, so the next start replaces it.
TEST_F(AgentDeployTest, FailedRenameLeavesTheOldAgentInPlace) {
  using testing_support::FileOp;
  const std::string agentFolder = t.home() + "/Library/MountWatch";
  struct Case {
    const char *name;
    int rename;  // 1: the list into place, 2: the old agent aside, 3: the new one in
  };
  for (const Case &c : {Case{"old agent cannot move aside", 2},
                        Case{"new agent cannot move in, old one put back", 3}}) {
    SCOPED_TRACE(c.name);
    t.log.clear();
    fs::remove_all(t.home() + "/Library");
    fs::remove_all(t.drive() + "/.cvnconfig");
    fs::remove(startedPidFile);
    writeFile(listPath, listXml("1.2.9"));
    makeAgent(agentFolder, "installed", t.dir / "x");

    testing_support::FailingFiles files(t.files);
    files.failCall(FileOp::Rename, c.rename);
    t.host.files = &files;
    delegate.handleMountWatch();
    t.host.files = &t.files;

    EXPECT_TRUE(t.log.has(c.rename == 2 ? "in handleMountWatch(), remove MountWatch app error: "
                                          "Input/output error"
                                        : "in handleMountWatch(), copy MountWatch app error: "
                                          "Input/output error"));
    EXPECT_EQ(t.log.lines().back(), "in handleMountWatch(), copy MountWatch app in USB to PC fail");
    EXPECT_EQ(installedMarker(), "installed");
    EXPECT_TRUE(fs::exists(agentPath + "/Contents/MacOS/MountWatch"));
    EXPECT_TRUE(fs::exists(agentPath + "/Contents/Info.plist"));
    EXPECT_EQ(namesIn(agentFolder), std::vector<std::string>{"MountWatch.app"});
    EXPECT_EQ(outCount(kAfterLaunch), 0);
    EXPECT_TRUE(fs::exists(cvn::agent_deploy::pendingMarkPath(listPath)));
    EXPECT_FALSE(fs::exists(recordPath));

    t.log.clear();
    delegate.handleMountWatch();
    EXPECT_EQ(installedMarker(), "drive");
    EXPECT_TRUE(waitForStartedAgent());
    EXPECT_FALSE(fs::exists(cvn::agent_deploy::pendingMarkPath(listPath)));
    TearDown();
    ours.clear();
  }
}

// What the host's own writer leaves when a write is cut off half-way: the
// write runs in a child whose file-size limit ends it with SIGXFSZ at the
// first byte, as a kill would, so the temporary it made stays. `prepare`
// runs in the child first and names the file to write.
void cutOffWrite(const std::function<std::string(host::Files &)> &prepare) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    host::RealFiles files;
    const std::string path = prepare(files);
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &none);
    std::string error;
    files.writeFileAtomically(path, "cut off", &error);
    ::_exit(1);  // the write was not cut off
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
}

// Left-over clearing asks the host which names are its own: the real
// temporaries of a start cut off go, and nothing that only looks like them,
// nor the target, nor the user's own files.
TEST_F(AgentDeployTest, ClearLeftoversRemovesOnlyTheHostsOwnTemporaries) {
  const std::string folder = t.home() + "/Library/LaunchAgents";
  fs::create_directories(folder);
  writeFile(listPath, listXml("1.2.9"));
  // A list rewritten in its new copy, cut off: the copy and the writer's
  // temporary beside it.
  cutOffWrite([&](host::Files &files) {
    std::string error;
    return files.makeTemporaryFile(listPath, cvn::agent_deploy::kNewTag, &error).value_or("");
  });
  cutOffWrite([&](host::Files &) { return cvn::agent_deploy::folderRecordPath(listPath); });
  std::vector<std::string> leftovers = namesIn(folder);
  ASSERT_EQ(leftovers.size(), 4u) << ::testing::PrintToString(
      leftovers);  // the list and three temporaries
  leftovers.erase(std::find(leftovers.begin(), leftovers.end(), kListName));
  const std::string newCopy = *std::find_if(
      leftovers.begin(), leftovers.end(),
      [](const std::string &n) { return n.find(".cvn-new-") != std::string::npos && n[1] != '.'; });
  // The writer's own temporary of another file there: the host's, but not
  // the deployment's.
  cutOffWrite([&](host::Files &) { return folder + "/notes.txt"; });
  std::vector<std::string> kept = {kListName};
  for (const std::string &name : namesIn(folder)) {
    if (name.rfind(".notes.txt.", 0) == 0) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 2u);

  struct Stranger {
    const char *why;
    std::string name;
    enum Kind { kFile, kFolder, kLink, kOthersFile } kind;
  };
  const std::string lookAlike = "." + newCopy + ".Zz9Yy8";
  std::vector<Stranger> strangers = {
      {"one letter short", "." + newCopy + ".Zz9Yy", Stranger::kFile},
      {"not a letter or digit", "." + newCopy + ".Zz9Y-8", Stranger::kFile},
      {"no dot before the letters", "." + newCopy + "Zz9Yy8", Stranger::kFile},
      {"the writer's name for a name not ours", "..Other.plist.cvn-new-AbCdEf.Zz9Yy8",
       Stranger::kFile},
      {"a folder", lookAlike, Stranger::kFolder},
      {"a link", lookAlike.substr(0, lookAlike.size() - 1) + "7", Stranger::kLink},
      {"the user's own file", "MountWatch.plist.bak", Stranger::kFile},
  };
  if (::getuid() == 0) {
    strangers.push_back({"another user's file", lookAlike.substr(0, lookAlike.size() - 1) + "6",
                         Stranger::kOthersFile});
  }
  for (const Stranger &s : strangers) {
    const std::string path = folder + "/" + s.name;
    switch (s.kind) {
      case Stranger::kFolder:
        fs::create_directories(path);
        break;
      case Stranger::kLink:
        fs::create_symlink(listPath, path);
        break;
      case Stranger::kFile:
      case Stranger::kOthersFile:
        writeFile(path, "keep");
        if (s.kind == Stranger::kOthersFile) {
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        break;
    }
    kept.push_back(s.name);
  }

  std::vector<std::string> removed =
      cvn::agent_deploy::clearLeftovers(t.files, folder, kListName, t.home());
  std::vector<std::string> expected;
  for (const std::string &name : leftovers) expected.push_back(folder + "/" + name);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(namesIn(folder), kept);
}

// Replacing an agent that is not there fails as a removal that finds
// nothing does, before anything is copied: no copy made, nothing left beside
// the target, nothing started.
TEST_F(AgentDeployTest, ReplacingAMissingAgentCopiesNothing) {
  const std::string agentFolder = t.home() + "/Library/MountWatch";
  fs::create_directories(agentFolder);
  EXPECT_FALSE(delegate.copyLauncher2PC("MountWatch.app", agentPath, true));
  const auto lines = t.log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("in handleMountWatch(), sourcePath = ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "in handleMountWatch(), remove MountWatch app error: \"" + agentPath +
                          "\" does not exist");
  EXPECT_TRUE(namesIn(agentFolder).empty());
  EXPECT_EQ(outCount(kAfterLaunch), 0);
}

// The deployment lock cannot be taken (a list folder the user cannot write,
// a link where the lock goes): nothing is installed, but the launch record
// is still written, since it has nothing to do with the deployment.
TEST_F(AgentDeployTest, LockThatCannotBeTakenStillRecordsTheLaunchPath) {
  using testing_support::FileOp;
  // Installed and up to date.
  delegate.handleMountWatch();
  ASSERT_TRUE(waitForStartedAgent());
  fs::remove(recordPath);
  const std::string lock = cvn::agent_deploy::lockPath(t.home());

  // The lock file cannot be made.
  testing_support::FailingFiles files(t.files);
  files.failCall(FileOp::Lock, 1);
  t.log.clear();
  t.host.files = &files;
  delegate.handleMountWatch();
  t.host.files = &t.files;
  EXPECT_TRUE(t.log.has("in handleMountWatch(), cannot lock " + lock +
                        ": Input/output error, MountWatch not deployed\n"));
  EXPECT_EQ(readFile(recordPath), "Start.app");
  EXPECT_EQ(t.log.lines().back(), "writeCVNLaunchPath file success");
  EXPECT_EQ(outCount(kAfterLaunch), 0);

  // The same on the real file system: a link lies where the lock goes.
  fs::remove(lock);
  fs::create_symlink(t.dir / "elsewhere", lock);
  fs::remove(recordPath);
  t.log.clear();
  delegate.handleMountWatch();
  EXPECT_TRUE(t.log.has("in handleMountWatch(), cannot lock " + lock +
                        ": Too many levels of symbolic links, MountWatch not deployed\n"));
  EXPECT_EQ(readFile(recordPath), "Start.app");
  EXPECT_FALSE(fs::exists(t.dir / "elsewhere"));
  // Nothing of the deployment ran past the lock.
  EXPECT_EQ(t.log.countOf("in handleMountWatch(), pInfoFilePath = " + listPath + " \n"), 0);
}

// One home, one lock, whatever the session says: a start whose
// XDG_RUNTIME_DIR names another folder (one from su, ssh or cron beside the
// desktop's) waits for the deployment that holds the home's lock.
TEST_F(AgentDeployTest, LockIsTheHomesWhateverTheRuntimeFolder) {
  const std::string lock = cvn::agent_deploy::lockPath(t.home());
  EXPECT_EQ(lock, t.home() + "/.cvn-agent-deploy.lock");
  const std::string runtime = t.dir / "run";
  fs::create_directories(runtime);
  t.system.runtimeFolder = runtime;
  t.system.environment["XDG_RUNTIME_DIR"] = runtime;

  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  delegate.handleMountWatch();
  ::close(fd);
  EXPECT_TRUE(t.log.has("in handleMountWatch(), cannot lock " + lock + ": held by another " +
                        "deployment for 20000 ms, MountWatch not deployed\n"));
  EXPECT_FALSE(fs::exists(listPath));
  EXPECT_TRUE(fs::is_empty(runtime));
}

// A host clock that really sleeps, for two deployments that run at once.
class RealClock : public host::Clock {
 public:
  void sleepFor(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

// Two launchers started at once: one deploys, the other waits for it and
// then finds everything up to date. One agent runs afterwards, and the lock
// is not kept by the agent started.
TEST_F(AgentDeployTest, TwoStartsAtOnceDeployOnce) {
  RealClock realClock;
  // The second start comes from another session of the same user (su, ssh,
  // cron): its own run-time folder, or none.
  testing_support::FixedSystem otherSession = t.system;
  const std::string otherRuntime = t.dir / "other-run";
  fs::create_directories(otherRuntime);
  host::Host host = t.host;
  host.clock = &realClock;
  host::Host otherHost = host;
  otherHost.system = &otherSession;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    otherSession.runtimeFolder =
        round % 2 ? std::optional<std::string>(otherRuntime) : std::nullopt;
    otherSession.environment["XDG_RUNTIME_DIR"] = round % 2 ? otherRuntime : "";
    t.log.clear();
    fs::remove_all(t.home() + "/Library");
    fs::remove(startedPidFile);
    cvn::AppDelegate first(host);
    cvn::AppDelegate second(otherHost);
    first.dictionary = second.dictionary = delegate.dictionary;
    // Both go at the same moment.
    std::atomic<int> ready{0};
    auto run = [&ready](cvn::AppDelegate &d) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      d.handleMountWatch();
    };
    std::thread a([&] { run(first); });
    std::thread b([&] { run(second); });
    a.join();
    b.join();

    EXPECT_EQ(versionAt(listPath), "1.2.10");
    EXPECT_EQ(installedMarker(), "drive");
    EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch Info.plist not existed"), 1);
    EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch not existed"), 1);
    EXPECT_EQ(t.log.countOf("in handleMountWatch(), MountWatch in USB is older than PC, do "
                            "nothing"),
              1);
    EXPECT_EQ(outCount(kAfterLaunch), 1);
    EXPECT_TRUE(waitFor([&] { return runningInstalledAgents(agentPath).size() == 1; }));
    for (pid_t pid : runningInstalledAgents(agentPath)) ours.push_back(pid);

    // No failure of either, the lock gone with its holders and not kept open
    // by the agent started.
    for (const auto &line : t.log.lines()) {
      EXPECT_EQ(line.find("fail"), std::string::npos) << line;
      EXPECT_EQ(line.find("error"), std::string::npos) << line;
    }
    const std::string lock = cvn::agent_deploy::lockPath(t.home());
    EXPECT_FALSE(fs::exists(lock)) << "the lock outlived the deployment";
    for (pid_t pid : runningInstalledAgents(agentPath)) {
      std::error_code ec;
      for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        EXPECT_EQ(fs::read_symlink(fd.path(), ec).string().find(lock), std::string::npos);
      }
    }
    TearDown();
    ours.clear();
  }
}

// A deployment that never ends (a launcher stopped in a debugger) holds the
// lock: the next start waits a bounded time, says so and deploys nothing.
TEST_F(AgentDeployTest, LockHeldTooLongSkipsTheDeployment) {
  const std::string lock = cvn::agent_deploy::lockPath(t.home());
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  delegate.handleMountWatch();
  ::close(fd);

  EXPECT_GE(t.clock.slept(), cvn::agent_deploy::kLockWaitLimit - 100ms);
  EXPECT_LE(t.clock.slept(), cvn::agent_deploy::kLockWaitLimit + 100ms);
  EXPECT_TRUE(t.log.has("in handleMountWatch(), cannot lock " + lock + ": held by another " +
                        "deployment for 20000 ms, MountWatch not deployed\n"));
  EXPECT_FALSE(fs::exists(listPath));
  EXPECT_FALSE(fs::exists(agentPath));
  EXPECT_EQ(outCount(kAfterLaunch), 0);

  // Once it is free, the next start deploys.
  delegate.handleMountWatch();
  EXPECT_EQ(versionAt(listPath), "1.2.10");
  auto started = waitForStartedAgent();
  ASSERT_TRUE(started);
}

// The deployment reads the lists through the host's Files: an installed
// list that cannot be read there counts as one without a version, and the
// drive's list is installed over it.
TEST_F(AgentDeployTest, ListsAreReadThroughTheHostsFiles) {
  writeFile(listPath, listXml("1.2.10"));
  testing_support::FailingFiles files(t.files);
  files.failReadsOf(listPath);
  t.host.files = &files;
  delegate.handleMountWatch();
  t.host.files = &t.files;
  EXPECT_TRUE(
      t.log.has("in handleMountWatch(), MountWatch.plist in USB is newer than PC, copy it "
                "in USB to PC"));
  EXPECT_EQ(t.log.countOf("programValue: 1.2.10"), 1);
  EXPECT_TRUE(waitForStartedAgent());
}

// --- removing the agent ------------------------------------------------------

constexpr const char *kDemoSettings =
    "modelType=tapKey\nmountWatchAppPath=Library/MountWatch\nmountWatchAppName=MountWatch.app\n"
    "mountWatchInfoPath=Library/LaunchAgents\n"
    "mountWatchInfoName=com.yourcompany.MountWatch.plist\n";

// `Start --remove-agent` (the built launcher, with the settings its drive
// carries) after a deployment: the agent ended, and the home as it was
// before the first start, but for what the user made there meanwhile: their
// own copy of the entry, turned off, and the agent's output.
TEST_F(AgentDeployTest, RemoveAgentLeavesTheHomeAsItWasBeforeTheFirstStart) {
  const std::string drive = t.dir / "drive2";
  fs::create_directories(drive);
  fs::copy(testing_support::buildDir() + "/Start.app", drive + "/Start.app",
           fs::copy_options::recursive);
  writeFile(drive + "/Start.app/Contents/Resources/cvn.ini", kDemoSettings);
  // A list that asks to run at log-in: it gets its entry.
  std::string list = listXml("1.2.10");
  list.insert(list.find("<key>StandardErrorPath"), "<key>RunAtLoad</key><true/>\n");
  writeFile(t.resourcesPath() + "/" + kListName, list);
  const std::string entry = t.home() + "/.config/autostart/com.yourcompany.MountWatch.desktop";
  const std::string output = t.home() + "/Library/Logs/MountWatch.out";
  struct Case {
    const char *name;
    bool homeInUse;    // the user's files in folders the deployment uses too
    bool userChanges;  // the entry turned off, the agent's output written
  };
  for (const Case &c : {Case{"a home in use", true, false}, Case{"an empty home", false, false},
                        Case{"the user's own changes stay", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t.home());
    fs::create_directories(t.home());
    if (c.homeInUse) {
      writeFile(t.home() + "/.config/user.conf", "mine");
      writeFile(t.home() + "/Library/Preferences/p.plist", "prefs");
    }
    const std::vector<std::string> before = treeOf(t.home());
    fs::remove(startedPidFile);
    delegate.handleMountWatch();
    std::optional<pid_t> agent = waitForStartedAgent();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(fs::exists(entry));
    ASSERT_TRUE(fs::exists(agentPath));
    if (c.userChanges) {
      // As GNOME's startup settings turn an entry off: in place.
      writeFile(entry, readFile(entry) + "Hidden=true\n");
      writeFile(output, "agent output\n");
    }

    auto removal =
        testing_support::runProgram({drive + "/Start.app/Contents/MacOS/Start", "--remove-agent"},
                                    {"HOME=" + t.home(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    EXPECT_EQ(removal.status, 0) << removal.output;
    EXPECT_TRUE(waitFor([&] { return gone(*agent); })) << removal.output;
    EXPECT_NE(removal.output.find("in removeAgent(), removed the agent " + agentPath + "\n"),
              std::string::npos)
        << removal.output;
    if (c.userChanges) {
      EXPECT_NE(removal.output.find("in removeAgent(), left " + entry +
                                    ": the user's own copy, turned off\n"),
                std::string::npos)
          << removal.output;
      EXPECT_NE(removal.output.find("in removeAgent(), left folder " + t.home() +
                                    "/Library/Logs: not empty\n"),
                std::string::npos)
          << removal.output;
      EXPECT_EQ(readFile(output), "agent output\n");
      EXPECT_NE(readFile(entry).find("Hidden=true"), std::string::npos);
      // Theirs to remove, with the folders that held only them.
      fs::remove(entry);
      fs::remove(output);
      fs::remove(t.home() + "/.config/autostart");
      fs::remove(t.home() + "/Library/Logs");
    }
    EXPECT_EQ(treeOf(t.home()), before) << removal.output;
    ours.clear();
  }
}

// What cannot be removed stays, with a line saying why, and the status
// says something is left; run again once it can be, nothing is. Nothing
// that is not the launcher's is touched: another program's entry in the
// entry's place.
TEST_F(AgentDeployTest, RemoveAgentSaysWhatIsLeftAndWhy) {
  writeFile(t.resourcesPath() + "/cvn.ini", kDemoSettings);
  delegate.handleMountWatch();
  ASSERT_TRUE(waitForStartedAgent());
  const std::string entry = t.home() + "/.config/autostart/com.yourcompany.MountWatch.desktop";
  const std::string foreign = "[Desktop Entry]\nType=Application\nName=mine\nExec=/bin/true\n";
  writeFile(entry, foreign);

  testing_support::FailingFiles files(t.files);
  files.failCall(testing_support::FileOp::RemoveItem, 1);
  t.host.files = &files;
  t.log.clear();
  EXPECT_EQ(delegate.removeAgent(), 1);
  t.host.files = &t.files;
  EXPECT_TRUE(t.log.has("in removeAgent(), left the agent " + agentPath + ": Input/output error"));
  EXPECT_TRUE(
      t.log.has("in removeAgent(), left " + entry + ": not an autostart entry of the launcher"));
  EXPECT_TRUE(t.log.has("in removeAgent(), removed the launch list " + listPath));
  EXPECT_EQ(t.log.lines().back(),
            "in removeAgent(), done, but some of the agent's files are left (see above)");
  EXPECT_TRUE(fs::exists(agentPath));
  EXPECT_TRUE(fs::exists(t.home() + "/Library/LaunchAgents"));

  t.log.clear();
  EXPECT_EQ(delegate.removeAgent(), 0);
  EXPECT_TRUE(t.log.has("in removeAgent(), removed the agent " + agentPath));
  EXPECT_EQ(t.log.lines().back(), "in removeAgent(), done: nothing of the agent's is left");
  EXPECT_FALSE(fs::exists(agentPath));
  EXPECT_FALSE(fs::exists(t.home() + "/Library"));
  EXPECT_EQ(readFile(entry), foreign);

  // Nothing of ours there: nothing to do, and so it says.
  t.log.clear();
  EXPECT_EQ(delegate.removeAgent(), 0);
  EXPECT_EQ(t.log.lines().back(), "in removeAgent(), done: nothing of the agent's is left");
}

}  // namespace
