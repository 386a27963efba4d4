// The agent's XDG autostart entry as the deployment installs it, tried with
// the programs that read such entries at log-in: desktop-file-validate,
// systemd's xdg-autostart generator (GNOME, KDE), and a whole openbox
// session on a virtual display. Also every launch list of the corpus of
// public ones, when that folder is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "host/plist.h"
#include "launcher/agent_deploy.h"
#include "launcher/app_delegate.h"
#include "launcher/autostart_entry.h"
#include "support/desktop_entry_reader.h"
#include "support/failing_files.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ae = cvn::autostart_entry;
using testing_support::entryValue;
using testing_support::makeBundle;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::TestHost;
using testing_support::unquoteExec;
using testing_support::waitFor;
using testing_support::writeFile;
using namespace std::chrono_literals;

constexpr const char *kListName = "com.yourcompany.MountWatch.plist";
constexpr const char *kEntryName = "com.yourcompany.MountWatch.desktop";
constexpr const char *kValidator = "/usr/bin/desktop-file-validate";
constexpr const char *kGenerator =
    "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

bool runnable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

std::string listXml(const std::string &version, const std::string &runAtLoad = "<true/>") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "<key>Label</key><string>com.yourcompany.MountWatch</string>\n"
         "<key>MountWatchVersion</key><string>" +
         version +
         "</string>\n"
         "<key>Program</key><string>/Users/quill/Library/MountWatch/MountWatch.app/Contents/"
         "MacOS/MountWatch</string>\n" +
         (runAtLoad.empty() ? "" : "<key>RunAtLoad</key>" + runAtLoad + "\n") +
         "<key>StandardErrorPath</key><string>/Users/quill/Library/Logs/MountWatch.err</string>\n"
         "<key>StandardOutPath</key><string>/Users/quill/Library/Logs/MountWatch.out</string>\n"
         "</dict>\n</plist>\n";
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

// Every process whose command name is MountWatch (this test's PID namespace
// shows only what it started).
std::vector<pid_t> runningAgents() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
      continue;
    }
    if (stat.substr(open + 1, close - open - 1) == "MountWatch" && stat[close + 2] != 'Z') {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

void endAgents() {
  for (pid_t pid : runningAgents()) ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitFor([] { return runningAgents().empty(); })) << "an agent outlived SIGKILL";
}

// An ExecStart= line of a unit read back as systemd reads it: the ":"
// prefix dropped, words split at blanks outside quotes, C escapes undone,
// "%%" a "%".
std::vector<std::string> unquoteExecStart(std::string line) {
  if (!line.empty() && line.front() == ':') line.erase(0, 1);
  std::vector<std::string> words;
  std::string current;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quote && c == ' ') {
      if (inWord) words.push_back(current);
      current.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (quote && c == quote) {
      quote = 0;
    } else if (!quote && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
      char next = line[++i];
      current += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      current += '%';
      ++i;
    } else {
      current += c;
    }
  }
  if (inWord) words.push_back(current);
  return words;
}

// Starts a program in the background with the given environment; its
// output goes to `log`.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setpgid(0, 0);
    std::vector<char *> args, vars;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env) vars.push_back(const_cast<char *>(e.c_str()));
    vars.push_back(nullptr);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a background program's whole process group and collects it.
void endGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// The words a shell script of the entry's wrapper runs in the end, found by
// a real shell: "command" stands for nothing, "exec" prints its words.
std::optional<std::vector<std::string>> wrappedCommand(const std::string &script) {
  auto run =
      runProgram({"/bin/sh", "-c", "alias command='true ||' exec='printf \"%s\\0\"'\neval \"$1\"",
                  "sh", script},
                 {"PATH=/usr/bin:/bin"});
  if (run.status != 0) return std::nullopt;
  std::vector<std::string> words;
  size_t start = 0, end;
  while ((end = run.output.find('\0', start)) != std::string::npos) {
    words.push_back(run.output.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A home folder (its name given by the test), a launcher bundle holding the
// agent (fakeapp, writing its pid when it starts) and its list, and the
// deployment's settings.
class AutostartTest : public ::testing::Test {
 protected:
  void useHome(const std::string &name) {
    home = t.dir / name;
    fs::create_directories(home);
    t.system.home = home;
    listPath = home + "/Library/LaunchAgents/" + kListName;
    agentExecutable = home + "/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch";
    entryPath = home + "/.config/autostart/" + kEntryName;
  }

  void SetUp() override {
    delegate.dictionary = {
        {"mountWatchAppPath", "Library/MountWatch"},
        {"mountWatchAppName", "MountWatch.app"},
        {"mountWatchInfoPath", "Library/LaunchAgents"},
        {"mountWatchInfoName", kListName},
        {"usbConfigPath", ".cvnconfig"},
        {"launcherConfigFilePath", ".cvnconfig/launcher.cfg"},
    };
    pidFile = t.dir / "agent.pid";
    useHome("home");
    writeFile(t.resourcesPath() + "/" + kListName, listXml("1.0.0"));
    makeBundle(t.resourcesPath(), "MountWatch", "com.yourcompany.MountWatch",
               testing_support::fakeAppProgram(), {{"fakeapp.conf", "pid_file=" + pidFile + "\n"}});
  }

  void TearDown() override { endAgents(); }

  // The deployment, then the agent it started ended again (a session that
  // ends).
  void deploy() {
    size_t starts = t.log.lines(testing_support::Channel::Out).size();
    delegate.handleMountWatch();
    if (t.log.lines(testing_support::Channel::Out).size() > starts) {
      EXPECT_TRUE(waitFor([&] { return readPid(pidFile).has_value(); })) << "agent not started";
    }
    endAgents();
    fs::remove(pidFile);
  }

  std::string written() {
    return "in writeAutostartEntry(), autostart entry written: " + entryPath;
  }

  TestHost t;
  cvn::AppDelegate delegate{t.host};
  std::string home, listPath, agentExecutable, entryPath, pidFile;
};

// The entry goes in with the list, where XDG_CONFIG_HOME says, mode 0644,
// and desktop-file-validate accepts it.
TEST_F(AutostartTest, FreshInstallWritesAnEntryTheValidatorAccepts) {
  if (!runnable(kValidator)) GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) missing";
  ::umask(0);  // the mode must not depend on it
  useHome("ho me \"q\" $x 100% `y` it's");
  deploy();
  ::umask(022);
  ASSERT_TRUE(fs::exists(entryPath));
  EXPECT_EQ(t.log.countOf(written()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(entryPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto check = runProgram({kValidator, entryPath}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
  std::string text = readFile(entryPath);
  auto exec = unquoteExec(entryValue(text, "Exec").value_or(""));
  ASSERT_TRUE(exec) << text;
  ASSERT_EQ(exec->size(), 3u) << text;
  EXPECT_EQ((*exec)[0], "/bin/sh");
  EXPECT_EQ(wrappedCommand((*exec)[2]), std::vector<std::string>{agentExecutable}) << (*exec)[2];
  EXPECT_EQ(entryValue(text, "X-CVN-Launch-List"), listPath);

  // With XDG_CONFIG_HOME, there; a relative one counts as unset.
  for (const auto &[xdg, folder] : std::vector<std::pair<std::string, std::string>>{
           {t.dir / "cfg", t.dir / "cfg/autostart"}, {"rel", home + "/.config/autostart"}}) {
    fs::remove_all(home + "/Library");
    fs::remove_all(home + "/.config");
    t.system.environment["XDG_CONFIG_HOME"] = xdg;
    deploy();
    EXPECT_TRUE(fs::exists(folder + "/" + kEntryName)) << xdg;
  }
}

// systemd's generator (GNOME, KDE) makes a unit of the entry; its
// ExecStart, run as systemd would, starts the installed agent and sends
// its output to the list's files.
TEST_F(AutostartTest, SystemdGeneratorMakesAUnitThatRunsTheInstalledAgent) {
  if (!runnable(kGenerator)) GTEST_SKIP() << kGenerator << " (systemd) missing";
  useHome("ho me \"q\" $x 100% `y` it's");
  fs::create_directories(home + "/Library/Logs");
  deploy();
  ASSERT_TRUE(runningAgents().empty());

  std::string out = t.dir / "units";
  fs::create_directories(out);
  auto generated =
      runProgram({kGenerator, out, out, out},
                 {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                  "XDG_CONFIG_DIRS=" + (t.dir / "no-system-entries")});
  ASSERT_EQ(generated.status, 0) << generated.output;
  std::string unit = readFile(out + "/app-com.yourcompany.MountWatch@autostart.service");
  ASSERT_FALSE(unit.empty()) << generated.output;
  EXPECT_TRUE(fs::exists(out + "/xdg-desktop-autostart.target.wants/"
                               "app-com.yourcompany.MountWatch@autostart.service"));
  size_t at = unit.find("\nExecStart=");
  ASSERT_NE(at, std::string::npos) << unit;
  std::string line = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
  std::vector<std::string> argv = unquoteExecStart(line);
  ASSERT_FALSE(argv.empty()) << line;

  pid_t service = spawn(argv, {"PATH=/usr/bin:/bin", "HOME=" + home}, t.dir / "service.log");
  ASSERT_TRUE(waitFor([&] { return readPid(pidFile).has_value(); }))
      << line << "\n"
      << readFile(t.dir / "service.log");
  // The shell replaced itself with the installed agent.
  EXPECT_EQ(*readPid(pidFile), service);
  EXPECT_EQ(exeOf(service), agentExecutable);
  endGroup(service);
  EXPECT_TRUE(fs::exists(home + "/Library/Logs/MountWatch.out"));
  EXPECT_TRUE(fs::exists(home + "/Library/Logs/MountWatch.err"));
}

// A fresh openbox session on a virtual display, with the test home as its
// home, starts the agent through openbox-xdg-autostart (python3-xdg).
TEST_F(AutostartTest, FreshOpenboxSessionStartsTheAgent) {
  const char *session = "/usr/bin/openbox-session";
  const char *xvfb = "/usr/bin/Xvfb";
  if (!runnable(session)) GTEST_SKIP() << "openbox-session (openbox) missing";
  if (!runnable(xvfb)) GTEST_SKIP() << "Xvfb (xvfb) missing";
  if (runProgram({"/usr/bin/python3", "-c", "import xdg.DesktopEntry"}, {}).status != 0) {
    GTEST_SKIP() << "python3-xdg missing: openbox-xdg-autostart cannot run";
  }
  // openbox's reader hands Exec to a shell without undoing the escapes, so
  // its home is one that needs none: a blank only.
  useHome("ho me");
  deploy();
  ASSERT_TRUE(runningAgents().empty());
  ASSERT_FALSE(fs::exists(pidFile));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t server = spawn({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24",
                        "-nolisten", "tcp"},
                       {"PATH=/usr/bin:/bin"}, t.dir / "xvfb.log");
  ::close(fds[1]);
  std::string number;
  waitFor(
      [&] {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char buffer[16];
          ssize_t n = ::read(fds[0], buffer, sizeof buffer);
          if (n > 0) number.append(buffer, static_cast<size_t>(n));
          if (n <= 0) return true;
        }
        return number.find('\n') != std::string::npos;
      },
      20s);
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    endGroup(server);
    FAIL() << "Xvfb did not start: " << readFile(t.dir / "xvfb.log");
  }
  std::string display = ":" + number.substr(0, number.size() - 1);

  pid_t desktop = spawn({session},
                        {"DISPLAY=" + display, "HOME=" + home, "PATH=/usr/bin:/bin",
                         "XDG_CONFIG_DIRS=" + (t.dir / "no-system-entries")},
                        t.dir / "session.log");
  bool started = waitFor([&] { return readPid(pidFile).has_value(); }, 30s);
  std::string exe = started ? exeOf(*readPid(pidFile)) : std::string();
  endGroup(desktop);
  endGroup(server);
  ASSERT_TRUE(started) << readFile(t.dir / "session.log");
  EXPECT_EQ(exe, agentExecutable);
}

// The entry changes only with the list, and never where the user turned it
// off or wrote their own; one that cannot be written costs only its line.
TEST_F(AutostartTest, EntryFollowsTheListAndLeavesTheUsersAlone) {
  const std::string driveList = t.resourcesPath() + "/" + kListName;
  deploy();
  ASSERT_TRUE(fs::exists(entryPath));
  const std::string ours = readFile(entryPath);

  // Same version: nothing installed, the entry not touched (even when the
  // user removed it).
  writeFile(entryPath, ours + "# kept\n");
  deploy();
  EXPECT_EQ(readFile(entryPath), ours + "# kept\n");
  fs::remove(entryPath);
  deploy();
  EXPECT_FALSE(fs::exists(entryPath));

  // Newer list: replaced.
  writeFile(entryPath, ours + "# old\n");
  writeFile(driveList, listXml("1.0.1"));
  t.log.clear();
  deploy();
  EXPECT_EQ(readFile(entryPath), ours);
  EXPECT_EQ(t.log.countOf(written()), 1);

  // Turned off by the user in their own copy: left alone, with a line.
  for (const std::string off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    const std::string copy =
        "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n" + off + "\n";
    writeFile(entryPath, copy);
    writeFile(driveList, listXml(off[0] == 'H' ? "1.0.2" : "1.0.3"));
    t.log.clear();
    deploy();
    EXPECT_EQ(readFile(entryPath), copy) << off;
    EXPECT_EQ(t.log.countOf("in writeAutostartEntry(), autostart entry " + entryPath +
                            " is turned off by the user, left alone"),
              1)
        << off;
  }

  // Not ours: left alone.
  const std::string foreign = "[Desktop Entry]\nType=Application\nName=mine\nExec=/bin/true\n";
  writeFile(entryPath, foreign);
  writeFile(driveList, listXml("1.0.4"));
  deploy();
  EXPECT_EQ(readFile(entryPath), foreign);

  // A list that no longer runs at load: our entry goes, with one line.
  writeFile(entryPath, ours);
  writeFile(driveList, listXml("1.0.5", "<false/>"));
  t.log.clear();
  deploy();
  EXPECT_FALSE(fs::exists(entryPath));
  EXPECT_EQ(t.log.countOf("in writeAutostartEntry(), no autostart entry: the launch list does not "
                          "ask to run at load (RunAtLoad is not true); the earlier one at " +
                          entryPath + " removed"),
            1);

  // The entry cannot be written (its folder cannot be made: a file stands
  // where XDG_CONFIG_HOME names a folder): one line, and the list and the
  // agent are still installed and the agent started.
  writeFile(t.dir / "config-file", "");
  t.system.environment["XDG_CONFIG_HOME"] = t.dir / "config-file";
  const std::string blockedEntry = t.dir / "config-file/autostart" + "/" + kEntryName;
  fs::remove_all(home + "/Library/MountWatch");
  writeFile(driveList, listXml("1.0.6"));
  t.log.clear();
  delegate.handleMountWatch();
  int lines = 0;
  for (const auto &line : t.log.lines()) {
    lines += line.starts_with("in writeAutostartEntry(), autostart entry " + blockedEntry +
                              " cannot be written: ");
  }
  EXPECT_EQ(lines, 1) << ::testing::PrintToString(t.log.lines());
  auto document = host::plist::Document::readFile(listPath);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->textValue("MountWatchVersion"), "1.0.6");
  EXPECT_TRUE(waitFor([&] { return readPid(pidFile).has_value(); }));
}

// The folders of the agent's output files are made with the entry, where
// they lie inside the home: new ones mode 0700, none outside the home and
// none through a link, and a folder already there keeps its mode.
TEST_F(AutostartTest, OutputFoldersInsideTheHomeAreMade) {
  const std::string driveList = t.resourcesPath() + "/" + kListName;
  const std::string outside = t.dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(home + "/kept");
  fs::permissions(home + "/kept", fs::perms(0751));
  fs::create_symlink(outside, home + "/linked");
  struct Case {
    std::string file;               // as the drive's list names it
    std::vector<std::string> made;  // below the home, outermost first
    bool refused = false;           // a line says it cannot be made
  };
  const Case cases[] = {
      {"/Users/quill/Library/Logs/MountWatch.out", {"Library/Logs"}},
      {"/Users/quill/a/b c/err.log", {"a", "a/b c"}},
      {"/Users/quill/kept/new/x.log", {"kept/new"}},
      {"/Users/quill/direct.log", {}},
      {outside + "/made/not.log", {}},
      {"/Users/quill/linked/sub/x.log", {}, true},
      {"/Users/quill/../escape/x.log", {}},
      {"/Users/quillpen/x/y.log", {}},
  };
  int version = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(home + "/Library");
    fs::remove_all(home + "/.config");
    std::string list = listXml("2.0." + std::to_string(version++));
    const std::string from = "/Users/quill/Library/Logs/MountWatch.err";
    list.replace(list.find(from), from.size(), c.file);
    writeFile(driveList, list);
    t.log.clear();
    deploy();
    ASSERT_EQ(t.log.countOf(written()), 1);
    std::vector<std::string> lines;
    for (const auto &line : t.log.lines()) {
      if (line.starts_with("in writeAutostartEntry(), folder made for the agent's output: ")) {
        lines.push_back(line.substr(line.find(": ") + 2));
      }
    }
    // The list's other output file, in Library/Logs, comes first.
    std::vector<std::string> expected = {home + "/Library/Logs"};
    for (const auto &folder : c.made) {
      if (folder != "Library/Logs") expected.push_back(home + "/" + folder);
    }
    EXPECT_EQ(lines, expected);
    int refusals = 0;
    for (const auto &line : t.log.lines()) {
      refusals += line.starts_with("in writeAutostartEntry(), folder for " + home +
                                   "/linked/sub/x.log cannot be made: cannot create folder \"" +
                                   home + "/linked\": ");
    }
    EXPECT_EQ(refusals, c.refused ? 1 : 0);
    for (const auto &folder : expected) {
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700)) << folder;
    }
    EXPECT_EQ(fs::status(home + "/kept").permissions() & fs::perms::all, fs::perms(0751));
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(t.dir / "escape"));
  EXPECT_FALSE(fs::exists(t.dir / "homepen"));
}

