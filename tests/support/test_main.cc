// The main of every test program: the tests run in a process table of their
// own.
//
// The launcher ends every process named "MountWatch" of its user and every
// process of the watched identifiers, and the tests run that code for real.
// In a new PID namespace with its own /proc a test sees, and can end, only
// what it started: neither the machine's programs nor a second test run
// beside this one. The new network namespace and the fresh /tmp/.X11-unix
// give the virtual X displays of the UI tests sockets nobody else sees.
//
// As root the namespaces are made directly; as another user inside a new
// user namespace in which the user keeps its own uid (and gives up the
// capabilities that namespace lends once the mounts are made).
//
// Process tree:  this program (outside, waits)
//                  -> pid 1 inside: only reaps, so orphans never stay zombies
//                       -> pid 2 inside: runs the tests
// When the tests end, pid 1 exits and the kernel ends whatever is left inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Why the tests do not have a process table of their own; empty when they do.
std::string g_notIsolated;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A new user namespace in which this user keeps its uid and gid.
std::string enterUserNamespace() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return failure("unshare(CLONE_NEWUSER)");
  std::string uidMap = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  std::string gidMap = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  if (!writeText("/proc/self/uid_map", uidMap)) return failure("writing uid_map");
  if (!writeText("/proc/self/setgroups", "deny")) return failure("writing setgroups");
  if (!writeText("/proc/self/gid_map", gidMap)) return failure("writing gid_map");
  return {};
}

// Runs in the new mount namespace: a private copy of the mounts with a /proc
// of the new PID namespace and a fresh /tmp/.X11-unix.
std::string mountOwnProc() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return failure("unshare(CLONE_NEWNS|CLONE_NEWNET)");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("making / private");
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return failure("mounting /proc");
  }
  // An X server makes the folder itself when it is missing; it is made here
  // so that a fresh one can be mounted on it.
  ::mkdir("/tmp/.X11-unix", 01777);
  if (::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failure("mounting /tmp/.X11-unix");
  }
  return {};
}

// Gives up the capabilities a new user namespace lends its maker, so the
// tests run with what the user has outside.
std::string dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capset, &header, data) != 0) return failure("dropping capabilities");
  return {};
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "the tests were ended by signal %d (%s)\n", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    return 128 + WTERMSIG(status);
  }
  return 1;
}

pid_t g_inside = -1;

// Outside: a signal for the tests ends everything inside.
void endInside(int) {
  if (g_inside > 0) ::kill(g_inside, SIGKILL);
}

// pid 1 inside: starts the tests and collects every process handed to it
// until the tests end. Returns in the process that runs the tests.
void reapUntilTestsEnd() {
  pid_t tests = ::fork();
  if (tests < 0) {
    std::perror("fork");
    ::_exit(1);
  }
  if (tests == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return;
  }
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid == tests) ::_exit(exitCodeOf(status));
    if (pid < 0 && errno != EINTR) ::_exit(1);
  }
}

// Makes the namespaces and returns in the process that runs the tests, or
// returns in this process with g_notIsolated saying why it could not.
void enterOwnProcessTable() {
  bool userNamespace = false;
  if (::unshare(CLONE_NEWPID) != 0) {
    std::string asRoot = failure("unshare(CLONE_NEWPID)");
    if (std::string why = enterUserNamespace(); !why.empty()) {
      g_notIsolated = asRoot + "; " + why;
      return;
    }
    if (::unshare(CLONE_NEWPID) != 0) {
      g_notIsolated = failure("unshare(CLONE_NEWPID) in a user namespace");
      return;
    }
    userNamespace = true;
  }
  // Flushed now, or the children would write it again.
  std::fflush(nullptr);
  g_inside = ::fork();
  if (g_inside < 0) {
    g_notIsolated = failure("fork");
    return;
  }
  if (g_inside == 0) {
    // pid 1 of the new namespace; it goes when this program goes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // When the mounts fail, /proc still shows the process table outside: the
    // tests that need their own skip.
    g_notIsolated = mountOwnProc();
    if (g_notIsolated.empty() && userNamespace) g_notIsolated = dropCapabilities();
    reapUntilTestsEnd();
    return;
  }
  struct sigaction action {};
  action.sa_handler = endInside;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  int status = 0;
  while (::waitpid(g_inside, &status, 0) < 0 && errno == EINTR) {
  }
  // _exit: nothing of the tests ran here, and no leak check is due.
  ::_exit(exitCodeOf(status));
}

// In the programs whose tests start, look up or end processes: every test
// skips, saying why, when the namespaces could not be made. (A skip in a
// global environment would leave them reported as passed.)
class SkipWithoutOwnProcessTable : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    GTEST_SKIP() << "no process table of our own (" << g_notIsolated << ")";
  }
};

bool listsOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Listing the tests (test discovery at build time) starts nothing.
  if (listsOnly(argc, argv)) {
    g_notIsolated = "only listing the tests";
  } else {
    enterOwnProcessTable();
  }
  ::testing::InitGoogleTest(&argc, argv);
#ifdef CVN_TESTS_NEED_OWN_PROCESS_TABLE
  if (!g_notIsolated.empty()) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipWithoutOwnProcessTable);
  }
#endif
  return RUN_ALL_TESTS();
}
