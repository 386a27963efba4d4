// Running applications, forced termination and the process lookup, on real
// processes: the fakeapp program copied into temporary bundles, seen through
// the real /proc.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "host/elf_file.h"
#include "host/plist.h"
#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::TestHost;

constexpr auto kDeadline = 10s;

bool pollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = kDeadline) {
  return testing_support::waitFor(condition, deadline);
}

// The state letter of a process, '?' once /proc has no entry for it.
char processState(pid_t pid) {
  std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

// The processes a test starts. Whatever is still running at the end is
// killed, and every child is reaped, so nothing outlives the test.
using testing_support::Children;

// A bundle <root>/<name>.app whose executable <name> is fakeapp.
std::string fakeBundle(const std::string& root, const std::string& name,
                       const std::string& identifier) {
  return testing_support::makeBundle(root, name, identifier, testing_support::fakeAppProgram());
}

std::string executableOf(const std::string& bundle, const std::string& name) {
  return bundle + "/Contents/MacOS/" + name;
}

// A live program of a watched application that this test did not start, or
// empty. The watched identifiers are fixed, so another program playing the
// main application or QuickHop (a test of another build running beside this
// one) would be seen as well; the tests of those identifiers step aside then
// rather than report a fault that is not there. (Inside one test run, the
// tests that start bundle programs never overlap.)
std::string foreignWatchedApplication(const Children& children) {
  const std::string watched[] = {cvn::kCvnBundleIdentifier, cvn::kCvnBundleIdentifierLegacy,
                                 cvn::kQuickHopBundleIdentifier};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::error_code error;
    std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
    size_t macos = exe.rfind("/Contents/MacOS/");
    if (error || macos == std::string::npos) continue;
    if (children.owns(pid) || processState(pid) == 'Z') continue;
    auto info = host::plist::Document::readFile(exe.substr(0, macos) + "/Contents/Info.plist");
    auto identifier = info ? info->textValue("CFBundleIdentifier") : std::nullopt;
    if (identifier &&
        std::find(std::begin(watched), std::end(watched), *identifier) != std::end(watched)) {
      return name + " " + exe;
    }
  }
  return {};
}

// An identifier no other program on the machine carries, for the cases that
// end processes: only this test's own children can match it.
std::string privateIdentifier(const std::string& tail) {
  return "org.cvn.test." + std::to_string(::getpid()) + "." + tail;
}

// --- the two running-application tests --------------------------------------

struct RunningCase {
  const char* what;
  std::vector<std::string> identifiers;  // one running application each
  bool cvnRunning;
  bool quickHopRunning;
  const char* expectedLine;  // the one line logged, nullptr: none
};

