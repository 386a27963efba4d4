// The start-up sequence in-process: its order, its ways out and the two ways
// it ends the launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

using testing_support::TestHost;
using testing_support::writeFile;

namespace {

// A complete settings file with seven keys. The ordering test expects a dictionary count of 7, so
// adding or dropping a key here means changing that number too. The model is driveCarry, which
// start-up records as 2.
const char* kSettings =
    "modelType=driveCarry\n"
    "cvnAppName=Corvane\n"
    "initImg=splash\n"
    "initImg_CN=splash_cn\n"
    "initImgType=png\n"
    "initFlagDir=.corvane\n"
    "initFlag=appRunning~\n";

// A test first prepares files and host values, then calls start() once, then reads the log, the
// alerts and the delegate's fields. Start-up reads its surroundings while it runs, so anything
// written after start() comes too late to steer it.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate = std::make_unique<cvn::AppDelegate>(t.host);
    delegate->setWindow(t.ui.mainWindow());
    delegate->setCustomView(t.ui.customView());
  }
  // The launch runs on a queue of its own: let it finish before the
  // delegate it reads goes away.
  void TearDown() override { ASSERT_TRUE(t.drainQueues()); }
  void writeSettings(const std::string& text) { writeFile(t.resourcesPath() + "/cvn.ini", text); }
  // Index of the first log line equal to `text`, or -1.
  int indexOf(const std::string& text) {
    // The match is on the whole line, trailing newline included, so a caller must spell out the
    // "\n" for the lines that are logged with one. The copy in a local keeps both iterators on the
    // same container.
    auto lines = t.log.lines();
    auto found = std::find(lines.begin(), lines.end(), text);
    return found == lines.end() ? -1 : static_cast<int>(found - lines.begin());
  }
  void start() {
    // The launch is queued on the main queue and runs once runUntilTerminated() turns it, as it
    // would inside a running application. A failed ASSERT here leaves only start(); the test body
    // that called it goes on.
    t.dispatch->asyncMain([this] { delegate->applicationDidFinishLaunching(); });
    ASSERT_TRUE(t.runUntilTerminated());
  }

  // The host must stay declared before the delegate: the delegate is built on t.host, and members
  // are destroyed in reverse order, so the delegate goes first.
  TestHost t;
  std::unique_ptr<cvn::AppDelegate> delegate;
};

TEST_F(Startup, MissingSettingsFileShowsTheAlertAndQuits) {
  start();
  EXPECT_TRUE(t.log.has("in applicationDidFinishLaunching(), iniPath = (null)\n"));
  EXPECT_TRUE(t.log.has("in applicationDidFinishLaunching(), ini file lost, close app.\n"));
  // An ASSERT, because the lines below index element 0 and must not run on an empty list.
  ASSERT_EQ(t.ui.alerts().size(), 1u);
  // No strings table in this bundle: the keys themselves are the texts.
  EXPECT_EQ(t.ui.alerts()[0].messageText, "ALERT_LICENSE_MESSAGE");
  EXPECT_EQ(t.ui.alerts()[0].informativeText, "ALERT_LICENSE_INFORMATIVE");
  EXPECT_EQ(t.ui.alerts()[0].buttons, std::vector<std::string>{"Ok"});
  // Start-up has to leave before this step is logged; together with the empty list of image views
  // it shows that the launch ended at the missing file.
  EXPECT_EQ(indexOf("loadConfigFile"), -1);
  EXPECT_TRUE(t.ui.imageViews().empty());
  EXPECT_EQ(t.terminations(), 1);
}

