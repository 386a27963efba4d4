// The file services of the host layer on real file systems.
#include "host/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/beneath.h"
#include "host/linux/bundle.h"
#include "host/linux/opener.h"
#include "support/test_support.h"
#include "support/without_openat2.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The system reads a path up to its first NUL byte: a path "keep<NUL>x"
// would name the file "keep". No service hands such a path on.
TEST(FilesNul, NoOperationReachesThePathCutAtTheNul) {
  TempDir dir;
  const std::string keep = dir / "keep";
  const std::string folder = dir / "folder";
  writeFile(keep, "mine");
  writeFile(folder + "/inside", "mine");
  ::chmod(keep.c_str(), 0644);
  const std::string cut = std::string(1, '\0') + "x";
  const std::string keepNul = keep + cut, folderNul = folder + cut;
  std::string error;

  EXPECT_FALSE(host::files::exists(keepNul));
  EXPECT_FALSE(host::files::isDirectory(folderNul));
  EXPECT_FALSE(host::files::readFile(keepNul));
  EXPECT_FALSE(host::files::removeItem(folderNul, &error));
  EXPECT_FALSE(host::files::removeFileOrLink(keepNul, &error));
  EXPECT_FALSE(host::files::createEmptyFile(keepNul, &error));
  EXPECT_FALSE(host::files::writeFileAtomically(keepNul, "other", &error));
  EXPECT_FALSE(host::files::copyItem(keep, dir / "copy" + cut, &error));
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_FALSE(host::files::copyItem(keepNul, dir / "copy", &error));
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_EQ(host::files::changeMode(keepNul, 0600), -1);
  EXPECT_FALSE(host::files::makeOwnerExecutable(keepNul));
  EXPECT_FALSE(host::files::createDirectory(dir / "new" + cut, &error));
  EXPECT_FALSE(fs::exists(dir / "new"));

  EXPECT_EQ(readFile(keep), "mine");
  EXPECT_EQ(modeOf(keep), 0644u);
  EXPECT_EQ(readFile(folder + "/inside"), "mine");

  // A resource name and an application path the same way.
  testing_support::makeBundle(dir.path(), "Start", "", "", {{"Corvane", "x"}});
  host::FolderBundle bundle(dir / "Start.app/Contents/MacOS/Start", {"en"});
  ASSERT_TRUE(bundle.pathForResource("Corvane", std::nullopt));
  EXPECT_FALSE(bundle.pathForResource("Corvane" + cut, std::nullopt));
  EXPECT_FALSE(bundle.pathForResource("Corvane", cut));
  ASSERT_TRUE(host::executableForApplication(dir / "Start.app"));
  EXPECT_FALSE(host::executableForApplication(dir / "Start.app" + cut));
}

// A FAT file system through FUSE (fusefat) has no modes: fchmod fails with
// ENOSYS. An atomic write still replaces the file's content there.
TEST(FilesAtomicWrite, WritesOnAFileSystemWithoutModes) {
  if (::getuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 ||
      std::system("command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null") != 0) {
    GTEST_SKIP() << "needs root, /dev/fuse, fusefat and mkfs.vfat";
  }
  TempDir dir;
  const std::string image = dir / "fat.img", mount = dir / "mnt";
  fs::create_directories(mount);
  ASSERT_EQ(std::system(("dd if=/dev/zero of=" + image + " bs=1M count=2 2>/dev/null && " +
                         "mkfs.vfat " + image + " >/dev/null")
                            .c_str()),
            0);
  if (std::system(("fusefat -o rw+ " + image + " " + mount + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "the FAT image could not be mounted through FUSE";
  }
  struct Unmount {
    std::string mount;
    ~Unmount() { (void)!std::system(("fusermount -u " + mount).c_str()); }
  } unmount{mount};

  const std::string record = mount + "/launcher.cfg";
  std::string error;
  ASSERT_TRUE(host::files::createEmptyFile(record, &error)) << error;
  EXPECT_TRUE(host::files::writeFileAtomically(record, "Start.app", &error)) << error;
  EXPECT_EQ(readFile(record), "Start.app");
  EXPECT_TRUE(host::files::writeFileAtomically(record, "Other.app", &error)) << error;
  EXPECT_EQ(readFile(record), "Other.app");
  EXPECT_TRUE(host::files::writeFileAtomically(mount + "/new.cfg", "x", &error)) << error;
  EXPECT_EQ(readFile(mount + "/new.cfg"), "x");
  // No temporary file is left beside them.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(mount)) {
    ++entries;
    (void)entry;
  }
  EXPECT_EQ(entries, 2);
}

}  // namespace