// Something lies where the entry goes that cannot be read: it may be the
// user's own copy turned off, so it is left as it is, with one line, and the
// list and the agent are installed all the same.
TEST_F(AutostartTest, EntryThatCannotBeReadIsLeftAlone) {
  const std::string driveList = t.resourcesPath() + "/" + kListName;
  const std::string off =
      "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\nHidden=true\n";
  struct Case {
    const char *name;
    std::function<void()> place;  // puts the unreadable thing at entryPath
    const char *why;
    bool failRead;  // the read itself fails, the file being readable
  };
  const std::string elsewhere = t.dir / "unmounted/entry.desktop";
  const Case cases[] = {
      {"turned off, one byte past 64 KiB",
       [&] { writeFile(entryPath, off + "#" + std::string(65536 - off.size(), 'x')); },
       "larger than 65536 bytes", false},
      {"a link to a file not there",
       [&] {
         fs::create_directories(fs::path(entryPath).parent_path());
         fs::create_symlink(elsewhere, entryPath);
       },
       "No such file or directory", false},
      {"a folder", [&] { fs::create_directories(entryPath + "/inside"); },
       "a folder, not a plain file", false},
      {"turned off, its read failing", [&] { writeFile(entryPath, off); }, "Input/output error",
       true},
  };
  int version = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home + "/.config");
    fs::remove_all(home + "/Library");
    c.place();
    const auto before = fs::symlink_status(entryPath).type();
    const std::string contents = fs::is_regular_file(entryPath) ? readFile(entryPath) : "";
    writeFile(driveList, listXml("1.1." + std::to_string(version++)));
    testing_support::FailingFiles files(t.files);
    if (c.failRead) files.failReadsOf(entryPath);
    t.host.files = &files;
    t.log.clear();
    deploy();
    t.host.files = &t.files;
    EXPECT_EQ(t.log.countOf("in writeAutostartEntry(), autostart entry " + entryPath +
                            " cannot be read (" + c.why + "), left alone"),
              1)
        << ::testing::PrintToString(t.log.lines());
    EXPECT_EQ(t.log.countOf(written()), 0);
    EXPECT_EQ(fs::symlink_status(entryPath).type(), before);
    if (!contents.empty()) {
      EXPECT_EQ(readFile(entryPath), contents);
    }
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(listPath));
    EXPECT_TRUE(fs::exists(agentExecutable));
  }
}

