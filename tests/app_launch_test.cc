// Starting the configured application: the path and arguments for each model
// and drive, and the opener starting real programs unchanged and reaping them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "host/linux/opener.h"
#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace {

using testing_support::Channel;
using testing_support::readFile;
using testing_support::TestHost;
using testing_support::waitFor;
using testing_support::writeFile;
using Arguments = std::vector<std::string>;
using namespace std::chrono_literals;

// Records the argument lists it is given; `gate` can hold the caller.
class RecordingOpener : public host::Opener {
 public:
  // The call is recorded before the wait, so a test can see it while the caller is still held.
  // Waiting gives up the mutex, which lets calls() and release() in meanwhile.
  bool open(const Arguments& arguments) override {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(arguments);
    // With the gate open this returns at once. The predicate also covers a release() that came
    // before the wait and wakeups without a cause.
    released_.wait(lock, [this] { return open_; });
    return true;
  }
  // Must come before the call that is to be held, because a call that has already passed the wait
  // is not stopped again.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  std::vector<Arguments> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the test can look through it while another thread
    // adds a further call.
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  // Open from the start: without hold() the opener records and returns.
  bool open_ = true;
  std::vector<Arguments> calls_;
};

// The real dispatch, remembering the serial queues made through it so a test
// can wait until a queue has run what it was given.
class TrackingDispatch : public host::Dispatch {
 public:
  // Keeps only a reference, so the wrapped dispatch must outlive this object.
  explicit TrackingDispatch(host::Dispatch& real) : real_(real) {}
  void asyncMain(std::function<void()> work) override { real_.asyncMain(std::move(work)); }
  std::shared_ptr<host::SerialQueue> createSerialQueue(const std::string& label) override {
    auto queue = real_.createSerialQueue(label);
    // The extra owner keeps the queue usable for drain() even if whoever asked for it has let go.
    // The vector has no lock, so queues must be made and read on one thread, or in a settled
    // order.
    queues.push_back(queue);
    return queue;
  }
  void terminateAfterDelay0() override { real_.terminateAfterDelay0(); }

  // Waits until everything queued on `queue` so far has run.
  static bool drain(host::SerialQueue& queue) {
    // The promise is shared with the queued work because a wait that times out leaves this
    // function while the work may still run later and set the value.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // A serial queue runs its work in order, so once this marker has run, everything queued before
    // it has finished.
    queue.async([done] { done->set_value(); });
    // The limit turns a stuck queue into a false result instead of a test that hangs.
    return finished.wait_for(10s) == std::future_status::ready;
  }

  std::vector<std::shared_ptr<host::SerialQueue>> queues;

 private:
  host::Dispatch& real_;
};

