// The readiness watch: the stop rule and the outcome table on their own, then
// whole watches on the main queue and a real serial queue, with a clock
// that does not sleep and a running-application list scripted per check.
#include "launcher/readiness_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace cvn {
namespace {

using testing_support::Channel;
using testing_support::TestHost;
using testing_support::writeFile;

// --- the stop rule ------------------------------------------------------------

// Drives the rule the way a check does, answering its questions from the row
// and noting which it asked.
struct Asked {
  StopStep last;
  bool askedHandOverFlag = false;
  bool askedCvnRunning = false;
  bool deletedHandOverFlag = false;
};

Asked runStopRule(WatchFlags flags, bool watched, bool handOverFlag, bool cvn) {
  Asked asked;
  StopAnswers answers{watched, std::nullopt, std::nullopt};
  for (int round = 0; round < 4; ++round) {
    StopStep step = evaluateStop(flags, answers);
    flags = step.flags;
    asked.deletedHandOverFlag = asked.deletedHandOverFlag || step.deleteHandOverFlag;
    if (step.needs == StopQuestion::HandOverFlag) {
      EXPECT_FALSE(asked.askedHandOverFlag) << "hand-over flag asked twice";
      asked.askedHandOverFlag = true;
      answers.handOverFlagExists = handOverFlag;
    } else if (step.needs == StopQuestion::CvnRunning) {
      EXPECT_FALSE(asked.askedCvnRunning) << "main application asked twice";
      asked.askedCvnRunning = true;
      answers.cvnRunning = cvn;
    } else {
      asked.last = step;
      return asked;
    }
  }
  ADD_FAILURE() << "the rule never decided";
  return asked;
}

TEST(StopRule, Table) {
  struct Row {
    const char* what;
    WatchFlags in;
    bool watched, handOverFlag, cvn;
    // expected
    bool stop;
    WatchFlags out;
    bool asksFlag, asksCvn, deletesFlag;
  };
  const WatchFlags none{};
  const WatchFlags seen{true, false, false};
  const WatchFlags handedOver{true, true, false};
  const WatchFlags all{true, true, true};
  const Row rows[] = {
      {"not seen, not running", none, false, true, true, false, none, false, false, false},
      {"first sighting", none, true, true, false, false, seen, false, false, false},
      {"still running: a waiting hand-over flag is not looked at", seen, true, true, false, false,
       seen, false, false, false},
      {"gone without hand-over", seen, false, false, true, true, seen, true, false, false},
      {"gone, hand-over flag, main application not there yet", seen, false, true, false, false,
       handedOver, true, true, true},
      {"gone, hand-over flag, main application already there", seen, false, true, true, false, all,
       true, true, true},
      {"waiting for the main application", handedOver, false, false, false, false, handedOver,
       false, true, false},
      {"main application appears", handedOver, false, false, true, false, all, false, true, false},
      {"main application still there", all, false, false, true, false, all, false, true, false},
      {"main application gone", all, false, false, false, true, all, false, true, false},
      {"watched application back after the hand-over", all, true, false, false, false, all, false,
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Asked asked = runStopRule(row.in, row.watched, row.handOverFlag, row.cvn);
    EXPECT_EQ(asked.last.stop, row.stop);
    EXPECT_EQ(asked.last.flags, row.out);
    EXPECT_EQ(asked.askedHandOverFlag, row.asksFlag);
    EXPECT_EQ(asked.askedCvnRunning, row.asksCvn);
    EXPECT_EQ(asked.deletedHandOverFlag, row.deletesFlag);
  }
}

TEST(StopRule, HandOverFlagIsDeletedBeforeTheMainApplicationIsAsked) {
  // The deletion is announced together with the question, so the check
  // deletes the flag before it asks.
  StopStep step = evaluateStop({true, false, false}, {false, true, std::nullopt});
  EXPECT_EQ(step.needs, StopQuestion::CvnRunning);
  EXPECT_TRUE(step.deleteHandOverFlag);
  EXPECT_TRUE(step.flags.readLauncherToCvnFlag);
}

TEST(CheckOutcome, Table) {
  struct Row {
    bool ready;
    int32_t count;
    bool stop;
    CheckOutcome expected;
  };
  const Row rows[] = {
      {true, 1, false, CheckOutcome::Ready},
      {true, 2, true, CheckOutcome::Ready},
      {true, 46, true, CheckOutcome::Ready},
      {false, 1, false, CheckOutcome::Arm},
      {false, 2, false, CheckOutcome::LowerAndArm},
      {false, 2, true, CheckOutcome::LowerAndArm},  // the second check always goes on
      {false, 3, true, CheckOutcome::GiveUp},
      {false, 3, false, CheckOutcome::Arm},
      {false, 45, false, CheckOutcome::Arm},
      {false, 46, false, CheckOutcome::GiveUp},
      {false, 1, true, CheckOutcome::GiveUp},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(checkOutcome(row.ready, row.count, row.stop), row.expected)
        << "ready " << row.ready << ", count " << row.count << ", stop " << row.stop;
  }
}

// --- whole watches ------------------------------------------------------------

// The running applications, scripted per check: the script gets the number
// of the check that asks (0 during start-up).
class ScriptedProcesses : public host::Processes {
 public:
  using Script = std::function<std::vector<std::string>(int check)>;
  ScriptedProcesses(const int32_t& count, Script script)
      : count_(count), script_(std::move(script)) {}

  std::vector<host::RunningApplication> runningApplications() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++snapshots_[count_];
    }
    std::vector<host::RunningApplication> apps;
    int32_t pid = 4000;
    for (const std::string& id : script_(count_)) apps.push_back({id, pid++});
    return apps;
  }
  std::vector<host::RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& id) override {
    std::vector<host::RunningApplication> apps = runningApplications();
    std::erase_if(apps, [&](const auto& app) { return app.bundleIdentifier != id; });
    return apps;
  }
  bool forceTerminate(int32_t) override { return false; }
  std::vector<host::ProcessEntry> processTable() override { return {}; }
  int kill(int32_t, int, int* error) override {
    if (error) *error = ESRCH;
    return -1;
  }

  // How many snapshots were taken, by the number of the check that took them.
  std::map<int, int> snapshotsPerCheck() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_;
  }

 private:
  const int32_t& count_;
  Script script_;
  mutable std::mutex mutex_;
  std::map<int, int> snapshots_;
};