// The three settings lack the folder, lack the flag name, and give ".." as the flag name. All must
// end the same way: splash, one alert, one termination.
TEST_F(Startup, MissingFlagSettingsShowTheAlertAfterTheSplash) {
  for (const char* settings :
       {"initFlag=x\n", "initFlagDir=.corvane\n", "initFlagDir=d\ninitFlag=..\n"}) {
    SCOPED_TRACE(settings);
    // Each round gets its own host, so log, alerts and terminations start from nothing and the
    // counts of 1 below hold for that round alone.
    TestHost local;
    cvn::AppDelegate d(local.host);
    d.setCustomView(local.ui.customView());
    writeFile(local.resourcesPath() + "/cvn.ini", settings);
    // The left-over hand-over flag lies in "d", the folder that the third case names. There the
    // folder setting is usable and only the flag name is refused, so this file would be within
    // reach of a deletion.
    writeFile(local.home() + "/d/launcherToCvnFlag~", "");
    local.dispatch->asyncMain([&] { d.applicationDidFinishLaunching(); });
    ASSERT_TRUE(local.runUntilTerminated());
    EXPECT_TRUE(local.log.has(
        "in applicationDidFinishLaunching(), getCvnFlagPath return nil, close app.\n"));
    EXPECT_EQ(local.ui.alerts().size(), 1u);
    // One image view is expected although none of these settings names a picture: the splash step
    // comes before the flag path is worked out.
    EXPECT_EQ(local.ui.imageViews().size(), 1u);
    EXPECT_EQ(local.terminations(), 1);
    // Nothing deleted, nothing started.
    EXPECT_TRUE(std::filesystem::exists(local.home() + "/d/launcherToCvnFlag~"));
    EXPECT_FALSE(local.log.has("launchCVN2"));
  }
}

TEST_F(Startup, UnreadableSettingsEndAtTheReadyFlagPath) {
  // The byte FF can't occur in UTF-8. It spoils the whole file and not just its own line: the
  // count is 0 and the folder is reported as not found, although the initFlagDir line is well
  // formed.
  writeSettings("initFlagDir=.corvane\ninitFlag=\xFF\n");
  start();
  EXPECT_TRUE(t.log.has("in applicationDidFinishLaunching(), [dictionary count] = 0\n"));
  EXPECT_TRUE(t.log.has("getCvnFlagPath: dir no find"));
  EXPECT_EQ(t.ui.alerts().size(), 1u);
}

TEST_F(Startup, RunsItsStepsInOrderAndClearsLeftOverFlags) {
  writeSettings(kSettings);
  // The display name and the bundle name differ on purpose, so the log shows which of the two each
  // name line was taken from.
  writeFile(t.bundlePath() + "/Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>CFBundleDisplayName</key><string>Start Here</string>"
            "<key>CFBundleName</key><string>Start</string></dict></plist>");
  // Both flags exist before the launch, so both deletions have something to remove and log their
  // second line.
  writeFile(t.home() + "/.corvane/appRunning~", "old");
  writeFile(t.home() + "/.corvane/launcherToCvnFlag~", "old");
  start();

  const std::string ready = t.home() + "/.corvane/appRunning~";
  const std::string handOver = t.home() + "/.corvane/launcherToCvnFlag~";
  // The expected log lines in the order of the steps. Positions 10 and 11 are the two deletions
  // and are used by number further down, so a step inserted before them shifts those numbers.
  std::vector<int> order = {
      indexOf("appName = Start Here\n"),
      indexOf("fileappName = Start\n"),
      indexOf("shortappName = Start\n"),
      indexOf("isZhCN = 0\n"),
      indexOf("in applicationDidFinishLaunching(), iniPath = " + t.resourcesPath() + "/cvn.ini\n"),
      indexOf("in applicationDidFinishLaunching(), [dictionary count] = 7\n"),
      indexOf("pathValue: driveCarry"),
      indexOf("loadImage"),
      indexOf("in applicationDidFinishLaunching(), getCvnFlagPath, path = " + ready + "\n"),
      indexOf("in applicationDidFinishLaunching(), getQuickHopFlagPath, path = " + handOver + "\n"),
      indexOf("in deleteCvnFlag(), path = " + ready),
      indexOf("in deleteCvnFlag(), path = " + handOver),
      indexOf("name: Corvane"),
      indexOf("launchCVN2"),
      indexOf("in applicationDidFinishLaunching(), before call checkCVNReady(), path = " + ready +
              "\n"),
      indexOf("in checkCVNReady(), filePath = " + ready),
  };
  // A missing step has index -1 and so fails both checks: with a step before it at 12, 12 < -1 is
  // false. The step after it still passes the order check, so read the "missing" message first.
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_GE(order[i], 0) << "step " << i << " missing";
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << "step " << i << " out of order";
    }
  }
  auto lines = t.log.lines();
  // For either flag, the line right after the path must report the removal. The text is the same
  // for both files; the path line before it tells them apart.
  for (int deletion : {order[10], order[11]}) {
    ASSERT_GE(deletion, 0);
    EXPECT_EQ(lines[deletion + 1], "in deleteCvnFlag(), appRunning~ file existed, remove it");
  }
  EXPECT_EQ(delegate->_gp_cvnModelType, 2);
  EXPECT_FALSE(delegate->_gp_bAppIsQuickHop);
  // Model 2 never deploys the agent.
  EXPECT_FALSE(t.log.has("in handleMountWatch()"));
  EXPECT_TRUE(t.ui.alerts().empty());
}