// The lines of getDevicePath belong to the launch location; leave them out.
std::vector<std::string> launchLines(const testing_support::RecordingLog& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines(Channel::NSLog)) {
    // Searching backwards from position 0 can match only at position 0, which makes this a plain
    // prefix test.
    if (line.rfind("executablePath = ", 0) == 0 || line.rfind("string3 = ", 0) == 0 ||
        line.rfind("devPath = ", 0) == 0) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// Only the start of the message. The test checks this start and the ending "nothing started\n" and
// leaves the text between them open.
constexpr const char* kNothingStarted = "in launchCVN2(), no application path";

// One row of the launch table. Without `arguments` the opener must not be called at all. `lines`
// is the full expected log in order, once launchLines has dropped the location lines.
struct LaunchCase {
  const char* name;
  // In the rows below, 1 gives "-m=TapKey", 2 gives "-m=DriveCarry" and 0 gives no model option.
  int32_t modelType;
  // By the rows below, 1 is a USB drive, 2 another drive, 0 a drive without a disk description and
  // -1 one without a registry entry. It decides the path only when the model is 0.
  int32_t deviceType;
  std::vector<std::pair<std::string, std::string>> settings;
  // "R" and "D" at the start of a text stand for the bundle's resources and
  // the device path.
  std::optional<Arguments> arguments;
  std::vector<std::string> lines;
};

// A model other than 0 takes the bundle's copy whatever the drive. Model 0 on USB joins drive,
// cvnAppPath and name: "/Apps/" and "Corvane" give D/Apps/Corvane.app, with no doubled separator.
// Without cvnAppPath it goes back to the bundle. The name with a NUL is built with an explicit
// length, 7 letters, the NUL and "x" making 9, since a string made from the bare literal would end
// at the NUL.
const LaunchCase kLaunchCases[] = {
    {"tapKey, any drive: the bundle's copy",
     1,
     -1,
     {{"cvnAppName", "Corvane"}, {"cvnAppPath", "Apps"}},
     Arguments{"-a", "R/Corvane.app", "--args", "ManualProtection", "-m=TapKey"},
     {"launchCVN2", "name: Corvane", "appPath = R/Corvane.app\n"}},
    {"driveCarry on USB: still the bundle's copy",
     2,
     1,
     {{"cvnAppName", "Corvane"}, {"cvnAppPath", "Apps"}},
     Arguments{"-a", "R/Corvane.app", "--args", "ManualProtection", "-m=DriveCarry"},
     {"launchCVN2", "name: Corvane", "appPath = R/Corvane.app\n"}},
    {"no model, other drive: the bundle's copy, no model option",
     0,
     2,
     {{"cvnAppName", "Corvane"}, {"cvnAppPath", "Apps"}},
     Arguments{"-a", "R/Corvane.app", "--args", "ManualProtection"},
     {"launchCVN2", "name: Corvane", "appPath = R/Corvane.app\n"}},
    {"no model, USB: beside the launcher on the drive",
     0,
     1,
     {{"cvnAppName", "Corvane"}, {"cvnAppPath", "Apps/Mac"}},
     Arguments{"-a", "D/Apps/Mac/Corvane.app", "--args", "ManualProtection"},
     {"launchCVN2", "in launchCVN2(), appRootPath: Apps/Mac", "in launchCVN2(), name: Corvane.app",
      "in launchCVN2(), appPath = D/Apps/Mac/Corvane.app\n"}},
    {"no model, USB: one separator at each joint",
     0,
     1,
     {{"cvnAppName", "Corvane"}, {"cvnAppPath", "/Apps/"}},
     Arguments{"-a", "D/Apps/Corvane.app", "--args", "ManualProtection"},
     {"launchCVN2", "in launchCVN2(), appRootPath: /Apps/", "in launchCVN2(), name: Corvane.app",
      "in launchCVN2(), appPath = D/Apps/Corvane.app\n"}},
    {"no model, USB: a name ending in .app gets a second one",
     0,
     1,
     {{"cvnAppName", "Corvane.app"}, {"cvnAppPath", "Apps"}},
     Arguments{"-a", "D/Apps/Corvane.app.app", "--args", "ManualProtection"},
     {"launchCVN2", "in launchCVN2(), appRootPath: Apps", "in launchCVN2(), name: Corvane.app.app",
      "in launchCVN2(), appPath = D/Apps/Corvane.app.app\n"}},
    {"no model, USB, no cvnAppPath: the bundle's copy",
     0,
     1,
     {{"cvnAppName", "Corvane"}},
     Arguments{"-a", "R/Corvane.app", "--args", "ManualProtection"},
     {"launchCVN2", "in launchCVN3(), cvnAppPath = null\n", "in launchCVN3(), name: Corvane",
      "in launchCVN3(), appPath = R/Corvane.app\n"}},
    {"no model, no disk description",
     0,
     0,
     {{"cvnAppName", "Corvane"}},
     std::nullopt,
     {"launchCVN2", kNothingStarted}},
    {"no model, no registry entry",
     0,
     -1,
     {{"cvnAppName", "Corvane"}},
     std::nullopt,
     {"launchCVN2", kNothingStarted}},
    {"cvnAppName missing",
     1,
     1,
     {{"cvnAppPath", "Apps"}},
     std::nullopt,
     {"launchCVN2", kNothingStarted}},
    {"cvnAppName not one path component",
     1,
     1,
     {{"cvnAppName", "../Corvane"}},
     std::nullopt,
     {"launchCVN2", kNothingStarted}},
    // The system would read the name only up to the NUL: "Corvane".
    {"cvnAppName holding a NUL byte",
     1,
     1,
     {{"cvnAppName", std::string("Corvane\0x", 9)}},
     std::nullopt,
     {"launchCVN2", kNothingStarted}},
    {"cvnAppName empty on the drive route",
     0,
     1,
     {{"cvnAppName", ""}, {"cvnAppPath", "Apps"}},
     std::nullopt,
     {"launchCVN2", "in launchCVN2(), appRootPath: Apps", kNothingStarted}},
    {"cvnAppName \"..\" without cvnAppPath",
     0,
     1,
     {{"cvnAppName", ".."}},
     std::nullopt,
     {"launchCVN2", "in launchCVN3(), cvnAppPath = null\n", kNothingStarted}},
    {"no such application in the bundle",
     2,
     2,
     {{"cvnAppName", "Missing"}},
     std::nullopt,
     {"launchCVN2", "name: Missing", "appPath = (null)\n", kNothingStarted}},
};

// Replaces a mark only at the very start of an argument or right after a known log prefix, so an
// "R/" or "D/" elsewhere in a text stays as it is.
std::string expand(const std::string& text, const TestHost& t) {
  // Dropping one character keeps the slash: "R/Corvane.app" becomes the resources path followed by
  // "/Corvane.app".
  if (text.rfind("R/", 0) == 0) return t.resourcesPath() + text.substr(1);
  if (text.rfind("D/", 0) == 0) return t.drive() + text.substr(1);
  for (const char* tag : {"appPath = R/", "in launchCVN3(), appPath = R/"}) {
    std::string prefix(tag);
    if (text.rfind(prefix, 0) == 0) {
      // The prefix loses its last two characters, "R/", and the text is taken up again at the
      // slash. For "appPath = R/Corvane.app\n" the prefix has 12 characters, so 10 are kept, the
      // resources path follows, and the text goes on from index 11 with "/Corvane.app\n".
      return prefix.substr(0, prefix.size() - 2) + t.resourcesPath() +
             text.substr(prefix.size() - 1);
    }
  }
  // Log lines with this prefix belong to the drive route, so here the mark stands for the device
  // path and not for the resources.
  std::string drivePrefix = "in launchCVN2(), appPath = D/";
  if (text.rfind(drivePrefix, 0) == 0) {
    return "in launchCVN2(), appPath = " + t.drive() + text.substr(drivePrefix.size() - 1);
  }
  return text;
}

// Each row gets its own host, opener and dispatch, so neither calls nor log lines carry over. The
// recording opener starts nothing, which lets the table name applications on the drive that this
// test never creates.
TEST(LaunchCVN2, PathAndArgumentsForEachModelAndDrive) {
  for (const auto& c : kLaunchCases) {
    SCOPED_TRACE(c.name);
    TestHost t;
    // The test puts just this one application into the bundle, which is what makes the row named
    // "Missing" log a null path.
    std::filesystem::create_directories(t.resourcesPath() + "/Corvane.app/Contents/MacOS");
    RecordingOpener opener;
    // Has to wrap the host's dispatch before the pointer is replaced below, or it would forward to
    // itself. Declared after the opener, it is destroyed first, so its queues are let go while the
    // opener still exists.
    TrackingDispatch dispatch(*t.host.dispatch);
    t.host.opener = &opener;
    t.host.dispatch = &dispatch;
    cvn::AppDelegate delegate(t.host);
    delegate._gp_cvnModelType = c.modelType;
    delegate.gDeviceType = c.deviceType;
    for (const auto& [key, value] : c.settings) delegate.dictionary[key] = value;

    // The task waits in the opener; launchCVN2 has returned all the same.
    opener.hold();
    delegate.launchCVN2();
    // One queue is expected in every row, including those that start nothing: the decision not to
    // start is made after the queue exists.
    ASSERT_EQ(dispatch.queues.size(), 1u);
    EXPECT_EQ(dispatch.queues[0]->label(), "cvnQueue");
    // Rows that expect no call skip this wait, as there is nothing to wait for. Their proof is the
    // empty call list after the drain.
    bool called = !c.arguments || waitFor([&] { return !opener.calls().empty(); });
    // Comes before the assertion, because a failed ASSERT leaves the test and would otherwise
    // leave the task blocked in the opener.
    opener.release();
    ASSERT_TRUE(called);
    // Only after the drain are the calls and log lines complete. Checking earlier could miss a
    // late call or a line still to be written.
    ASSERT_TRUE(TrackingDispatch::drain(*dispatch.queues[0]));

    if (c.arguments) {
      Arguments expected;
      for (const auto& argument : *c.arguments) expected.push_back(expand(argument, t));
      // Comparing the whole list also shows that the opener was called exactly once.
      EXPECT_EQ(opener.calls(), std::vector<Arguments>{expected});
    } else {
      EXPECT_TRUE(opener.calls().empty());
    }
    auto lines = launchLines(t.log);
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i] == std::string(kNothingStarted)) {
        EXPECT_THAT(lines[i], testing::StartsWith(kNothingStarted));
        EXPECT_THAT(lines[i], testing::EndsWith("nothing started\n"));
      } else {
        EXPECT_EQ(lines[i], expand(c.lines[i], t));
      }
    }
  }
}