TEST(RunningApps, RecognisesTheWatchedApplicationsByIdentifier) {
  const RunningCase cases[] = {
      {"main application, first identifier",
       {"2.corvane.orl.quill.app"},
       true,
       false,
       "appIdentifier = 2.corvane.orl.quill.app is running"},
      {"main application, second identifier",
       {"com.yourcompany.Corvane"},
       true,
       false,
       "appIdentifier = com.yourcompany.Corvane is running"},
      {"QuickHop",
       {"com.yourcompany.quickHop"},
       false,
       true,
       "appIdentifier = com.yourcompany.quickHop is running"},
      {"letter case differs",
       {"com.yourcompany.corvane", "com.yourcompany.QuickHop"},
       false,
       false,
       nullptr},
      {"no identifier at all", {""}, false, false, nullptr},
      {"nothing of ours runs", {}, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHost t;
    Children children(t.dir);
    int n = 0;
    for (const auto& identifier : c.identifiers) {
      std::string name = "App" + std::to_string(++n);
      std::string bundle = fakeBundle(t.dir / "apps", name, identifier);
      ASSERT_GT(children.start(executableOf(bundle, name)), 0);
    }
    cvn::AppDelegate delegate(t.host);
    bool cvnRunning = delegate.checkCvn2IsRunning();
    bool quickHopRunning = delegate.checkQuickHopIsRunning();
    if (auto foreign = foreignWatchedApplication(children); !foreign.empty()) {
      GTEST_SKIP() << "another program plays a watched application: " << foreign;
    }
    EXPECT_EQ(cvnRunning, c.cvnRunning);
    EXPECT_EQ(quickHopRunning, c.quickHopRunning);
    std::vector<std::string> expected;
    if (c.expectedLine) expected.push_back(c.expectedLine);
    EXPECT_EQ(t.log.lines(), expected);
  }
}

TEST(RunningApps, OnlyTheFirstInstanceInTheSnapshotIsLogged) {
  TestHost t;
  Children children(t.dir);
  std::string legacy = fakeBundle(t.dir / "a", "Corvane", "com.yourcompany.Corvane");
  std::string current = fakeBundle(t.dir / "b", "Corvane", "2.corvane.orl.quill.app");
  pid_t legacyPid = children.start(executableOf(legacy, "Corvane"));
  pid_t currentPid = children.start(executableOf(current, "Corvane"));
  pid_t secondCurrentPid = children.start(executableOf(current, "Corvane"));
  ASSERT_GT(legacyPid, 0);
  ASSERT_GT(currentPid, 0);
  ASSERT_GT(secondCurrentPid, 0);

  cvn::AppDelegate delegate(t.host);
  bool running = delegate.checkCvn2IsRunning();
  if (auto foreign = foreignWatchedApplication(children); !foreign.empty()) {
    GTEST_SKIP() << "another program plays a watched application: " << foreign;
  }
  EXPECT_TRUE(running);
  // The snapshot runs in ascending pid order: the lowest pid decides which
  // identifier is named, whichever of the two identifiers comes first in the
  // table.
  pid_t first = std::min({legacyPid, currentPid, secondCurrentPid});
  std::string identifier =
      first == legacyPid ? "com.yourcompany.Corvane" : "2.corvane.orl.quill.app";
  EXPECT_EQ(t.log.lines(),
            std::vector<std::string>{"appIdentifier = " + identifier + " is running"});
}

// --- what counts as a running application ------------------------------------

TEST(RunningApps, AnApplicationIsAProgramDirectlyInsideABundle) {
  TestHost t;
  Children children(t.dir);
  const std::string id = privateIdentifier("layout");

  // The main application kept inside the launcher's own resources: the
  // innermost bundle is the application.
  std::string outer = fakeBundle(t.dir / "drive", "Start", id + ".outer");
  std::string inner = fakeBundle(outer + "/Contents/Resources", "Corvane", id + ".inner");
  pid_t innerPid = children.start(executableOf(inner, "Corvane"));

  // A program in a sub-folder of Contents/MacOS is no application of the
  // bundle.
  std::string deep = fakeBundle(t.dir / "deep", "Deep", id + ".deep");
  fs::create_directories(deep + "/Contents/MacOS/helpers");
  fs::copy_file(testing_support::fakeAppProgram(), deep + "/Contents/MacOS/helpers/Deep");
  pid_t deepPid = children.start(deep + "/Contents/MacOS/helpers/Deep");

  // A binary Info.plist is read as well as an XML one.
  std::string binary = fakeBundle(t.dir / "bin", "Binary", "");
  {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string((id + ".binary").c_str()));
    char* data = nullptr;
    uint32_t size = 0;
    plist_to_bin(dict, &data, &size);
    testing_support::writeFile(binary + "/Contents/Info.plist", std::string(data, size));
    plist_to_bin_free(data);
    plist_free(dict);
  }
  pid_t binaryPid = children.start(executableOf(binary, "Binary"));

  // A process that has ended but was not yet collected by its parent.
  std::string gone = fakeBundle(t.dir / "gone", "Gone", id + ".gone");
  pid_t gonePid = children.start(executableOf(gone, "Gone"));
  ASSERT_GT(innerPid, 0);
  ASSERT_GT(deepPid, 0);
  ASSERT_GT(binaryPid, 0);
  ASSERT_GT(gonePid, 0);
  ASSERT_EQ(t.processes->runningApplicationsWithBundleIdentifier(id + ".gone").size(), 1u);
  ::kill(gonePid, SIGKILL);
  ASSERT_TRUE(pollUntil([&] { return processState(gonePid) == 'Z'; }));

  std::vector<std::pair<std::string, int32_t>> ours;
  for (const auto& app : t.processes->runningApplications()) {
    if (app.bundleIdentifier && app.bundleIdentifier->rfind(id, 0) == 0) {
      ours.emplace_back(*app.bundleIdentifier, app.processIdentifier);
    }
  }
  std::vector<std::pair<std::string, int32_t>> expected{{id + ".inner", innerPid},
                                                        {id + ".binary", binaryPid}};
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(ours, expected);
  children.reap(gonePid);
}