// The installed copy of a large list of the drive's own (a maker's list is
// read with a bound far above 1 MiB) gets its entry like any other; one past
// that bound gets none, and the line names the bound.
TEST_F(AutostartTest, LargeOwnListGetsItsEntryAndOnePastTheBoundIsNamed) {
  // The list with a string of `bytes` bytes before its Label.
  auto listOf = [](size_t bytes) {
    std::string list = listXml("1.0.0");
    list.insert(list.find("<key>Label</key>"),
                "<key>Blob</key><string>" + std::string(bytes, 'a') + "</string>\n");
    return list;
  };
  writeFile(t.resourcesPath() + "/" + kListName, listOf(3'000'000));
  deploy();
  EXPECT_EQ(t.log.countOf(written()), 1) << ::testing::PrintToString(t.log.lines());
  auto exec = unquoteExec(entryValue(readFile(entryPath), "Exec").value_or(""));
  ASSERT_TRUE(exec && exec->size() == 3u);
  EXPECT_EQ(wrappedCommand((*exec)[2]), std::vector<std::string>{agentExecutable}) << (*exec)[2];

  // The installed copy read past the bound (as when it is written by hand).
  fs::remove(entryPath);
  t.log.clear();
  writeFile(listPath, listOf((size_t{64} << 20) + 1));
  delegate.writeAutostartEntry(listPath, listPath);
  EXPECT_FALSE(fs::exists(entryPath));
  EXPECT_EQ(t.log.countOf("in writeAutostartEntry(), no autostart entry: the launch list is not "
                          "read: larger than 64 MiB"),
            1)
      << ::testing::PrintToString(t.log.lines());
}