// --- the real opener and real programs ---------------------------------------

pid_t pidFrom(const std::string& pidFile) {
  // Stays 0 if no pid turns up in time. Callers must assert that it is positive before going on,
  // since kill() with 0 would signal the test's own process group.
  pid_t pid = 0;
  waitFor([&] {
    // The program writes the file some time after it was started, and text without a number reads
    // as 0, so the poll goes on until a real pid is there.
    pid = std::atoi(readFile(pidFile).c_str());
    return pid > 0;
  });
  return pid;
}

// Each item is ended by a NUL, not merely separated by one, so empty items survive: "a\0\0b\0"
// gives "a", "" and "b". Bytes after the last NUL are dropped.
std::vector<std::string> nulSeparated(const std::string& bytes) {
  std::vector<std::string> items;
  std::string item;
  for (char c : bytes) {
    if (c == '\0') {
      items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

std::string link(const std::string& path) {
  // With an error code, a link that cannot be read gives an empty string instead of an exception,
  // and the caller's comparison then fails with a readable message.
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The session id: the sixth field of /proc/<pid>/stat, after the name.
long sessionOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself hold blanks or ")", so the fields are counted
  // from the last ")". For "42 (a) b) S 1 42 42" reading starts at "S" and the session is the last
  // 42.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  fields >> state >> ppid >> pgrp >> session;
  return session;
}

// An ended process keeps its /proc entry until its parent has waited for it, so a missing entry
// shows that it was reaped and not just that it ended.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Ends a started program and waits until the opener has reaped it: a
// program of ours that stays a zombie would never leave /proc.
void endAndExpectReaped(pid_t pid) {
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitFor([pid] { return gone(pid); })) << "pid " << pid << " left as a zombie";
}

TEST(LaunchCVN2, StartsTheApplicationAtAPathWithShellCharacters) {
  // No model on a USB drive: the path is built from the settings, and none of
  // its characters may change what is run.
  TestHost t;
  const std::string folder = "Mac \"Apps\" 'q' $HOME `id` $(id) ;&|*";
  const std::string name = "Cor vane \"x\" $PATH `true`";
  const std::string records = t.dir / "args";
  const std::string pidFile = t.dir / "pid";
  // The configuration file tells the fake program where to write its arguments and its pid, which
  // is how the test learns about a process it did not start itself.
  std::string bundle = testing_support::makeBundle(
      t.drive() + "/" + folder, name, "2.corvane.orl.quill.app", testing_support::fakeAppProgram(),
      {{"fakeapp.conf", "record_args=" + records + "\npid_file=" + pidFile + "\n"}});
  TrackingDispatch dispatch(*t.host.dispatch);
  t.host.dispatch = &dispatch;
  cvn::AppDelegate delegate(t.host);
  delegate._gp_cvnModelType = 0;
  delegate.gDeviceType = 1;
  delegate.dictionary["cvnAppName"] = name;
  delegate.dictionary["cvnAppPath"] = folder;

  delegate.launchCVN2();
  ASSERT_EQ(dispatch.queues.size(), 1u);
  // Once the queue is drained the opener has been called, so what remains to wait for is the
  // program writing its pid.
  ASSERT_TRUE(TrackingDispatch::drain(*dispatch.queues[0]));
  pid_t pid = pidFrom(pidFile);
  ASSERT_GT(pid, 0) << testing::PrintToString(t.log.lines());

  // The link names the file the kernel really runs. It equals the literal path only if no quote,
  // dollar sign or backquote was interpreted on the way.
  EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/exe"), bundle + "/Contents/MacOS/" + name);
  EXPECT_EQ(nulSeparated(readFile(records)), std::vector<std::string>{"ManualProtection"});
  EXPECT_TRUE(t.log.has("in launchCVN2(), appPath = " + bundle + "\n"));
  endAndExpectReaped(pid);
}

// A fakeapp bundle that records its arguments and pid; returns its path.
std::string recordingBundle(const TestHost& t, const std::string& name,
                            const std::string& infoPlist = {}) {
  std::string bundle = testing_support::makeBundle(
      t.dir / "apps", name, "com.example.Probe", testing_support::fakeAppProgram(),
      {{"fakeapp.conf", "record_args=" + t.dir / "args" + "\npid_file=" + t.dir / "pid" + "\n"}});
  // An empty text leaves the bundle as makeBundle made it.
  if (!infoPlist.empty()) writeFile(bundle + "/Contents/Info.plist", infoPlist);
  return bundle;
}

TEST(SpawnOpener, HandsOverArgumentsEnvironmentAndNothingElse) {
  TestHost t;
  std::string bundle = recordingBundle(t, "Probe");
  // The full environment the program may have. The later check compares all of it, so any variable
  // leaking in from the test process would fail.
  const std::vector<std::string> environment{"CVN_PROBE=a b", "PATH=/usr/bin:/bin"};
  host::SpawnOpener opener(environment);
  // The empty argument and the line break show that nothing is dropped or split. The "-a" and
  // "--args" at the end show that only the first "--args" belongs to the opener and later ones are
  // passed on.
  const Arguments given{"ManualProtection",
                        "a b",
                        "\"q\"",
                        "'s'",
                        "$HOME",
                        "`id`",
                        "$(id)",
                        "",
                        "*",
                        "x\ny",
                        "-a",
                        "--args"};
  Arguments arguments{"-a", bundle, "--args"};
  arguments.insert(arguments.end(), given.begin(), given.end());

  ASSERT_TRUE(opener.open(arguments));
  pid_t pid = pidFrom(t.dir / "pid");
  ASSERT_GT(pid, 0);
  std::string proc = "/proc/" + std::to_string(pid);

  EXPECT_EQ(nulSeparated(readFile(t.dir / "args")), given);
  // argv[0] is the executable's path.
  EXPECT_EQ(nulSeparated(readFile(proc + "/cmdline")).at(0), bundle + "/Contents/MacOS/Probe");
  EXPECT_EQ(nulSeparated(readFile(proc + "/environ")), environment);
  // A session of its own, and the launcher's streams stay the launcher's.
  EXPECT_EQ(sessionOf(pid), pid);
  // Guards against the program sharing the session of the test process, which takes the launcher's
  // place here.
  EXPECT_NE(sessionOf(pid), ::getsid(0));
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(link(proc + "/fd/" + fd), "/dev/null") << fd;
  endAndExpectReaped(pid);
}

TEST(SpawnOpener, ChoosesTheProgramToRun) {
  struct Case {
    const char* name;
    std::function<std::string(const TestHost&)> make;  // gives the path to open
    std::string program;                               // relative to the path; empty: itself
  };
  const Case cases[] = {
      {"a bundle runs its CFBundleExecutable",
       [](const TestHost& t) {
         std::string bundle = recordingBundle(t, "Probe");
         // After the rename no file has the bundle's own name, so the start can succeed only
         // through the name in the property list.
         std::filesystem::rename(bundle + "/Contents/MacOS/Probe",
                                 bundle + "/Contents/MacOS/Inner");
         writeFile(bundle + "/Contents/Info.plist",
                   testing_support::infoPlist("com.example.Probe", "Inner"));
         return bundle;
       },
       "/Contents/MacOS/Inner"},
      {"a bundle without CFBundleExecutable runs its own name",
       [](const TestHost& t) {
         return recordingBundle(t, "Probe",
                                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                "</dict></plist>");
       },
       "/Contents/MacOS/Probe"},
      {"an executable file runs as it is",
       [](const TestHost& t) {
         std::string program = t.dir / "tools/probe";
         std::filesystem::create_directories(t.dir / "tools");
         std::filesystem::copy_file(testing_support::fakeAppProgram(), program);
         // Outside a bundle the configuration goes into the folder of the copied program.
         writeFile(t.dir / "tools/fakeapp.conf",
                   "record_args=" + t.dir / "args" + "\npid_file=" + t.dir / "pid" + "\n");
         return program;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case means a new folder, so a pid file from the case before cannot be taken
    // for this one's.
    TestHost t;
    std::string path = c.make(t);
    ASSERT_TRUE(t.host.opener->open({"-a", path, "--args", "ManualProtection"}));
    pid_t pid = pidFrom(t.dir / "pid");
    ASSERT_GT(pid, 0);
    // An empty `program` leaves the path itself, which is the case of the single executable file.
    EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/exe"), path + c.program);
    EXPECT_EQ(nulSeparated(readFile(t.dir / "args")), Arguments{"ManualProtection"});
    endAndExpectReaped(pid);
  }
}

TEST(SpawnOpener, ReapsAProgramThatEndsOnItsOwn) {
  TestHost t;
  std::string bundle = testing_support::makeBundle(
      t.dir / "apps", "Brief", "com.example.Brief", testing_support::fakeAppProgram(),
      {{"fakeapp.conf", "pid_file=" + t.dir / "pid" + "\nexit_after_ms=0\n"}});
  ASSERT_TRUE(t.host.opener->open({"-a", bundle}));
  pid_t pid = pidFrom(t.dir / "pid");
  ASSERT_GT(pid, 0);
  // Nothing is killed here: the opener has to notice the exit by itself. The pid can still be read
  // because the file outlives the program that wrote it.
  EXPECT_TRUE(waitFor([pid] { return gone(pid); })) << "pid " << pid << " left as a zombie";
}

TEST(SpawnOpener, RefusesWhatCannotBeStarted) {
  TestHost t;
  // A bundle that does start, so the cases using it fail for the shape of their arguments alone: a
  // missing "-a", or a word where "--args" should be.
  std::string good = recordingBundle(t, "Probe");
  std::string empty = t.dir / "apps/Empty.app";
  std::filesystem::create_directories(empty + "/Contents/MacOS");
  // Without an execute bit, what is neither a program of this machine nor
  // a script.
  std::string notExecutable = t.dir / "plain";
  writeFile(notExecutable, "text\n");
  std::string cutElf = t.dir / "cut-elf";
  // The literal is in two pieces because a hex escape takes every hex digit that follows, and the
  // "E" of "ELF" would be read as part of it.
  writeFile(cutElf,
            "\x7f"
            "ELF");
  std::string escaping = testing_support::makeBundle(t.dir / "apps", "Escape", "com.example.E",
                                                     testing_support::fakeAppProgram());
  writeFile(escaping + "/Contents/Info.plist",
            testing_support::infoPlist("com.example.E", "../../../plain"));
  // Leaves no program under the bundle's own name that could be started instead of the one the
  // property list names.
  std::filesystem::remove(escaping + "/Contents/MacOS/Escape");

  const Arguments cases[] = {
      {"-a", t.dir / "missing.app", "--args", "ManualProtection"},
      {"-a", empty},
      {"-a", notExecutable},
      {"-a", cutElf},
      {"-a", escaping},
      {"-a"},
      {good},
      {"-a", good, "ManualProtection"},
      {},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_FALSE(t.host.opener->open(arguments));
  }
  // The working bundle would write this file, so finding it would mean that a refused call had
  // started the program all the same.
  EXPECT_FALSE(std::filesystem::exists(t.dir / "pid"));
}

// A drive may give its files no execute bit (FAT as desktops mount it). A
// program of this machine then runs through its loader, a script through
// the interpreter its first line names, and each sees the argv that a
// direct start gives it; the snapshot knows the program as its bundle's.
TEST(SpawnOpener, StartsWhatHasNoExecuteBitAsADirectStartWould) {
  struct Kind {
    const char* what;
    std::string program;  // empty: fakeapp
  };
  const Kind kinds[] = {
      {"an ELF program", ""},
      {"a script",
       "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >\"$ARGV_FILE\".new\n"
       "mv \"$ARGV_FILE\".new \"$ARGV_FILE\"\n"},
      {"a script whose interpreter takes an argument",
       "#!/bin/sh -eu\nprintf '%s\\n' \"$0\" \"$@\" >\"$ARGV_FILE\".new\n"
       "mv \"$ARGV_FILE\".new \"$ARGV_FILE\"\n"},
  };
  // The test's own pid makes the identifier differ between test processes running side by side, so
  // the snapshot below can expect exactly one match.
  const std::string identifier = "org.cvn.test." + std::to_string(::getpid()) + ".noexec";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // Both runs are stored in the same form, argv[0] first and then the arguments, and compared
    // after the inner loop.
    std::vector<std::string> seen[2];  // [0]: with the bit, [1]: without
    for (int withoutBit = 0; withoutBit < 2; ++withoutBit) {
      TestHost t;
      const std::string argvFile = t.dir / "argv";
      std::string bundle = testing_support::makeBundle(
          t.dir / "apps", "Probe", identifier, testing_support::fakeAppProgram(),
          {{"fakeapp.conf", "record_argv0=" + t.dir / "argv0" + "\nrecord_args=" + t.dir / "args" +
                                "\npid_file=" + t.dir / "pid" + "\n"}});
      const std::string exe = bundle + "/Contents/MacOS/Probe";
      if (!kind.program.empty()) writeFile(exe, kind.program);
      ::chmod(exe.c_str(), withoutBit ? 0644 : 0755);
      // The scripts learn their output file from the environment, so the argument list under test
      // stays free of anything added for the test.
      host::SpawnOpener opener({"ARGV_FILE=" + argvFile, "PATH=/usr/bin:/bin"});
      ASSERT_TRUE(opener.open({"-a", bundle, "--args", "ManualProtection", "a b", "-m=TapKey"}));
      if (kind.program.empty()) {
        pid_t pid = pidFrom(t.dir / "pid");
        ASSERT_GT(pid, 0);
        seen[withoutBit] = nulSeparated(readFile(t.dir / "args"));
        // The fake program records argv[0] in a file of its own. Putting it in front gives the
        // same layout as the scripts, which print "$0" before "$@".
        seen[withoutBit].insert(seen[withoutBit].begin(), readFile(t.dir / "argv0"));
        // Found as its bundle's application however it was started.
        host::ProcProcesses processes;
        // The snapshot has to be taken while the program is alive, hence before
        // endAndExpectReaped.
        auto apps = processes.runningApplicationsWithBundleIdentifier(identifier);
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps[0].processIdentifier, pid);
        endAndExpectReaped(pid);
      } else {
        // The script writes to a ".new" file and then renames it within the same folder, so once
        // this name exists the content is complete.
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(argvFile); }));
        std::istringstream lines(readFile(argvFile));
        // The script prints one argument per line, so "a b" arriving as one line shows that it was
        // not split.
        for (std::string line; std::getline(lines, line);) seen[withoutBit].push_back(line);
      }
    }
    const std::string exe = "/apps/Probe.app/Contents/MacOS/Probe";
    // Must hold before the first element is used and the rest is taken from begin() + 1.
    ASSERT_FALSE(seen[0].empty());
    EXPECT_NE(seen[0][0].find(exe), std::string::npos) << seen[0][0];
    EXPECT_EQ(std::vector<std::string>(seen[0].begin() + 1, seen[0].end()),
              (Arguments{"ManualProtection", "a b", "-m=TapKey"}));
    // The same but for the temporary folder each run had.
    ASSERT_EQ(seen[1].size(), seen[0].size());
    // Cuts off what lies before "/apps/Probe.app": T1/apps/Probe.app/Contents/MacOS/Probe and the
    // same path under T2 then compare equal.
    EXPECT_EQ(seen[1][0].substr(seen[1][0].find(exe)), seen[0][0].substr(seen[0][0].find(exe)));
    EXPECT_EQ(std::vector<std::string>(seen[1].begin() + 1, seen[1].end()),
              std::vector<std::string>(seen[0].begin() + 1, seen[0].end()));
  }
}