// Records each level with the number of log lines written before it, so a
// test can tell where in the watch's log the change was made.
class LevelWindow : public host::Window {
 public:
  explicit LevelWindow(testing_support::RecordingLog& log) : log_(log) {}
  void setLevel(host::WindowLevel level) override {
    levels.push_back({level, log_.lines().size()});
  }
  // Main thread only, as every window change.
  std::vector<std::pair<host::WindowLevel, size_t>> levels;

 private:
  testing_support::RecordingLog& log_;
};

std::vector<host::WindowLevel> levelsOf(const LevelWindow& window) {
  std::vector<host::WindowLevel> levels;
  for (const auto& [level, at] : window.levels) levels.push_back(level);
  return levels;
}

// Everything a watch touches. A watch that did not end keeps running on its
// queue's thread, so its world is then left alive rather than destroyed
// under it.
struct World {
  TestHost test;
  std::function<std::vector<std::string>(int)> script = [](int) {
    return std::vector<std::string>{};
  };
  AppDelegate delegate{test.host};
  ScriptedProcesses processes{delegate.count, [this](int check) { return script(check); }};
  std::shared_ptr<LevelWindow> window = std::make_shared<LevelWindow>(test.log);

  World() {
    test.host.processes = &processes;
    delegate.setWindow(window);
  }
  std::string readyFlag() const { return test.home() + "/.corvane/appRunning~"; }
  std::string handOverFlag() const { return test.home() + "/.corvane/launcherToCvnFlag~"; }
};

constexpr std::chrono::seconds kDeadline{60};

class WatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!world_->test.terminated() || !world_->test.drainQueues(kDeadline)) {
      (void)world_.release();
    }
  }

  World& world() { return *world_; }
  TestHost& test() { return world_->test; }

  // Starts the watch as start-up does and runs the main queue until it quits.
  bool watch() {
    auto queue = test().host.dispatch->createSerialQueue("cvnQueue");
    world().delegate.checkCVNReady(queue, world().readyFlag(), world().handOverFlag());
    return test().runUntilTerminated(kDeadline);
  }

  std::vector<std::string> lines() const { return world_->test.log.lines(); }

  // The "check count" values logged, in order.
  std::vector<int> checkCounts() const {
    std::vector<int> counts;
    for (const std::string& line : lines()) {
      if (line.rfind("check count = ", 0) == 0) counts.push_back(std::stoi(line.substr(14)));
    }
    return counts;
  }

  // The lines of one check, from its "check count" line to the arming of
  // the next.
  std::vector<std::string> linesOfCheck(int check) const {
    std::vector<std::string> all = lines(), out;
    bool in = false;
    for (const std::string& line : all) {
      if (line.rfind("check count = ", 0) == 0) in = line == countLine(check - 1);
      if (line.rfind("in checkCVNReady(), filePath = ", 0) == 0) in = false;
      if (in) out.push_back(line);
    }
    return out;
  }

  static std::string countLine(int value) {
    return "check count = " + std::to_string(value) + "\n";
  }
  std::string notExisted() const { return "filepath = " + world_->readyFlag() + " not existed.\n"; }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t indexOf(const std::string& line, size_t from = 0) const {
    std::vector<std::string> all = lines();
    auto it = std::find(all.begin() + std::min(from, all.size()), all.end(), line);
    return it == all.end() ? std::string::npos : static_cast<size_t>(it - all.begin());
  }
  std::vector<int> range(int first, int last) const {
    std::vector<int> values;
    for (int v = first; v <= last; ++v) values.push_back(v);
    return values;
  }
  bool flagsGone() const {
    return !std::filesystem::exists(world_->readyFlag()) &&
           !std::filesystem::exists(world_->handOverFlag());
  }

  std::unique_ptr<World> world_ = std::make_unique<World>();
};

const std::string kGiveUp = "cannot get response from CVN, auto closed ";

TEST_F(WatchTest, ReadyFlagAtTheFirstCheckEndsAtOnce) {
  writeFile(world().readyFlag(), "");
  writeFile(world().handOverFlag(), "");
  world().script = [](int) { return std::vector<std::string>{kCvnBundleIdentifier}; };

  ASSERT_TRUE(watch());
  EXPECT_EQ(test().terminations(), 1);
  EXPECT_EQ(checkCounts(), std::vector<int>{0});
  std::vector<std::string> expected = {
      "in checkCVNReady(), filePath = " + world().readyFlag(),
      countLine(0),
      "in checkCVNReady()->dispatch_async, filePath = " + world().readyFlag(),
      std::string("appIdentifier = ") + kCvnBundleIdentifier + " is running",
      "fileExistsAtPath, path = " + world().readyFlag() + "\n",
      "in deleteCvnFlag(), path = " + world().readyFlag(),
      "in deleteCvnFlag(), appRunning~ file existed, remove it",
      "Delete file successful.",
      "in deleteCvnFlag(), path = " + world().handOverFlag(),
      "in deleteCvnFlag(), appRunning~ file existed, remove it",
      "Delete file successful.",
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_TRUE(flagsGone());
  // Floating from the first check on, and never lowered.
  EXPECT_EQ(levelsOf(*world().window), std::vector<host::WindowLevel>{host::WindowLevel::Floating});
  EXPECT_EQ(test().clock.slept(), std::chrono::seconds(1));
}

TEST_F(WatchTest, ApplicationThatNeverWritesTheFlagGetsFortySixChecks) {
  world().script = [](int) { return std::vector<std::string>{kCvnBundleIdentifier}; };

  ASSERT_TRUE(watch());
  EXPECT_EQ(test().terminations(), 1);
  EXPECT_EQ(checkCounts(), range(0, 45));
  EXPECT_EQ(test().log.countOf("in checkCVNReady(), filePath = " + world().readyFlag()), 46);
  EXPECT_EQ(test().clock.slept(), std::chrono::seconds(46));

  // The second check lowers the window and logs no "not existed" line; the
  // others before the last do.
  EXPECT_TRUE(has(linesOfCheck(1), notExisted()));
  EXPECT_FALSE(has(linesOfCheck(2), notExisted()));
  for (int check = 3; check <= 45; ++check) EXPECT_TRUE(has(linesOfCheck(check), notExisted()));
  EXPECT_EQ(test().log.countOf(notExisted()), 44);

  std::vector<std::string> last = linesOfCheck(46);
  EXPECT_FALSE(has(last, notExisted()));
  ASSERT_TRUE(has(last, kGiveUp));
  EXPECT_EQ(test().log.countOf(kGiveUp), 1);
  // The give-up line, then both flags deleted, ready flag first.
  std::vector<std::string> tail(last.end() - 5, last.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{kGiveUp, "in deleteCvnFlag(), path = " + world().readyFlag(),
                                      "in deleteCvnFlag(), appRunning~ not existed",
                                      "in deleteCvnFlag(), path = " + world().handOverFlag(),
                                      "in deleteCvnFlag(), appRunning~ not existed"}));

  // Floating, then normal: made after the second check and before the third
  // is armed, since the level change is queued ahead of the arming.
  auto& levels = world().window->levels;
  ASSERT_EQ(levelsOf(*world().window), (std::vector<host::WindowLevel>{host::WindowLevel::Floating,
                                                                       host::WindowLevel::Normal}));
  size_t secondCheck = indexOf(countLine(1));
  size_t thirdArming =
      indexOf("in checkCVNReady(), filePath = " + world().readyFlag(), secondCheck);
  EXPECT_GT(levels[1].second, secondCheck);
  EXPECT_LE(levels[1].second, thirdArming);
}