// --- programs started through their loader ------------------------------------

std::optional<std::string> identifierOf(host::Processes& processes, pid_t pid) {
  for (const auto& app : processes.runningApplications()) {
    if (app.processIdentifier == pid) return app.bundleIdentifier.value_or("(none)");
  }
  return std::nullopt;  // not an application
}

// Started as `<loader> [options] <program> <arguments>` in `folder`; returns
// once the program runs as itself (it wrote `pidFile`), or -1.
pid_t startThroughLoader(Children& children, const std::string& folder,
                         std::vector<std::string> argv, const std::string& pidFile) {
  argv.push_back("--fake-pid_file=" + pidFile);
  std::vector<char*> words;
  for (auto& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  children.adopt(pid);
  if (!pollUntil([&] { return fs::exists(pidFile); })) return -1;
  return pid;
}

// A program started through its loader (as from a drive that gives no
// execute bit) has the loader as its executable; it is still its bundle's
// application, found and ended as one started directly.
TEST(RunningApps, AProgramStartedThroughItsLoaderIsItsBundlesApplication) {
  TestHost t;
  Children children(t.dir);
  const std::string id = privateIdentifier("loader");
  std::string bundle = fakeBundle(t.dir / "drive", "Corvane", id);
  const std::string exe = executableOf(bundle, "Corvane");
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  auto elf = host::elf::readElfFile(exe, nullptr);
  ASSERT_TRUE(elf && elf->interpreter);
  const std::string loader = *elf->interpreter;

  // Named in full after the loader's own options, and by a path relative to
  // the folder it was started in.
  pid_t named = startThroughLoader(
      children, t.dir.path(), {loader, "--argv0", "Corvane", "--inhibit-cache", exe}, t.dir / "p1");
  pid_t relative =
      startThroughLoader(children, bundle + "/Contents", {loader, "MacOS/Corvane"}, t.dir / "p2");
  // The loader running a program outside any bundle is no application.
  fs::create_directories(t.dir / "tools");
  fs::copy_file(testing_support::fakeAppProgram(), t.dir / "tools/helper");
  pid_t outside =
      startThroughLoader(children, t.dir.path(), {loader, t.dir / "tools/helper"}, t.dir / "p3");
  ASSERT_GT(named, 0);
  ASSERT_GT(relative, 0);
  ASSERT_GT(outside, 0);

  std::vector<int32_t> found;
  for (const auto& app : t.processes->runningApplicationsWithBundleIdentifier(id)) {
    found.push_back(app.processIdentifier);
  }
  EXPECT_EQ(found, (std::vector<int32_t>{std::min(named, relative), std::max(named, relative)}));
  EXPECT_EQ(identifierOf(*t.processes, outside), std::nullopt);

  cvn::erminateApp(t.host, id);
  for (pid_t pid : {named, relative}) {
    int status = children.reap(pid);
    ASSERT_NE(status, -1) << "pid " << pid << " still runs";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "pid " << pid;
  }
  EXPECT_TRUE(t.processes->runningApplicationsWithBundleIdentifier(id).empty());
}

TEST(RunningApps, TheProgramALoaderCommandLineStarts) {
  auto words = [](const std::vector<std::string>& list) {
    std::string line;
    for (const auto& word : list) line += word + '\0';
    return line;
  };
  const std::string exe = "/media/u/STICK/Start.app/Contents/Resources/C.app/Contents/MacOS/C";
  struct Case {
    const char* what;
    std::string cmdline;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"the program alone", words({"/lib64/ld-linux-x86-64.so.2", exe, "ManualProtection"}), exe},
      {"after options with and without a value",
       words({"ld.so", "--argv0", "/a b", "--library-path", "/l", "--inhibit-cache", "--preload",
              "x.so", "./C.app/Contents/MacOS/C", "--argv0"}),
       "./C.app/Contents/MacOS/C"},
      {"--list runs no program", words({"ld.so", "--list", exe}), std::nullopt},
      {"--verify runs no program", words({"ld.so", "--verify", exe}), std::nullopt},
      {"an option it does not know", words({"ld.so", "--frobnicate", exe}), std::nullopt},
      {"a name without a slash", words({"ld.so", "C"}), std::nullopt},
      {"a value with nothing after it", words({"ld.so", "--argv0"}), std::nullopt},
      {"cut short inside the program", words({"ld.so", "--argv0", "C"}) + exe, std::nullopt},
      {"the loader alone", words({"ld.so"}), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host::programOfLoaderCommand(c.cmdline), c.program);
  }
}