// The shell the entry runs for an output file: the command's words reach
// the program exactly, its output is appended to the list's files, and a
// file that cannot be opened does not keep the command from running.
TEST(AutostartWrapper, ArgumentsStayExactAndOutputIsAppended) {
  TempDir dir;
  const std::string logs = dir / "lo gs 'q' \"d\" $v 5%";
  fs::create_directories(logs);
  const std::string out = logs + "/o'ut.log", err = logs + "/err.log";
  writeFile(out, "before\n");
  const std::vector<std::string> words = {
      "a b", "it's", "\"q\"", "$HOME", "`x`", "100%", "%f", "", "back\\slash", "line\nbreak", "*"};
  std::vector<std::string> command = {"/bin/sh", "-c", "printf '%s|' \"$@\"; echo oops >&2",
                                      "name"};
  command.insert(command.end(), words.begin(), words.end());

  auto exec = ae::execValue(ae::entryArguments(command, out, err));
  ASSERT_TRUE(exec);
  auto argv = unquoteExec(*exec);
  ASSERT_TRUE(argv) << *exec;
  auto run = runProgram(*argv, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.status, 0) << run.output;
  std::string expected = "before\n";
  for (const auto &word : words) expected += word + "|";
  EXPECT_EQ(readFile(out), expected);
  EXPECT_EQ(readFile(err), "oops\n");

  // Its folder missing: the output stays where it was, the command runs.
  auto lost = unquoteExec(*ae::execValue(
      ae::entryArguments({"/bin/echo", "ran"}, dir / "none/o.log", dir / "none/e.log")));
  ASSERT_TRUE(lost);
  auto ran = runProgram(*lost, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.output.find("ran\n"), std::string::npos) << ran.output;
}