// How far a watch gets, for applications that come, go and hand over.
struct Scenario {
  const char* name;
  bool quickHop;
  // For each check from 1 on: the applications running then.
  std::function<std::vector<std::string>(int)> script;
  bool handOverFlagAtStart;
  int expectedChecks;
};

std::vector<std::string> cvnIf(bool running) {
  if (running) return {kCvnBundleIdentifier};
  return {};
}

const Scenario kScenarios[] = {
    {"never seen", false, [](int) { return cvnIf(false); }, false, 46},
    {"comes and goes without a hand-over", false, [](int c) { return cvnIf(c == 1); }, false, 3},
    {"gone at the second check but back at the third", false, [](int c) { return cvnIf(c != 2); },
     false, 46},
    {"seen late, gone later", false, [](int c) { return cvnIf(c >= 5 && c < 9); }, false, 9},
    // Without QuickHop the main application is the watched one: once it is
    // back it counts as still running, and its second end is not a stop.
    {"main application handed over to itself, back and gone again", false,
     [](int c) { return cvnIf(c == 1 || (c >= 4 && c < 6)); }, true, 46},
    {"main application handed over to itself and never back", false,
     [](int c) { return cvnIf(c == 1); }, true, 46},
    {"QuickHop gone without a hand-over", true,
     [](int c) {
       return c == 1 ? std::vector<std::string>{kQuickHopBundleIdentifier}
                     : std::vector<std::string>{};
     },
     false, 3},
    {"QuickHop hands over to a main application that never comes", true,
     [](int c) {
       return c < 4 ? std::vector<std::string>{kQuickHopBundleIdentifier}
                    : std::vector<std::string>{};
     },
     true, 46},
    {"the main application beside QuickHop does not count as QuickHop", true,
     [](int) { return cvnIf(true); }, false, 46},
};

TEST_F(WatchTest, EndsAtTheRightCheck) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    ASSERT_TRUE(world().test.drainQueues(kDeadline));
    world_ = std::make_unique<World>();
    world().delegate._gp_bAppIsQuickHop = scenario.quickHop;
    world().script = scenario.script;
    if (scenario.handOverFlagAtStart) writeFile(world().handOverFlag(), "");

    ASSERT_TRUE(watch());
    EXPECT_EQ(checkCounts(), range(0, scenario.expectedChecks - 1));
    EXPECT_EQ(test().log.countOf(kGiveUp), 1);
    EXPECT_EQ(test().terminations(), 1);
    EXPECT_TRUE(flagsGone());
    if (scenario.expectedChecks >= 2) {
      EXPECT_EQ(
          levelsOf(*world().window),
          (std::vector<host::WindowLevel>{host::WindowLevel::Floating, host::WindowLevel::Normal}));
    }
  }
}