TEST_F(Startup, ModelTypeIsMatchedExactly) {
  struct Case {
    const char* line;
    int32_t model;
  } cases[] = {{"modelType=tapKey", 1},  {"modelType=driveCarry", 2}, {"modelType=TapKey", 0},
               {"modelType=tapKey ", 0}, {"modelType=", 0},           {"", 0}};
  // Model 0 stands for anything that doesn't match: a capital letter, a trailing blank, an empty
  // value or no modelType at all. Only the two exact spellings give 1 and 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TestHost local;
    cvn::AppDelegate d(local.host);
    // No flag folder setting: start-up stops right after fixing the model.
    writeFile(local.resourcesPath() + "/cvn.ini", std::string(c.line) + "\ncvnAppName=quickHop\n");
    local.dispatch->asyncMain([&] { d.applicationDidFinishLaunching(); });
    ASSERT_TRUE(local.runUntilTerminated());
    // TearDown drains the fixture's host only. This round's own queues must be empty before the
    // model is read and d is destroyed.
    ASSERT_TRUE(local.drainQueues());
    EXPECT_EQ(d._gp_cvnModelType, c.model);
  }
}

TEST_F(Startup, QuickHopConfiguredIsRecordedForTheWatch) {
  // The base settings already name Corvane, so the file now holds cvnAppName twice. The test
  // passes only if the later line wins.
  writeSettings(std::string(kSettings) + "cvnAppName=quickHop\n");
  start();
  EXPECT_TRUE(delegate->_gp_bAppIsQuickHop);
}

TEST_F(Startup, ZhHansUserSeesTheChinesePicture) {
  t.system.languages = {"zh-Hans", "en"};
  writeSettings(kSettings);
  writeFile(t.resourcesPath() + "/splash_cn.png", "png");
  start();
  EXPECT_TRUE(t.log.has("isZhCN = 1\n"));
  ASSERT_EQ(t.ui.imageViews().size(), 1u);
  // The file name is the initImg_CN value, a dot and the initImgType value: "splash_cn" and "png"
  // give splash_cn.png.
  EXPECT_EQ(t.ui.imageViews()[0].imagePath, t.resourcesPath() + "/splash_cn.png");
}

TEST_F(Startup, WillTerminateChangesNothing) {
  writeFile(t.home() + "/.corvane/appRunning~", "x");
  // Called directly, without a launch before it, so an untouched flag and an empty log can be put
  // down to this one call.
  delegate->applicationWillTerminate();
  EXPECT_TRUE(std::filesystem::exists(t.home() + "/.corvane/appRunning~"));
  EXPECT_TRUE(t.log.lines().empty());
}

}  // namespace