// --- what a process is, once seen -----------------------------------------------

TEST(RunningApps, AProcessKeepsTheIdentifierItWasFirstSeenWith) {
  TestHost t;
  Children children(t.dir);
  const std::string id = privateIdentifier("kept");
  std::string bundle = fakeBundle(t.dir / "apps", "Corvane", id);
  pid_t first = children.start(executableOf(bundle, "Corvane"));
  ASSERT_GT(first, 0);
  ASSERT_EQ(identifierOf(*t.processes, first), id);

  // A new Info.plist changes nothing for the running process, only for one
  // started afterwards.
  testing_support::writeFile(bundle + "/Contents/Info.plist",
                             testing_support::infoPlist(id + ".new", "Corvane"));
  pid_t second = children.start(executableOf(bundle, "Corvane"));
  ASSERT_GT(second, 0);
  EXPECT_EQ(identifierOf(*t.processes, first), id);
  EXPECT_EQ(identifierOf(*t.processes, second), id + ".new");

  // Renamed so that it is no bundle any more (as a drive lazily unmounted
  // leaves no path to it either): both stay what they were; a program
  // started from there now is no application.
  fs::rename(bundle, t.dir / "apps/Corvane.app.old");
  std::string moved = t.dir / "apps/Corvane.app.old/Contents/MacOS/Corvane";
  pid_t third = children.start(moved);
  ASSERT_GT(third, 0);
  EXPECT_EQ(identifierOf(*t.processes, first), id);
  EXPECT_EQ(identifierOf(*t.processes, second), id + ".new");
  EXPECT_EQ(identifierOf(*t.processes, third), std::nullopt);

  // Once ended, it is gone, renamed or not.
  children.end(first);
  EXPECT_EQ(identifierOf(*t.processes, first), std::nullopt);
  EXPECT_EQ(identifierOf(*t.processes, second), id + ".new");
}

// --- property lists no real application has --------------------------------------

// A binary property list, written by hand (libplist itself recurses on deep
// lists): a dictionary with CFBundleIdentifier and "Deep", an array `levels`
// deep in which each array refers `fanOut` times to the next.
std::string deepBinaryInfo(const std::string& identifier, int levels, int fanOut) {
  auto be = [](uint64_t value, int size) {
    std::string out(static_cast<size_t>(size), '\0');
    for (int i = size - 1; i >= 0; --i, value >>= 8) out[static_cast<size_t>(i)] = char(value);
    return out;
  };
  auto head = [&](unsigned type, uint64_t n) {
    if (n < 15) return std::string(1, char(type << 4 | n));
    return std::string{char(type << 4 | 0xF), char(0x12)} + be(n, 4);
  };
  auto ref = [&](uint64_t object) { return be(object, 4); };
  auto ascii = [&](const std::string& text) { return head(0x5, text.size()) + text; };
  std::vector<std::string> objects = {
      head(0xD, 2) + ref(1) + ref(2) + ref(3) + ref(4),
      ascii("CFBundleIdentifier"),
      ascii("Deep"),
      ascii(identifier),
  };
  for (int level = 0; level < levels; ++level) {
    std::string array = head(0xA, static_cast<uint64_t>(fanOut));
    for (int i = 0; i < fanOut; ++i) array += ref(objects.size() + 1);
    objects.push_back(array);
  }
  objects.push_back(head(0xA, 0));
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    offsets += be(out.size(), 4);
    out += object;
  }
  uint64_t table = out.size();
  out += offsets;
  out += std::string(6, '\0') + char(4) + char(4) + be(objects.size(), 8) + be(0, 8) + be(table, 8);
  return out;
}