// --- the corpus of public launch lists -----------------------------------

// ../shared/corpus/launchagents above the source folder (or
// CVN_LAUNCHAGENTS_CORPUS).
std::optional<std::string> corpusFolder() {
  if (const char *set = std::getenv("CVN_LAUNCHAGENTS_CORPUS")) return std::string(set);
  for (fs::path at = testing_support::sourceDir(); !at.empty(); at = at.parent_path()) {
    fs::path candidate = at / "shared/corpus/launchagents";
    if (fs::is_directory(candidate)) return candidate.string();
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

TEST(AutostartCorpus, EveryListAskingToRunAtLoadGivesAnEntryThatRunsItsCommand) {
  std::optional<std::string> folder = corpusFolder();
  if (!folder) GTEST_SKIP() << "no corpus folder shared/corpus/launchagents";
  if (!runnable(kValidator)) GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) missing";
  TempDir dir;
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(*folder)) {
    if (entry.path().extension() == ".plist") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  std::map<std::string, int> tally;
  // The launcher's own step over each list as well, into a home of its own.
  TestHost t;
  cvn::AppDelegate delegate{t.host};
  delegate.dictionary = {{"mountWatchAppName", "MountWatch.app"}};
  const std::string autostart = t.home() + "/.config/autostart";
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.filename().string());
    fs::remove_all(autostart);
    t.log.clear();
    delegate.writeAutostartEntry(file.string(), file.string());
    // One line of its own (getAttrValue logs the setting it looks up).
    int lines = 0;
    for (const auto &line : t.log.lines()) lines += line.starts_with("in writeAutostartEntry(), ");
    EXPECT_EQ(lines, 1);
    size_t installed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(autostart, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++installed;
    }

    auto document = host::plist::Document::readFile(file.string());
    std::optional<ae::LaunchList> list;
    if (document) list = ae::fromDocument(*document);
    ae::Decision decision = ae::decide(list, t.home(), "MountWatch", "MountWatch", file.string());
    EXPECT_EQ(installed, decision.outcome == ae::Outcome::kWrite ? 1u : 0u);
    if (installed == 1) {
      EXPECT_EQ(readFile(autostart + "/" + decision.fileName), decision.contents);
    }
    if (!list) {
      ++tally["refused by the reader"];
      std::cout << "refused by the reader: " << file.filename().string() << "\n";
      EXPECT_EQ(decision.outcome, ae::Outcome::kNoEntry);
      continue;
    }
    // What launchd would run, straight from the document.
    std::vector<std::string> expected;
    auto arguments = document->stringArray("ProgramArguments");
    if (arguments) expected = *arguments;
    if (auto program = document->stringValue("Program")) {
      if (expected.empty())
        expected.push_back(*program);
      else
        expected[0] = *program;
    }
    bool asks = document->boolValue("RunAtLoad").value_or(false) &&
                !document->boolValue("Disabled").value_or(false);
    if (!asks) {
      ++tally["does not ask to run at load: no entry"];
      EXPECT_EQ(decision.outcome, ae::Outcome::kNoEntry);
      continue;
    }
    if (expected.empty() || expected[0].empty()) {
      ++tally["asks, but nothing to run: no entry"];
      EXPECT_EQ(decision.outcome, ae::Outcome::kNoEntry);
      continue;
    }
    ++tally["asks to run at load: entry"];
    ASSERT_EQ(decision.outcome, ae::Outcome::kWrite) << decision.reason;
    std::string path = dir / decision.fileName;
    writeFile(path, decision.contents);
    auto check = runProgram({kValidator, path}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(check.status, 0) << check.output << decision.contents;
    EXPECT_EQ(check.output, "") << decision.contents;
    tally[check.status == 0 && check.output.empty() ? "  accepted by desktop-file-validate"
                                                    : "  refused by desktop-file-validate"]++;

    auto exec = unquoteExec(entryValue(decision.contents, "Exec").value_or(""));
    ASSERT_TRUE(exec) << decision.contents;
    std::vector<std::string> runs = *exec;
    if (runs.size() == 3 && runs[0] == "/bin/sh" && runs[1] == "-c" &&
        (document->hasKey("StandardOutPath") || document->hasKey("StandardErrorPath"))) {
      auto words = wrappedCommand(runs[2]);
      ASSERT_TRUE(words) << runs[2];
      runs = *words;
      ++tally["  run through the output wrapper"];
    }
    EXPECT_EQ(runs, expected) << decision.contents;
    tally[runs == expected ? "  Exec gives exactly the list's command"
                           : "  Exec differs from the list's command"]++;
  }
  std::cout << "corpus " << *folder << ": " << files.size() << " lists\n";
  for (const auto &[what, count] : tally) std::cout << "  " << what << ": " << count << "\n";
}

}  // namespace