TEST_F(WatchTest, QuickHopHandsOverToTheMainApplication) {
  world().delegate._gp_bAppIsQuickHop = true;
  // QuickHop runs for checks 1 to 3 and leaves the hand-over flag behind; it
  // is already there while QuickHop runs. The main application comes at check
  // 6 and is gone at check 9.
  writeFile(world().handOverFlag(), "");
  world().script = [](int check) {
    std::vector<std::string> apps;
    if (check >= 1 && check <= 3) apps.push_back(kQuickHopBundleIdentifier);
    if (check >= 6 && check <= 8) apps.push_back(kCvnBundleIdentifier);
    return apps;
  };

  ASSERT_TRUE(watch());
  EXPECT_EQ(checkCounts(), range(0, 8));
  std::string deleteHandOver = "in deleteCvnFlag(), path = " + world().handOverFlag();
  for (int check = 1; check <= 3; ++check) {
    EXPECT_FALSE(has(linesOfCheck(check), deleteHandOver)) << "check " << check;
  }
  // Check 4 deletes the flag, then asks about the main application, and goes on.
  std::vector<std::string> fourth = linesOfCheck(4);
  auto deletion = std::find(fourth.begin(), fourth.end(), deleteHandOver);
  ASSERT_NE(deletion, fourth.end());
  EXPECT_EQ(*(deletion + 1), "in deleteCvnFlag(), appRunning~ file existed, remove it");
  EXPECT_EQ(fourth.back(), notExisted());
  // From then on the flag is not looked at again until the end.
  for (int check = 5; check <= 8; ++check) {
    EXPECT_FALSE(has(linesOfCheck(check), deleteHandOver)) << "check " << check;
    EXPECT_TRUE(has(linesOfCheck(check), notExisted())) << "check " << check;
  }
  EXPECT_EQ(linesOfCheck(9).back(), "in deleteCvnFlag(), appRunning~ not existed");
  EXPECT_TRUE(has(linesOfCheck(9), kGiveUp));
  EXPECT_EQ(test().log.countOf(deleteHandOver), 2);
  // After the hand-over each check asks about QuickHop and the main
  // application, both of one snapshot.
  std::map<int, int> oneEach;
  for (int check = 1; check <= 9; ++check) oneEach[check] = 1;
  EXPECT_EQ(world().processes.snapshotsPerCheck(), oneEach);
  EXPECT_TRUE(world().delegate._gp_bIsAppStartRun);
  EXPECT_TRUE(world().delegate._gp_bIsReadLauncherToCvnFlag);
  EXPECT_TRUE(world().delegate._gp_bIsCvnStartRun);
}

TEST_F(WatchTest, ReadyFlagWinsOverTheStopRule) {
  // Written while the main application runs, found at the check that also
  // finds the main application gone.
  world().script = [this](int check) {
    if (check == 4) writeFile(world().readyFlag(), "");
    return cvnIf(check == 1 || check == 3);
  };
  ASSERT_TRUE(watch());
  EXPECT_EQ(checkCounts(), range(0, 3));
  EXPECT_TRUE(has(linesOfCheck(4), "fileExistsAtPath, path = " + world().readyFlag() + "\n"));
  EXPECT_EQ(test().log.countOf(kGiveUp), 0);
  EXPECT_TRUE(flagsGone());
}