std::string deepXmlInfo(const std::string& identifier, int levels) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
      "<key>CFBundleIdentifier</key><string>" +
      identifier + "</string><key>Deep</key>";
  xml.reserve(xml.size() + static_cast<size_t>(levels) * 15 + 32);
  for (int i = 0; i < levels; ++i) xml += "<array>";
  for (int i = 0; i < levels; ++i) xml += "</array>";
  return xml + "</dict>\n</plist>\n";
}

TEST(RunningApps, AnInfoPlistBeyondBoundsGivesNoIdentifier) {
  TestHost t;
  Children children(t.dir);
  const std::string id = privateIdentifier("bounds");
  struct Case {
    const char* what;
    std::string info;
  } cases[] = {
      // libplist parses this for tens of seconds, then recurses until the
      // stack ends.
      {"binary, 100 000 levels (900 KB)", deepBinaryInfo(id + ".binary", 100000, 1)},
      // Every reference is parsed anew: 2^40 arrays.
      {"binary, 40 levels each referring twice to the next", deepBinaryInfo(id + ".dag", 40, 2)},
      // Parsed, then freed recursively until the stack ends.
      {"XML, 600 000 levels (9 MB)", deepXmlInfo(id + ".xml", 600000)},
      {"XML, 50 000 levels (750 KB)", deepXmlInfo(id + ".xml-small", 50000)},
  };
  std::vector<std::pair<pid_t, std::string>> damaged;
  for (const auto& c : cases) {
    std::string name = "Damaged" + std::to_string(damaged.size());
    std::string bundle = fakeBundle(t.dir / name, name, "");
    testing_support::writeFile(bundle + "/Contents/Info.plist", c.info);
    pid_t pid = children.start(executableOf(bundle, name));
    ASSERT_GT(pid, 0) << c.what;
    damaged.emplace_back(pid, c.what);
  }
  // Beside them, applications with ordinary lists, XML and binary, shallow
  // and a few levels deep, keep their identifiers.
  std::string sound = fakeBundle(t.dir / "sound", "Sound", id + ".sound");
  std::string nested = fakeBundle(t.dir / "nested", "Nested", "");
  testing_support::writeFile(nested + "/Contents/Info.plist",
                             deepBinaryInfo(id + ".nested", 20, 1));
  std::string nestedXml = fakeBundle(t.dir / "nestedxml", "NestedXml", "");
  testing_support::writeFile(nestedXml + "/Contents/Info.plist",
                             deepXmlInfo(id + ".nested-xml", 20));
  pid_t soundPid = children.start(executableOf(sound, "Sound"));
  pid_t nestedPid = children.start(executableOf(nested, "Nested"));
  pid_t nestedXmlPid = children.start(executableOf(nestedXml, "NestedXml"));
  ASSERT_GT(soundPid, 0);
  ASSERT_GT(nestedPid, 0);
  ASSERT_GT(nestedXmlPid, 0);

  // Two snapshots: the second finds each process as the first left it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first snapshot" : "second snapshot");
    auto apps = t.processes->runningApplications();
    auto find = [&](pid_t pid) -> const host::RunningApplication* {
      for (const auto& app : apps) {
        if (app.processIdentifier == pid) return &app;
      }
      return nullptr;
    };
    for (const auto& [pid, what] : damaged) {
      const host::RunningApplication* app = find(pid);
      ASSERT_NE(app, nullptr) << what << ": still a running application";
      EXPECT_EQ(app->bundleIdentifier, std::nullopt) << what;
    }
    const std::pair<pid_t, std::string> intact[] = {
        {soundPid, id + ".sound"}, {nestedPid, id + ".nested"}, {nestedXmlPid, id + ".nested-xml"}};
    for (const auto& [pid, identifier] : intact) {
      const host::RunningApplication* app = find(pid);
      ASSERT_NE(app, nullptr) << identifier;
      EXPECT_EQ(app->bundleIdentifier, identifier);
    }
  }
}

// --- forced termination ---------------------------------------------------------