namespace {

using testing_support::Channel;
using testing_support::Children;

// Start-up beside a running QuickHop or Corvane: real fakeapp processes with
// the watched identifiers, and a backend on the test's own control socket.
struct BesideCase {
  const char* name;
  const char* identifier;               // of the application already running
  std::optional<std::string> settings;  // nullopt: no cvn.ini at all
  std::optional<int> backendType;       // nullopt: no backend listening
  bool quitsEarly;                      // ends without the splash
  std::vector<std::string> expectedLines;
  // GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
  // of a dump of its bytes.
  friend void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }
};

// A running application of the given identifier, played by fakeapp with
// `conf`, and start-up run beside it until it ends the launcher.
struct Beside {
  // The order of the members matters: children and delegate are both initialised from t, and on
  // destruction they go before it.
  TestHost t;
  Children children{t.dir};
  cvn::AppDelegate delegate{t.host};
  pid_t pid = -1;

  // fakeapp options for a backend of the given type on the test's socket.
  std::string backend(int type) const {
    // The options point the fake's backend at the same socket path that the launcher's host uses,
    // which is how the two meet. The quit record lands in the test's own folder, where the tests
    // look for it.
    return "backend_socket=" + t.host.paths.socketPath + "\nbackend_type=" + std::to_string(type) +
           "\nquit_record=" + (t.dir / "quit-record") + "\n";
  }

  void run(const char* identifier, const std::string& conf,
           const std::optional<std::string>& settings) {
    std::string running =
        testing_support::makeBundle(t.dir / "apps", "Corvane", identifier,
                                    testing_support::fakeAppProgram(), {{"fakeapp.conf", conf}});
    pid = children.start(running + "/Contents/MacOS/Corvane");
    // An ASSERT returns from run() only. Callers therefore check HasFatalFailure() before they use
    // the results.
    ASSERT_GT(pid, 0);
    if (settings) writeFile(t.resourcesPath() + "/cvn.ini", *settings);
    delegate.setCustomView(t.ui.customView());
    t.dispatch->asyncMain([this] { delegate.applicationDidFinishLaunching(); });
    ASSERT_TRUE(t.runUntilTerminated());
    ASSERT_TRUE(t.drainQueues());
  }
};

class StartupBeside : public ::testing::TestWithParam<BesideCase> {};

TEST_P(StartupBeside, DecidesOnTheTakeOver) {
  const BesideCase& c = GetParam();
  Beside b;
  // A minute is far beyond the 200 ms watched below, so the other instance should not end by its
  // own timer during that wait.
  std::string conf = "exit_after_ms=60000\n";
  if (c.backendType) conf += b.backend(*c.backendType);
  b.run(c.identifier, conf, c.settings);
  if (HasFatalFailure()) return;
  const TestHost& t = b.t;

  for (const auto& line : c.expectedLines) EXPECT_TRUE(t.log.has(line)) << line;
  EXPECT_TRUE(t.ui.alerts().empty());
  if (c.quitsEarly) {
    EXPECT_TRUE(t.ui.imageViews().empty());
    EXPECT_FALSE(t.log.has("launchCVN2"));
    // A zombie still answers kill(pid, 0): the process state tells.
    EXPECT_FALSE(testing_support::waitFor([&] { return !testing_support::isRunning(b.pid); },
                                          std::chrono::milliseconds(200)))
        << "the running instance is left alone";
    // Nor was it asked to quit: its backend writes the record when a quit
    // request comes (checked after the wait above).
    EXPECT_FALSE(std::filesystem::exists(t.dir / "quit-record"));
  } else {
    EXPECT_EQ(t.ui.imageViews().size(), 1u);
    EXPECT_TRUE(t.log.has("launchCVN2"));
  }
}