// The real running-application service and the real clock: a main
// application (fakeapp in a bundle with the main identifier) writes the ready
// flag a little after it starts, and the watch ends on it. The application
// lives only a few seconds, so that it is not around for other tests.
TEST_F(WatchTest, RealApplicationWritesTheReadyFlag) {
  static host::RealClock realClock;  // outlives a watch that did not end
  test().host.clock = &realClock;
  test().host.processes = test().processes.get();
  std::string pidFile = test().dir / "corvane.pid";
  std::string bundle = testing_support::makeBundle(
      test().dir / "apps", "Corvane", kCvnBundleIdentifier, testing_support::fakeAppProgram(),
      {{"fakeapp.conf", "create_file=" + world().readyFlag() +
                            "\ncreate_after_ms=1500\nexit_after_ms=5000\npid_file=" + pidFile +
                            "\n"}});
  ASSERT_TRUE(test().host.opener->open({"-a", bundle}));

  bool ended = watch();
  // The application is ours to end, whatever the watch did.
  for (auto deadline = std::chrono::steady_clock::now() + kDeadline;
       !std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string pid = testing_support::readFile(pidFile);
  if (!pid.empty()) test().processes->forceTerminate(std::stoi(pid));

  ASSERT_TRUE(ended);
  SCOPED_TRACE(::testing::PrintToString(lines()));
  EXPECT_EQ(test().log.countOf("fileExistsAtPath, path = " + world().readyFlag() + "\n"), 1);
  EXPECT_GE(
      test().log.countOf(std::string("appIdentifier = ") + kCvnBundleIdentifier + " is running"),
      1);
  EXPECT_EQ(test().log.countOf(kGiveUp), 0);
  EXPECT_TRUE(flagsGone());
  EXPECT_EQ(test().terminations(), 1);
}

// A clock that does not sleep but, in the pause of each check, does what the
// test wants done between two checks.
class BetweenChecksClock : public host::Clock {
 public:
  explicit BetweenChecksClock(std::function<void()> between) : between_(std::move(between)) {}
  void sleepFor(std::chrono::nanoseconds) override { between_(); }
  // The watch reads no time; nothing here waits for a limit.
  std::chrono::steady_clock::time_point now() override { return {}; }

 private:
  std::function<void()> between_;
};

// The main application is a real process seen through the real /proc. Its
// bundle is renamed while it runs (as a drive lazily unmounted also leaves no
// path to it): it is still the main application, and the watch waits for
// its ready flag rather than taking it for gone.
TEST_F(WatchTest, MainApplicationStaysRunningWhenItsBundleIsRenamed) {
  testing_support::Children children(test().dir);
  std::string bundle = testing_support::makeBundle(
      test().dir / "apps", "Corvane", kCvnBundleIdentifier, testing_support::fakeAppProgram());
  ASSERT_GT(children.start(bundle + "/Contents/MacOS/Corvane"), 0);
  test().host.processes = test().processes.get();
  const std::string renamed = test().dir / "apps/Corvane.app.moved";
  const std::string readyFlag = world().readyFlag();
  AppDelegate* delegate = &world().delegate;
  // Outlives a watch that did not end.
  static std::unique_ptr<BetweenChecksClock> clock;
  clock = std::make_unique<BetweenChecksClock>([=] {
    if (delegate->count == 1) std::filesystem::rename(bundle, renamed);  // before check 2
    if (delegate->count == 4) writeFile(readyFlag, "");                  // before check 5
  });
  test().host.clock = clock.get();

  ASSERT_TRUE(watch());
  EXPECT_EQ(checkCounts(), range(0, 4));
  EXPECT_EQ(test().log.countOf(kGiveUp), 0);
  EXPECT_EQ(test().log.countOf("fileExistsAtPath, path = " + readyFlag + "\n"), 1);
  EXPECT_EQ(
      test().log.countOf(std::string("appIdentifier = ") + kCvnBundleIdentifier + " is running"),
      5);
  EXPECT_TRUE(flagsGone());
}

// Start-up deletes left-over flags before the watch starts, so neither a
// ready flag nor a hand-over flag of an earlier run counts.
TEST_F(WatchTest, FlagsLeftFromAnEarlierRunNeverEndANewWatch) {
  writeFile(test().resourcesPath() + "/cvn.ini",
            "modelType=driveCarry\ncvnAppName=Corvane\ninitFlagDir=.corvane\n"
            "initFlag=appRunning~\n");
  writeFile(world().readyFlag(), "");
  writeFile(world().handOverFlag(), "");
  // Not running at start-up; seen at the first check, gone from the second.
  world().script = [](int check) { return cvnIf(check == 1); };

  world().delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(test().runUntilTerminated(kDeadline));

  size_t watchStart = indexOf("in checkCVNReady(), filePath = " + world().readyFlag());
  ASSERT_NE(watchStart, std::string::npos);
  size_t readyDeleted = indexOf("in deleteCvnFlag(), path = " + world().readyFlag());
  size_t handOverDeleted = indexOf("in deleteCvnFlag(), path = " + world().handOverFlag());
  EXPECT_LT(readyDeleted, handOverDeleted);
  EXPECT_LT(handOverDeleted, watchStart);

  EXPECT_EQ(test().log.countOf("fileExistsAtPath, path = " + world().readyFlag() + "\n"), 0);
  // The left-over hand-over flag would have carried the watch past check 3.
  EXPECT_EQ(checkCounts(), range(0, 2));
  EXPECT_TRUE(has(linesOfCheck(3), kGiveUp));
  EXPECT_FALSE(world().delegate._gp_bIsReadLauncherToCvnFlag);
  EXPECT_TRUE(flagsGone());
}

}  // namespace
}  // namespace cvn