TEST(SpawnOpener, ReadsTheInterpreterLineAsTheKernelDoes) {
  struct Case {
    const char* what;
    std::string head;
    // Empty when the parser has to reject the text.
    std::optional<host::ScriptLine> line;
  };
  const Case cases[] = {
      {"interpreter alone", "#!/bin/sh\necho\n", host::ScriptLine{"/bin/sh", std::nullopt}},
      {"blanks around", "#! \t/bin/sh \t\n", host::ScriptLine{"/bin/sh", std::nullopt}},
      {"the rest is one argument", "#!/usr/bin/env  -S a  b \n",
       host::ScriptLine{"/usr/bin/env", std::string("-S a  b")}},
      {"a file that is only the line", "#!/bin/sh", host::ScriptLine{"/bin/sh", std::nullopt}},
      {"no interpreter", "#!  \n", std::nullopt},
      {"not a script", "echo\n", std::nullopt},
      {"a line longer than the kernel reads",
       "#!/bin/" + std::string(host::kInterpreterLineBytes, 's'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string_view head = c.head;
    // Gives the parser no more than the limit. The long case has 7 characters before its run of
    // "s", so the cut leaves a full buffer without a line end, which is rejected. The short
    // "#!/bin/sh" also has no line end but does not fill the buffer, and is accepted.
    head = head.substr(0, host::kInterpreterLineBytes);
    std::optional<host::ScriptLine> line = host::parseInterpreterLine(head);
    // Once both agree on having a value, the expected line can be dereferenced whenever the parsed
    // one is set.
    ASSERT_EQ(line.has_value(), c.line.has_value());
    if (line) {
      EXPECT_EQ(line->interpreter, c.line->interpreter);
      // The argument keeps its inner blanks and loses the trailing one: "-S a  b " becomes "-S a
      // b", still a single argument.
      EXPECT_EQ(line->argument, c.line->argument);
    }
  }
}

}  // namespace