TEST(RunningApps, ErminateAppEndsEveryInstanceAtOnce) {
  TestHost t;
  Children children(t.dir);
  const std::string id = privateIdentifier("end");
  std::string bundle = fakeBundle(t.dir / "apps", "Corvane", id);
  std::string other = fakeBundle(t.dir / "other", "Other", id + ".other");
  // SIGTERM is ignored: only an end that cannot be refused ends them.
  pid_t first = children.start(executableOf(bundle, "Corvane"), {"--fake-ignore_term=1"});
  pid_t second = children.start(executableOf(bundle, "Corvane"), {"--fake-ignore_term=1"});
  pid_t bystander = children.start(executableOf(other, "Other"));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(bystander, 0);

  cvn::erminateApp(t.host, id);

  std::vector<std::string> expected{
      "erminateApp - processIdentifier = " + std::to_string(std::min(first, second)) +
          " is running",
      "erminateApp - processIdentifier = " + std::to_string(std::max(first, second)) +
          " is running",
  };
  EXPECT_EQ(t.log.lines(), expected);
  for (pid_t pid : {first, second}) {
    int status = children.reap(pid);
    ASSERT_NE(status, -1) << "pid " << pid << " still runs";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "pid " << pid;
  }
  EXPECT_EQ(::kill(bystander, 0), 0) << "an application of another identifier was ended";
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0);

  // Nothing left with that identifier: no line, nothing ended.
  t.log.clear();
  cvn::erminateApp(t.host, id);
  EXPECT_TRUE(t.log.lines().empty());
}

// --- the process lookup -----------------------------------------------------------

TEST(RunningApps, ProcessLookupReturnsTheLastMatchUntilNoneIsLeft) {
  TestHost t;
  Children children(t.dir);
  // A name of our own (at most 15 characters) so no other program matches.
  // (with a random tail, so a leftover of an earlier run that had our pid
  // cannot match either).
  const std::string name =
      "pw" + std::to_string(::getpid()) + std::to_string(std::random_device{}() % 10000);
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    std::string bundle = fakeBundle(t.dir / ("apps" + std::to_string(i)), name, "");
    pids.push_back(children.start(executableOf(bundle, name)));
    ASSERT_GT(pids.back(), 0);
  }
  cvn::AppDelegate delegate(t.host);
  // The table runs in ascending pid order, so the last match is the highest
  // pid. Killing what is found and asking again, as the agent deployment
  // does, ends with 0: an ended process counts no more even before its
  // parent collects it.
  std::sort(pids.begin(), pids.end());
  while (!pids.empty()) {
    ASSERT_EQ(delegate.getProcessIdByName(name.c_str()), pids.back());
    ::kill(pids.back(), SIGKILL);
    ASSERT_TRUE(pollUntil([&] { return processState(pids.back()) == 'Z'; }));
    pids.pop_back();
  }
  EXPECT_EQ(delegate.getProcessIdByName(name.c_str()), 0);
  EXPECT_TRUE(t.log.lines().empty());
}

TEST(RunningApps, ProcessLookupComparesTheWholeShortCommandName) {
  TestHost t;
  Children children(t.dir);
  const std::string tag = std::to_string(::getpid() % 100000);
  // Linux keeps the first 15 characters of a program's name.
  const std::string longName = ("LongNameOfProg" + tag + "xxxxxx").substr(0, 16);
  const std::string oddName = "a) b (" + tag;  // ")" and blanks in the name
  std::string longBundle = fakeBundle(t.dir / "long", longName, "");
  std::string oddBundle = fakeBundle(t.dir / "odd", oddName, "");
  pid_t longPid = children.start(executableOf(longBundle, longName));
  pid_t oddPid = children.start(executableOf(oddBundle, oddName));
  ASSERT_GT(longPid, 0);
  ASSERT_GT(oddPid, 0);

  cvn::AppDelegate delegate(t.host);
  struct Case {
    std::string name;
    int32_t pid;
  } cases[] = {
      {longName, 0},                      // 16 characters never match here
      {longName.substr(0, 15), longPid},  // what the kernel kept
      {longName.substr(0, 14), 0},        // a prefix is no match
      {oddName, oddPid},
      {"a) b", 0},
      {"", 0},
      {"no-such-proc-" + tag, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delegate.getProcessIdByName(c.name.c_str()), c.pid) << "name \"" << c.name << "\"";
  }
}

