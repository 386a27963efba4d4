// The process table every test program runs in (tests/support/test_main.cc):
// the tests see only what they started, and what they leave behind is
// collected.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(OwnProcessTable, ItsFirstProcessIsOursAndProcShowsIt) {
  // pid 1 is the reaper the test program forked, not the machine's init.
  EXPECT_EQ(::getppid(), 1);
  EXPECT_EQ(fs::read_symlink("/proc/1/exe"), fs::read_symlink("/proc/self/exe"));
  // /proc is the one of this namespace.
  EXPECT_EQ(fs::read_symlink("/proc/self").string(), std::to_string(::getpid()));
}

TEST(OwnProcessTable, OrphansAreCollected) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Leaves a grandchild behind that ends a moment after its parent.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::usleep(100 * 1000);
      ::_exit(0);
    }
    if (::write(pipeFds[1], &grandchild, sizeof grandchild) != sizeof grandchild) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  pid_t orphan = 0;
  ASSERT_EQ(::read(pipeFds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(pipeFds[0]);
  ASSERT_GT(orphan, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // An orphan nobody collects stays a zombie in /proc.
  EXPECT_TRUE(testing_support::waitFor([&] {
    return !fs::exists("/proc/" + std::to_string(orphan));
  })) << "pid "
      << orphan << " was not collected";
}

}  // namespace