// The tapKey model is the one under which these cases let a take-over happen; what the backend
// answers then decides.
const char* kTapKey =
    "modelType=tapKey\ninitFlagDir=.corvane\ninitFlag=appRunning~\ncvnAppName=Corvane\n";

// The first case has no settings file and still expects no alert, so the check for a running
// QuickHop must come before the one for the settings.
const BesideCase kBesideCases[] = {
    {"QuickHopWinsEvenWithoutSettings",
     cvn::kQuickHopBundleIdentifier,
     std::nullopt,
     std::nullopt,
     true,
     {"appIdentifier = com.yourcompany.quickHop is running", "quickHop is running, auto closed "}},
    {"DriveCarryNeverTakesOver",
     cvn::kCvnBundleIdentifierLegacy,
     "modelType=driveCarry\ninitFlagDir=.corvane\ninitFlag=appRunning~\n",
     0,
     true,
     {"CVN2 is running, auto closed "}},
    // This machine has no drive of the maker's: no model means no take-over,
    // and the backend is never asked.
    {"NoModelOnAnotherDriveLeavesItAlone",
     cvn::kCvnBundleIdentifier,
     "initFlagDir=.corvane\ninitFlag=appRunning~\n",
     0,
     true,
     {"CVN2 is running, auto closed "}},
    {"BackendTypeThreeIsLeftAlone",
     cvn::kCvnBundleIdentifier,
     kTapKey,
     3,
     true,
     {"MountWat_GetCVNType : type = 3\n", "CVN2 is running, auto closed "}},
    {"OtherBackendTypeIsAskedToQuit",
     cvn::kCvnBundleIdentifier,
     kTapKey,
     0,
     false,
     {"MountWat_GetCVNType : type = 0\n"}},
};

// The names become part of the test names, so they must be unique and made of characters
// GoogleTest accepts there, without blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(Cases, StartupBeside, ::testing::ValuesIn(kBesideCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupTakeOver, QuitRequestGoesToTheBackendAndNothingIsEndedByForce) {
  Beside b;
  b.run(cvn::kCvnBundleIdentifier, b.backend(1), kTapKey);
  if (::testing::Test::HasFatalFailure()) return;
  // The backend writes its record once it has read the request, which may be
  // just after the launcher has ended its part.
  EXPECT_TRUE(testing_support::waitFor(
      [&] { return testing_support::readFile(b.t.dir / "quit-record") == "quit\n"; }));
  for (const auto& line : b.t.log.lines()) {
    // The search looks anywhere in the line, so any log line that mentions a forced end fails the
    // test.
    EXPECT_EQ(line.find("erminateApp"), std::string::npos);
  }
  EXPECT_TRUE(b.t.log.has("launchCVN2"));
}

TEST(StartupTakeOver, UnreachableBackendMeansTheOldInstanceIsEndedByForce) {
  Beside b;
  // With empty options the fake opens no backend, so the launcher finds nobody on the socket and
  // has to fall back to force.
  b.run(cvn::kCvnBundleIdentifier, "", kTapKey);
  if (::testing::Test::HasFatalFailure()) return;
  const TestHost& t = b.t;
  Children& children = b.children;
  const pid_t pid = b.pid;

  EXPECT_TRUE(t.log.has("failed to connect server\n"));
  // The failure must also appear on the Out channel by itself, not just somewhere in the combined
  // log.
  auto out = t.log.lines(Channel::Out);
  EXPECT_NE(std::find(out.begin(), out.end(), "failed to connect server\n"), out.end());
  EXPECT_TRUE(
      t.log.has("erminateApp - processIdentifier = " + std::to_string(pid) + " is running"));
  // A result other than -1 means the child has really ended; the log line above only shows that
  // the launcher meant to end it.
  EXPECT_NE(children.reap(pid), -1) << "the old instance was ended";
  EXPECT_TRUE(t.log.has("launchCVN2"));
}

}  // namespace