// A /proc/<pid>/status as the kernel writes it: the state and the real,
// effective, saved and file-system uids.
std::string statusOf(uid_t realUid, char state, uid_t effectiveUid) {
  const std::string real = std::to_string(realUid), effective = std::to_string(effectiveUid);
  return std::string("Name:\tx\nUmask:\t0022\nState:\t") + state + " (x)\nTgid:\t1\n" + "Uid:\t" +
         real + "\t" + effective + "\t" + effective + "\t" + effective + "\n";
}
std::string statusOf(uid_t uid, char state) { return statusOf(uid, state, uid); }

TEST(RunningApps, ProcessLookupSeesOnlyTheUsersOwnProcesses) {
  TestHost t;
  const std::string proc = t.dir / "proc";
  const uid_t other = ::getuid() + 1000;
  struct Entry {
    const char* pid;
    std::string status;
  } entries[] = {
      {"11", statusOf(::getuid(), 'S')},
      {"12", statusOf(other, 'S')},
      // The real uid counts, not the effective one.
      {"13", statusOf(other, 'S', ::getuid())},
  };
  for (const auto& e : entries) {
    testing_support::writeFile(proc + "/" + e.pid + "/stat",
                               std::string(e.pid) + " (MountWatch) S 1 1 1 0 -1\n");
    testing_support::writeFile(proc + "/" + e.pid + "/status", e.status);
  }
  host::ProcProcesses fixture(proc);
  t.host.processes = &fixture;
  cvn::AppDelegate delegate(t.host);
  EXPECT_EQ(delegate.getProcessIdByName("MountWatch"), 11);
  auto table = fixture.processTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].pid, 11);
}

TEST(RunningApps, ProcessLookupSeesOnlySixteenCharactersOfACommandName) {
  // The kernel shows some of its own threads with names longer than 16
  // characters; a table shaped like /proc holds one.
  TestHost t;
  const std::string proc = t.dir / "proc";
  testing_support::writeFile(proc + "/10/stat", "10 (kworker/0:2-events) I 2 0 0 0 -1\n");
  testing_support::writeFile(proc + "/11/stat", "11 (MountWatch) S 1 11 11 0 -1\n");
  for (const char* pid : {"10", "11"}) {
    testing_support::writeFile(proc + "/" + pid + "/status", statusOf(::getuid(), 'S'));
  }
  host::ProcProcesses fixture(proc);
  t.host.processes = &fixture;

  cvn::AppDelegate delegate(t.host);
  struct Case {
    const char* name;
    int32_t pid;
  } cases[] = {
      {"kworker/0:2-events", 0},  // longer than 16: no command name is
      {"kworker/0:2-even", 10},   // the 16 characters that count
      {"MountWatch", 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delegate.getProcessIdByName(c.name), c.pid) << "name \"" << c.name << "\"";
  }
}

TEST(RunningApps, ProcessLookupSkipsAZombie) {
  TestHost t;
  Children children(t.dir);
  const std::string name = "zb" + std::to_string(::getpid());
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::close(ready[0]);
    ::close(release[1]);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  children.adopt(pid);
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  cvn::AppDelegate delegate(t.host);
  EXPECT_EQ(delegate.getProcessIdByName(name.c_str()), pid);
  ::close(release[1]);  // the child exits; it is not collected yet
  ASSERT_TRUE(pollUntil([&] { return processState(pid) == 'Z'; }));
  EXPECT_EQ(delegate.getProcessIdByName(name.c_str()), 0);
  for (const auto& entry : t.processes->processTable()) EXPECT_NE(entry.pid, pid);
  EXPECT_NE(children.reap(pid), -1);
}

TEST(RunningApps, SignallingANonProcessIsRefused) {
  // Pids below 1 name process groups or every process: never one process.
  // (Signal 0 only probes, so a fault here harms nothing.)
  host::ProcProcesses processes;
  for (int32_t pid : {0, -1, -static_cast<int32_t>(::getpgrp())}) {
    int error = 0;
    EXPECT_EQ(processes.kill(pid, 0, &error), -1) << pid;
    EXPECT_EQ(error, EINVAL) << pid;
  }
  int error = 0;
  EXPECT_EQ(processes.kill(::getpid(), 0, &error), 0);
}

}  // namespace