namespace {

// The temporary items, renames and locks the launcher's install uses.
TEST(RealFiles, TemporaryItemsLieBesideTheTargetUnderOurNames) {
  TempDir dir;
  host::RealFiles files;
  std::string error;
  const std::string target = dir / "MountWatch.app";
  auto folder = files.makeTemporaryFolder(target, ".cvn-new-", &error);
  auto file = files.makeTemporaryFile(target, ".cvn-new-", &error);
  ASSERT_TRUE(folder && file) << error;
  EXPECT_NE(*folder, *file);
  for (const std::string& made : {*folder, *file}) {
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(dir.path()));
    std::string name = fs::path(made).filename().string();
    EXPECT_EQ(name.rfind(".MountWatch.app.cvn-new-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string(".MountWatch.app.cvn-new-").size() + 6) << name;
  }
  EXPECT_EQ(modeOf(*folder), 0700u);
  EXPECT_EQ(modeOf(*file), 0600u);
  EXPECT_TRUE(fs::is_regular_file(*file) && fs::is_empty(*file));

  // A folder that is not empty stays; an empty one goes.
  writeFile(*folder + "/inside", "x");
  EXPECT_FALSE(files.removeEmptyFolder(*folder, &error));
  EXPECT_TRUE(fs::exists(*folder + "/inside"));
  fs::remove(*folder + "/inside");
  EXPECT_TRUE(files.removeEmptyFolder(*folder, &error)) << error;
  EXPECT_FALSE(fs::exists(*folder));

  EXPECT_TRUE(files.rename(*file, target, &error)) << error;
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(files.rename(*file, target, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(files.makeTemporaryFolder(dir / "missing/MountWatch.app", ".x-", &error));
  EXPECT_EQ(error, "No such file or directory");

  std::vector<std::string> names = files.listFolder(dir.path());
  EXPECT_EQ(names, std::vector<std::string>{"MountWatch.app"});
  EXPECT_TRUE(files.listFolder(dir / "missing").empty());
  fs::create_symlink("MountWatch.app", dir / "link");
  EXPECT_TRUE(files.isSymbolicLink(dir / "link"));
  EXPECT_FALSE(files.isSymbolicLink(target));
}

TEST(RealFiles, LockWaitsItsLimitAndIsReleasedWithItsObject) {
  TempDir dir;
  host::RealFiles files;
  testing_support::FakeClock clock;
  const std::string path = dir / "lock";
  const auto limit = std::chrono::milliseconds(300), pause = std::chrono::milliseconds(50);
  std::string error;
  std::unique_ptr<host::FileLock> first, second;
  ASSERT_EQ(files.lock(path, limit, pause, clock, &first, &error), host::LockOutcome::Taken);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(clock.slept().count(), 0);

  // A second holder (another open file, as another launcher has) waits the
  // limit on the clock, then gives up.
  EXPECT_EQ(files.lock(path, limit, pause, clock, &second, &error), host::LockOutcome::TimedOut);
  EXPECT_FALSE(second);
  EXPECT_GE(clock.slept(), limit);
  EXPECT_LE(clock.slept(), limit + pause);

  // Released, the lock leaves no file behind.
  first.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(files.lock(path, limit, pause, clock, &second, &error), host::LockOutcome::Taken);
  EXPECT_TRUE(second);
  EXPECT_TRUE(fs::exists(path));

  // A link where the lock goes is refused, never followed.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  std::unique_ptr<host::FileLock> third;
  EXPECT_EQ(files.lock(dir / "link", limit, pause, clock, &third, &error),
            host::LockOutcome::Failed);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A clock that really sleeps, for a lock waited on by another thread.
class SleepingClock : public host::Clock {
 public:
  void sleepFor(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

// A waiter that locks the file its holder removed on release holds nothing:
// it takes the lock again on the file the path names, so a third comer waits
// for it rather than locking a new file beside it.
TEST(RealFiles, WaiterOfARemovedLockFileLocksTheNewOne) {
  TempDir dir;
  host::RealFiles files;
  SleepingClock clock;
  const std::string path = dir / "lock";
  const auto pause = std::chrono::milliseconds(5);
  std::string error;
  std::unique_ptr<host::FileLock> first, second, third;
  ASSERT_EQ(files.lock(path, std::chrono::milliseconds(0), pause, clock, &first, &error),
            host::LockOutcome::Taken);
  host::LockOutcome waited = host::LockOutcome::Failed;
  std::thread waiter(
      [&] { waited = files.lock(path, std::chrono::seconds(20), pause, clock, &second, &error); });
  // The waiter has the first file open once a second descriptor of it shows.
  auto opened = [&] {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      count += fs::read_symlink(fd.path(), ec).string() == path;
    }
    return count;
  };
  ASSERT_TRUE(testing_support::waitFor([&] { return opened() >= 2; }));
  first.reset();
  waiter.join();
  ASSERT_EQ(waited, host::LockOutcome::Taken);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(files.lock(path, std::chrono::milliseconds(100), pause, clock, &third, &error),
            host::LockOutcome::TimedOut);
  second.reset();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace

// Files read from a drive or a maker's folder: whatever lies there, the read
// ends at once and takes no more memory than asked for.
TEST(FilesBoundedRead, OddFilesAreRefusedByTypeWithoutWaiting) {
  TempDir dir;
  writeFile(dir / "plain", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("plain", dir / "link");
  fs::create_directories(dir / "folder");

  auto why = [&](const std::string& name, bool followLinks) {
    std::string text;
    auto bytes = host::files::readRegularFile(dir / name, 1 << 20, &text, false, followLinks);
    return bytes ? "read: " + *bytes : text;
  };
  // Without O_NONBLOCK the open of a FIFO with no writer would wait for ever.
  EXPECT_EQ(why("fifo", true), "a FIFO, not a plain file");
  EXPECT_EQ(why("zero", true), "a device, not a plain file");
  EXPECT_EQ(why("folder", true), "a folder, not a plain file");
  EXPECT_EQ(why("link", true), "read: 0123456789");
  EXPECT_EQ(why("link", false), "a link");
  // The launcher's own reader, too, no longer waits on a FIFO or reads a
  // device.
  EXPECT_FALSE(host::files::readFile(dir / "fifo"));
  EXPECT_FALSE(host::files::readFile(dir / "zero"));

  std::string text;
  EXPECT_FALSE(host::files::readRegularFile(dir / "plain", 4, &text));
  EXPECT_EQ(text, "larger than 4 bytes");
  EXPECT_EQ(host::files::readRegularFile(dir / "plain", 4, nullptr, true), "0123");
}

TEST(FilesBoundedRead, AHugeSparseFileCostsOnlyItsHead) {
  TempDir dir;
  std::string path = dir / "huge.png";
  writeFile(path, "\x89PNG");
  ASSERT_EQ(::truncate(path.c_str(), 3LL << 30), 0);
  auto head = host::files::readRegularFile(path, 4096, nullptr, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 4096u);
  EXPECT_FALSE(host::files::readRegularFile(path, 4096));
}

// A file that grows while it is read: the size taken at the start (0 for
// a /proc file, which is made as it is read) is no promise. One byte past the
// bound is read, so a file longer than the bound is never cut there and
// taken as whole.
TEST(FilesBoundedRead, AFileLongerThanItsSizeSaidIsNotCutAtTheBound) {
  const std::string path = "/proc/self/status";
  ASSERT_EQ(fs::file_size(path), 0u);
  const size_t length = testing_support::readFile(path).size();
  ASSERT_GT(length, 64u);
  host::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::string why;
  EXPECT_FALSE(host::beneath::readRegular(fd.get(), 64, /*prefixOnly=*/false, &why));
  EXPECT_EQ(why, "larger than 64 bytes");
}

namespace {

// Resolution below a folder descriptor, by openat2 and by the walk used
// where the kernel has none: no way up, no link anywhere on the path.
TEST(Beneath, NoLinkAndNoWayOutEitherWay) {
  TempDir dir;
  fs::create_directories(dir / "root/a/b");
  fs::create_directories(dir / "outside");
  writeFile(dir / "root/a/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "root/a/out");
  fs::create_directory_symlink("b", dir / "root/a/in");
  fs::create_symlink("file", dir / "root/a/filelink");
  host::ScopedFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  struct Case {
    const char* rel;
    bool folder;
    int error;  // 0: opens
  } cases[] = {
      {"", true, 0},
      {"a/b", true, 0},
      {"a/./b/", true, 0},
      {"a/out", true, ELOOP},
      {"a/in/..", true, EXDEV},
      {"a/in", true, ELOOP},
      {"../root", true, EXDEV},
      {"/tmp", true, EXDEV},
      {"a/file", true, ENOTDIR},
      {"a/file", false, 0},
      {"a/filelink", false, ELOOP},
      {"a/out/x", false, ELOOP},
  };
  // What went otherwise than the table says; "" when all went as it says.
  auto resolve = [&] {
    std::string wrong;
    for (const auto& c : cases) {
      errno = 0;
      host::ScopedFd fd(c.folder ? host::beneath::openFolder(root.get(), c.rel)
                                 : host::beneath::openForReading(root.get(), c.rel));
      const int error = errno;
      // The walk cannot tell "a link" from "a way out" the kernel's way
      // for every case; both mean the same refusal.
      bool asSaid = c.error == 0 ? fd.valid()
                                 : !fd.valid() &&
                                       (error == c.error ||
                                        (c.error != ENOTDIR && (error == ELOOP || error == EXDEV)));
      if (!asSaid) {
        wrong += std::string(c.rel) + ": " + (fd.valid() ? "opened" : std::strerror(error)) + "\n";
      }
    }
    return wrong;
  };
  EXPECT_EQ(resolve(), "") << "openat2";
  // Where a seccomp filter forbids openat2 (EPERM), as on kernels without
  // it, the same rules hold by the walk.
  EXPECT_EQ(testing_support::withoutOpenat2(resolve), "") << "component walk";
}

// The one atomic writer: a link at the target's name is replaced, never
// written through; a failed write leaves no temporary file and says why.
TEST(Beneath, AtomicFileReplacesALinkAndLeavesNothingBehind) {
  TempDir dir;
  fs::create_directories(dir / "root");
  writeFile(dir / "victim", "not to be touched");
  fs::create_symlink(dir / "victim", dir / "root/target");
  host::ScopedFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string error;
  ASSERT_TRUE(host::beneath::writeFile(root.get(), "target", "new", 0640, "target", &error))
      << error;
  EXPECT_EQ(readFile(dir / "victim"), "not to be touched");
  EXPECT_FALSE(fs::is_symlink(dir / "root/target"));
  EXPECT_EQ(readFile(dir / "root/target"), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir / "root/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A folder where the file goes: the rename fails, with its own reason.
  fs::create_directories(dir / "root/folder/inside");
  EXPECT_FALSE(host::beneath::writeFile(root.get(), "folder", "x", 0644, "folder", &error));
  EXPECT_NE(error.find("cannot write \"folder\": "), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(EISDIR)), std::string::npos) << error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "root")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "target"}));
}

}  // namespace
