// The user's run-time folder, where the deployment lock goes when there is
// one that is safe to use.
#include "host/linux/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Each row passes one candidate value to host::usableRuntimeDirectory and compares the optional
// path that comes back; a rejected candidate is expected as nullopt.
TEST(RuntimeFolder, OnlyTheUsersOwnFolderThatNoOneElseCanWrite) {
  TempDir dir;
  // The umask limits the mode create_directories gives, so the separate chmod is what sets exact
  // bits such as 0770 or the sticky 01777.
  auto folder = [&](const std::string& name, mode_t mode) {
    std::string path = dir / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string good = folder("good", 0700);
  const std::string readable = folder("readable", 0755);
  const std::string groupWritable = folder("group", 0770);
  // 0703 gives the group nothing, so only the write bit for others can rule this folder out.
  const std::string otherWritable = folder("other", 0703);
  const std::string sticky = folder("sticky", 01777);
  testing_support::writeFile(dir / "file", "x");
  // The row for this link expects the link's own path back, not its target's.
  fs::create_symlink(good, dir / "link");
  // Another user's folder: one we give away as root, else one of root's.
  std::string foreign = "/";
  // As root, "/" would normally be the user's own folder, so that case needs one with a different
  // owner.
  if (::geteuid() == 0) {
    foreign = folder("foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: the variable is unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"relative", "run/user", std::nullopt},
      {"missing", dir / "missing", std::nullopt},
      {"a file", dir / "file", std::nullopt},
      {"group may write", groupWritable, std::nullopt},
      {"others may write", otherWritable, std::nullopt},
      {"shared like /tmp", sticky, std::nullopt},
      {"another user's", foreign, std::nullopt},
      {"ours", good, good},
      {"ours, others may read", readable, readable},
      {"ours, trailing slash", good + "/", good},
      {"a link to ours", dir / "link", dir / "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for the unset variable, which keeps that row distinct from the empty
    // string.
    EXPECT_EQ(host::usableRuntimeDirectory(c.value ? c.value->c_str() : nullptr), c.expected);
  }
}

}  // namespace
