// Drive classification: the real Linux disk service on small sysfs and
// mountinfo trees shaped like the kernel's, and on this machine's own disks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "drive/check.h"
#include "drive/report.h"
#include "host/linux/disks.h"
#include "launcher/app_delegate.h"
#include "launcher/decisions.h"
#include "support/linux_test_host.h"
#include "support/sys_tree.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::Channel;
using testing_support::LogRecord;
using testing_support::TestHost;
using testing_support::writeFile;
using namespace testing_support::sys_tree;

namespace {

// None of the drive types the tests expect (-1, 0, 1, 2) and no identifier has this value, so an
// output parameter that still holds it after a call was not written to, which a start value of 0
// could not show.
constexpr int32_t kUntouched = -7;

// Gives the device number of the file system that holds the path (st_dev, not the path's own
// st_rdev) as decimal "major:minor", for example "8:17", the form both mountinfo and the links in
// sys/dev/block use. The text is empty when stat fails.
std::string majMinOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
}

// Linux gives file systems without a block device, such as tmpfs and proc, a number with major 0.
// A path that cannot be read counts as having none too, so a test that asks here is skipped and
// does not fail.
bool hasBlockDevice(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && major(info.st_dev) != 0;
}

// The fixture drives are folders below the build folder: the numbers of
// their file system's block device stand for the drive. (The temporary
// folder may be on tmpfs, which has no block device.)
constexpr const char* kNoBlockDevice =
    "the build folder is on a file system without a block device";

// A TestHost whose drive folder is the fixture machine's `device`, mounted
// at `mountField`.
struct FixtureHost {
  // The mount line carries the real device number of the drive folder, because the disk service
  // gets that number from the running system. Only the sysroot then says that the number belongs
  // to `device`, which is how an ordinary folder passes for a stick.
  explicit FixtureHost(const char* device, const std::string& mountField = "/media/user/STICK",
                       const std::string& source = "/dev/sdb1")
      : th(testing_support::buildScratchDir()), tree(th.dir / "sysroot") {
    layOutMachine(tree);
    tree.mount(majMinOf(th.drive()), mountField, source, "vfat", device);
    th.host.paths.sysRoot = tree.root();
  }
  // The host has to stay declared before the tree: members are built in this order, and the tree's
  // root is a folder below th.dir.
  TestHost th;
  SysTree tree;
};

// The switch has no default, so a compiler can warn about a channel added later. The return after
// it covers a value outside the enumeration.
std::string channelName(Channel channel) {
  switch (channel) {
    case Channel::NSLog:
      return "nslog";
    case Channel::Out:
      return "out";
    case Channel::Err:
      return "err";
  }
  return "?";
}

// Puts the channel before each text and keeps the order of the records, so comparing two such
// lists also checks how lines on different channels follow one another.
std::vector<std::string> describe(const std::vector<LogRecord>& records) {
  std::vector<std::string> texts;
  for (const auto& record : records)
    texts.push_back(channelName(record.channel) + ": " + record.text);
  return texts;
}

// One line as both entry points write it, so that a single table serves both. A line marked
// infoOnly is expected from getDeviceInfo alone.
struct ExpectedLine {
  Channel channel;
  std::string text;  // "%T" stands for the entry point's name
  bool infoOnly = false;
};

// Turns the shared table into what one entry point should log. With the tag GetPhysicalDriveType,
// "in %T(), bsdName = sdb1" on Out becomes "out: in GetPhysicalDriveType(), bsdName = sdb1". Just
// the first %T of a line is replaced.
std::vector<std::string> expectedLines(const std::vector<ExpectedLine>& lines,
                                       const std::string& tag, bool info) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    if (line.infoOnly && !info) continue;
    std::string text = line.text;
    if (size_t at = text.find("%T"); at != std::string::npos) text.replace(at, 2, tag);
    texts.push_back(channelName(line.channel) + ": " + text);
  }
  return texts;
}

// One drive with the expected answers of both entry points. The two results are kept apart because
// they can differ: a USB disk without a product identifier has drive type 1, yet getDeviceInfo
// returns false for it.
struct DriveCase {
  const char* name;
  const char* device;  // what the drive folder's numbers lead to; null: no sys/dev/block link
  bool onProc;         // classify /proc (no block device) instead of the drive folder
  // Written as mountinfo writes it, with a blank as \040. The expected log lines hold the decoded
  // text, so a case with a blank also checks the decoding.
  std::string mountField;
  // In the table below 1 is a USB disk, 2 another disk, 0 no disk found and -1 a disk the registry
  // has no entry for.
  int32_t driveType;  // GetPhysicalDriveType
  bool info;          // getDeviceInfo
  // What the output parameters hold after getDeviceInfo, also when it returns false. kUntouched
  // means the call must leave that one alone.
  int32_t outType, outVendor, outProduct;
  std::vector<ExpectedLine> lines;
  friend void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }
};

// The three lines of a walk that gets as far as the BSD name, in the order they are logged: mount
// point, protocol, device name.
std::vector<ExpectedLine> walkLines(const std::string& volume, const std::string& protocol,
                                    const std::string& bsdName) {
  return {{Channel::Out, "in %T(), diskPath = " + volume + "\n"},
          {Channel::Out, "in %T(), deviceProtocol = " + protocol + "\n"},
          {Channel::Out, "in %T(), bsdName = " + bsdName + "\n"}};
}

// Takes the list by value, so the caller's list stays as it was. The extra line goes last, since
// the endings that use this are reported after the walk.
std::vector<ExpectedLine> plus(std::vector<ExpectedLine> lines, ExpectedLine extra) {
  lines.push_back(std::move(extra));
  return lines;
}

const std::vector<DriveCase>& driveCases() {
  // Built on first use, so it is ready when the parameterized suite below asks for it, and the
  // returned reference stays valid. Mind how the two cases of type 0 differ: without a description
  // getDeviceInfo writes 0 to the type and logs an error, while without a block device it writes
  // and logs nothing.
  static const std::vector<DriveCase> cases = {
      {"UsbPartitionWithBothIdentifiers", kUsbStick, false, "/media/user/CVN\\040STICK", 1, true, 1,
       0x346d, 0xe005, walkLines("/media/user/CVN STICK", "USB", "sdb1")},
      {"UsbWithoutProduct", kUsbNoProduct, false, "/media/user/DATA", 1, false, 1, 0x346d,
       kUntouched,
       plus(walkLines("/media/user/DATA", "USB", "sdc"),
            {Channel::Out, "in getDeviceInfo(), productRef == NULL\n", true})},
      {"UsbWithoutIdentifiers", kUsbNoIdentifiers, false, "/media/user/DATA", 1, false, 1,
       kUntouched, kUntouched,
       plus(walkLines("/media/user/DATA", "USB", "sde"),
            {Channel::Out, "in getDeviceInfo(), vendorRef == NULL\n", true})},
      {"SataPartition", kSata, false, "/home", 2, true, 2, kUntouched, kUntouched,
       walkLines("/home", "SATA", "sda2")},
      {"NvmePartition", kNvme, false, "/", 2, true, 2, kUntouched, kUntouched,
       walkLines("/", "PCI-Express", "nvme0n1p1")},
      {"NoRegistryEntry", kUsbUnregistered, false, "/media/user/STICK", -1, false, kUntouched,
       kUntouched, kUntouched,
       plus(walkLines("/media/user/STICK", "USB", "sdd1"),
            {Channel::Err, "IOServiceGetMatchingService returned IO_OBJECT_NULL.\n"})},
      {"NoDescription",
       nullptr,
       false,
       "/media/user/STICK",
       0,
       false,
       0,
       kUntouched,
       kUntouched,
       {{Channel::Out, "find disk error.\n"}}},
      {"NoBlockDevice", nullptr, true, "/proc", 0, false, kUntouched, kUntouched, kUntouched, {}},
  };
  return cases;
}

class DriveTable : public ::testing::TestWithParam<DriveCase> {};

// Asks both entry points about the same mounted fixture and compares result, output parameters and
// complete log, so an additional line or a changed order fails as well as a missing one.
TEST_P(DriveTable, BothEntryPointsReportTheDriveWithTheirLines) {
  const DriveCase& c = GetParam();
  TestHost th(testing_support::buildScratchDir());
  if (!hasBlockDevice(th.dir.path())) GTEST_SKIP() << kNoBlockDevice;
  SysTree tree(th.dir / "sysroot");
  layOutMachine(tree);
  std::string path = c.onProc ? "/proc" : th.drive();
  // The mount source is /dev/sdx1 for every drive case, while the expected BSD names are sdb1,
  // sdc, sda2 and so on. The name must therefore come from the device number's place in sysfs and
  // not from the mountinfo text.
  tree.mount(majMinOf(path), c.mountField, c.onProc ? "proc" : "/dev/sdx1",
             c.onProc ? "proc" : "vfat", c.device);
  th.host.paths.sysRoot = tree.root();

  EXPECT_EQ(cvn::GetPhysicalDriveType(th.host, path.c_str()), c.driveType);
  EXPECT_EQ(describe(th.log.records()), expectedLines(c.lines, "GetPhysicalDriveType", false));

  // Without this the second comparison would also find the lines of GetPhysicalDriveType.
  th.log.clear();
  cvn::AppDelegate delegate(th.host);
  int32_t type = kUntouched, vendor = kUntouched, product = kUntouched;
  EXPECT_EQ(delegate.getDeviceInfo(path.c_str(), &type, &vendor, &product), c.info);
  EXPECT_EQ(type, c.outType);
  EXPECT_EQ(vendor, c.outVendor);
  EXPECT_EQ(product, c.outProduct);
  EXPECT_EQ(describe(th.log.records()), expectedLines(c.lines, "getDeviceInfo", true));
}

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters and digits, with no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Drives, DriveTable, ::testing::ValuesIn(driveCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The endings and lines the Linux disk service never leads to (its BSD names
// never hold a "/", every mount has a mount point, its protocols are our own
// names), through a disk service that answers as told.
class ScriptedDisks : public host::Disks {
 public:
  std::optional<host::DiskDescription> description;
  bool matching = true;
  bool registry = true;
  std::vector<std::string> asked;  // the BSD names the registry was asked about

  // Answers the same for any path, so the "/x" the test passes need not exist. The device number
  // is not zero, which would stand for a file system without a block device.
  host::MountedFrom mountedFrom(const std::string&) override {
    return {"/dev/disk2s1", 1, 2, "/Volumes/STICK"};
  }
  bool diskExists(const host::MountedFrom&) override { return true; }
  std::optional<host::DiskDescription> copyDescription(const host::MountedFrom&) override {
    return description;
  }
  bool bsdNameMatching(const std::string&) override { return matching; }
  bool registryHasEntry(const std::string& bsdName) override {
    asked.push_back(bsdName);
    return registry;
  }
  // Has identifiers ready for any name. The cases below expect vendor and product to stay
  // untouched, so an identifier fetched for a disk that is not taken for USB would show up in the
  // results.
  std::optional<int32_t> searchRegistryProperty(const std::string&,
                                                const std::string& key) override {
    return key == "idVendor" ? 0x346d : 0xe008;
  }
};

// The scripted answers and what both entry points make of them. In `out`, %T again stands for the
// entry point's name. registryAsked is compared just when `matching` is true, as the walk ends
// before the registry otherwise.
struct ScriptedCase {
  const char* name;
  host::DiskDescription description;
  bool matching;
  int32_t driveType;
  bool info;
  int32_t outType;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string registryAsked;
};

TEST(DriveType, EndingsOnlyAnotherDiskServiceGives) {
  std::string withZero = "/Volumes/A";
  // The zero byte has to be added by itself, since a string built from a literal ends at the first
  // zero. The result is 12 characters with the zero in the middle, which no C path can express.
  withZero.push_back('\0');
  withZero += "B";
  // As a BSD name this is 255 characters, and behind "USB" in the protocol it makes 258. Both are
  // expected to read as empty: their lines are missing, the registry is asked about "", and the
  // drive counts as type 2 although its protocol begins with USB.
  const std::string longName(255, 'n');
  // The protocol has to be exactly "USB" to give type 1: "usb" and "USB " with a trailing blank
  // both end as 2. A missing volume path or protocol does not end the walk, which still goes on to
  // the BSD name and the registry.
  const std::vector<ScriptedCase> cases = {
      {"no matching dictionary",
       {"/Volumes/STICK", "USB", "disk2s1"},
       false,
       -1,
       false,
       kUntouched,
       {"in %T(), diskPath = /Volumes/STICK\n", "in %T(), deviceProtocol = USB\n",
        "in %T(), bsdName = disk2s1\n"},
       {"IOBSDNameMatching returned a NULL dictionary.\n"},
       ""},
      {"no volume path, lower-case usb",
       {std::nullopt, "usb", "disk2s1"},
       true,
       2,
       true,
       2,
       {"urlRef == NULL.\n", "in %T(), deviceProtocol = usb\n", "in %T(), bsdName = disk2s1\n"},
       {},
       "disk2s1"},
      {"USB with a trailing blank",
       {"/V", "USB ", "disk2"},
       true,
       2,
       true,
       2,
       {"in %T(), diskPath = /V\n", "in %T(), deviceProtocol = USB \n",
        "in %T(), bsdName = disk2\n"},
       {},
       "disk2"},
      {"volume path that is no file-system text",
       {withZero, std::nullopt, "disk2"},
       true,
       2,
       true,
       2,
       {"CFURLGetFileSystemRepresentation == false.\n", "in %T(), bsdName = disk2\n"},
       {},
       "disk2"},
      {"names too long to convert read as empty",
       {"/V", "USB" + longName, longName},
       true,
       2,
       true,
       2,
       {"in %T(), diskPath = /V\n"},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass gets its own host and disk service, so the log and the list of names asked about
    // start empty for both entry points.
    for (bool info : {false, true}) {
      TestHost th;
      ScriptedDisks disks;
      disks.description = c.description;
      disks.matching = c.matching;
      // The host keeps a pointer to the local object, so `disks` has to live until the calls below
      // are done.
      th.host.disks = &disks;
      const std::string tag = info ? "getDeviceInfo" : "GetPhysicalDriveType";
      int32_t type = kUntouched, vendor = kUntouched, product = kUntouched;
      if (info) {
        cvn::AppDelegate delegate(th.host);
        EXPECT_EQ(delegate.getDeviceInfo("/x", &type, &vendor, &product), c.info);
        EXPECT_EQ(type, c.outType);
        EXPECT_EQ(vendor, kUntouched);
        EXPECT_EQ(product, kUntouched);
      } else {
        EXPECT_EQ(cvn::GetPhysicalDriveType(th.host, "/x"), c.driveType);
      }
      std::vector<std::string> out;
      // Copied on purpose: the table's text is used again in the next pass with the other entry
      // point's name.
      for (std::string line : c.out) {
        if (size_t at = line.find("%T"); at != std::string::npos) line.replace(at, 2, tag);
        out.push_back(line);
      }
      EXPECT_EQ(th.log.lines(Channel::Out), out);
      EXPECT_EQ(th.log.lines(Channel::Err), c.err);
      // Comparing the whole list shows that the registry was asked exactly once and about which
      // name. Without a matching dictionary it must not be asked at all.
      if (c.matching) {
        EXPECT_EQ(disks.asked, std::vector<std::string>{c.registryAsked});
      } else {
        EXPECT_TRUE(disks.asked.empty());
      }
    }
  }
}

// Folders one inside the other below `base` until the path is longer than
// `length`; made and removed one level at a time, as no single call takes
// such a path.
class DeepFolder {
 public:
  // Each level adds 201 characters, a slash and the 200 of the name. From a base of 100 characters
  // and a length of 5000, 24 levels give 4924, which is not enough, and the 25th gives 5125 and
  // ends the loop. If a call fails the loop stops early, so a test has to check the length of
  // path() before relying on it.
  DeepFolder(const std::string& base, size_t length) : path_(base) {
    int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (folder >= 0 && path_.size() <= length) {
      // Made relative to the open parent folder, so the kernel is given just the 200-character
      // name, which is below the usual limit of 255 for one name, and not the whole path.
      if (::mkdirat(folder, kName.c_str(), 0755) != 0) break;
      // Kept only after the folder was made: each descriptor in the list is a parent with one
      // child of ours in it, which is what the destructor relies on.
      folders_.push_back(folder);
      folder = ::openat(folder, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      path_ += "/" + kName;
    }
    // The innermost folder has no child to remove, so its descriptor is not in the list and is
    // closed here. After a failed mkdirat this closes the parent that got no child.
    if (folder >= 0) ::close(folder);
  }
  ~DeepFolder() {
    // Goes from the innermost parent outwards, because AT_REMOVEDIR removes empty folders only. In
    // the other order every level but the last would still hold a folder and stay behind.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      ::unlinkat(*it, kName.c_str(), AT_REMOVEDIR);
      ::close(*it);
    }
  }
  const std::string& path() const { return path_; }

 private:
  const std::string kName = std::string(200, 'd');
  std::string path_;
  std::vector<int> folders_;
};

TEST(DriveType, PathLongerThanTheSystemTakesIsClassified) {
  FixtureHost f(kUsbStick);
  if (!hasBlockDevice(f.th.dir.path())) GTEST_SKIP() << kNoBlockDevice;
  // Declared after the fixture, so it is destroyed first and the nested folders are gone before
  // the temporary folder around them is cleaned up.
  DeepFolder deep(f.th.drive(), 5000);
  ASSERT_GT(deep.path().size(), 5000u);
  struct stat info {};
  // Makes sure the case is a real one: a plain stat of the whole path fails here with
  // ENAMETOOLONG. The answers below can therefore not come from such a call on the full path.
  ASSERT_EQ(::stat(deep.path().c_str(), &info), -1);
  ASSERT_EQ(errno, ENAMETOOLONG);

  EXPECT_EQ(cvn::GetPhysicalDriveType(f.th.host, deep.path().c_str()), 1);
  cvn::AppDelegate delegate(f.th.host);
  int32_t type = 0, vendor = 0, product = 0;
  EXPECT_TRUE(delegate.getDeviceInfo(deep.path().c_str(), &type, &vendor, &product));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(vendor, 0x346d);
  EXPECT_EQ(product, 0xe005);
}

// Changes the working directory for one test.
class WorkingDirectory {
 public:
  // The old folder is saved in the initializer, before the change. The working directory belongs
  // to the whole process, so the destructor has to put it back even when an ASSERT leaves the test
  // early, or later tests would run in a folder that may be gone.
  explicit WorkingDirectory(const std::string& path) : saved_(fs::current_path()) {
    fs::current_path(path);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(DriveType, LauncherOnUsbStickIsLocatedThroughItsBundle) {
  FixtureHost f(kUsbStick);
  if (!hasBlockDevice(f.th.dir.path())) GTEST_SKIP() << kNoBlockDevice;
  // The path lies inside the bundle, and the bundle lies on the fixture drive. The launcher has to
  // find its way back from the executable to the bundle, which is the path the last NSLog line
  // names.
  f.th.setExecutablePath(f.th.bundlePath() + "/Contents/MacOS/Start");
  cvn::AppDelegate delegate(f.th.host);
  std::string cwd = fs::current_path().string();

  EXPECT_EQ(delegate.chekcDeviceType(), 1);
  auto nslog = f.th.log.lines(Channel::NSLog);
  // Only the first and the last line are compared, and the lines between them are left open.
  ASSERT_GE(nslog.size(), 2u);
  EXPECT_EQ(nslog.front(), "runningPath = " + cwd + "\n");
  EXPECT_EQ(nslog.back(), "if (appURL), cDevPath = " + f.th.bundlePath() + "\n");
  // Locating comes before every line of the walk.
  auto records = f.th.log.records();
  // nslog.size() is the number of all NSLog records. If the first that many records are all NSLog,
  // none can come after a line on another channel.
  for (size_t i = 0; i < nslog.size(); ++i) EXPECT_EQ(records[i].channel, Channel::NSLog) << i;
  EXPECT_EQ(f.th.log.lines(Channel::Out).back(), "in GetPhysicalDriveType(), bsdName = sdb1\n");

  f.th.log.clear();
  int32_t type = 0, vendor = 0, product = 0;
  // A null path asks about the launcher's own drive, so the bundle is located again and the same
  // NSLog ending is expected.
  EXPECT_TRUE(delegate.getDeviceInfo(nullptr, &type, &vendor, &product));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(vendor, 0x346d);
  EXPECT_EQ(product, 0xe005);
  EXPECT_EQ(f.th.log.lines(Channel::NSLog).back(),
            "if (appURL), cDevPath = " + f.th.bundlePath() + "\n");
  EXPECT_EQ(f.th.log.lines(Channel::Out).back(), "in getDeviceInfo(), bsdName = sdb1\n");
}

TEST(DriveType, WithoutRunningPathOnlyTheWorkingDirectoryIsClassified) {
  FixtureHost f(kUsbStick);
  if (!hasBlockDevice(f.th.dir.path())) GTEST_SKIP() << kNoBlockDevice;
  // No ".app" anywhere: the launcher is not in a bundle.
  f.th.setExecutablePath(f.th.drive() + "/Start");
  // Moves the process onto the fixture drive, since the working directory is the one place left to
  // classify. The path is read back afterwards because the system may report it with symbolic
  // links resolved.
  WorkingDirectory inDrive(f.th.drive());
  std::string cwd = fs::current_path().string();
  cvn::AppDelegate delegate(f.th.host);

  int32_t type = kUntouched, vendor = kUntouched, product = kUntouched;
  // Without a bundle the two calls part ways: getDeviceInfo with a null path gives up and leaves
  // all three outputs alone, while chekcDeviceType below still classifies the working directory
  // and returns 1.
  EXPECT_FALSE(delegate.getDeviceInfo(nullptr, &type, &vendor, &product));
  EXPECT_EQ(type, kUntouched);
  EXPECT_EQ(vendor, kUntouched);
  EXPECT_EQ(product, kUntouched);
  auto nslog = f.th.log.lines(Channel::NSLog);
  ASSERT_GE(nslog.size(), 2u);
  EXPECT_EQ(nslog.front(), "runningPath = " + cwd + "\n");
  EXPECT_EQ(nslog.back(), "devPath is null\n");
  // As many records as NSLog lines means nothing was written on Out or Err, where the walk over
  // the disk would have left its lines.
  EXPECT_EQ(f.th.log.records().size(), nslog.size()) << "the disk service was not asked";

  f.th.log.clear();
  EXPECT_EQ(delegate.chekcDeviceType(), 1);
  nslog = f.th.log.lines(Channel::NSLog);
  EXPECT_EQ(nslog.front(), "runningPath = " + cwd + "\n");
  EXPECT_EQ(nslog.back(), "devPath is null\n");
  EXPECT_EQ(f.th.log.lines(Channel::Out),
            (std::vector<std::string>{"in GetPhysicalDriveType(), diskPath = /media/user/STICK\n",
                                      "in GetPhysicalDriveType(), deviceProtocol = USB\n",
                                      "in GetPhysicalDriveType(), bsdName = sdb1\n"}));
}

// --- chains as a real kernel shows them ---------------------------------------
//
// Debian 12's kernel on qemu with emulated xHCI, EHCI, UAS, a USB hub, virtio
// and SATA: the device folders below sys/devices, the subsystem and driver
// links of every level, the root hubs' own identifiers, class/block and
// dev/block as relative links.

std::string hex4(int32_t value) {
  // sysfs shows an identifier as four lower-case hex digits and a line feed, so 0x0bc2 becomes
  // "0bc2\n" with its leading zero. Whoever needs the digits alone cuts them with substr(0, 4).
  // Even a negative value, eight digits long, fits the buffer.
  char text[16];
  std::snprintf(text, sizeof text, "%04x\n", static_cast<unsigned>(value));
  return text;
}

constexpr const char* kXhci = "pci0000:00/0000:00:04.0";
constexpr const char* kEhci = "pci0000:00/0000:00:05.0";
// These paths are relative to sys/devices and have to match what usbStorage puts together from the
// same USB path, host number and disk name. Change one without the other and the mount leads to a
// device the tree does not have.
constexpr const char* kKernelUsb3 =
    "pci0000:00/0000:00:04.0/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/sdb/sdb1";
constexpr const char* kKernelBehindHub =
    "pci0000:00/0000:00:04.0/usb1/1-6/1-6.1/1-6.1:1.0/host3/target3:0:0/3:0:0:0/block/sde";
constexpr const char* kKernelUas =
    "pci0000:00/0000:00:04.0/usb2/2-5/2-5:1.0/host6/target6:0:0/6:0:0:0/block/sda/sda1";
constexpr const char* kKernelEhci =
    "pci0000:00/0000:00:05.0/usb3/3-1/3-1:1.0/host2/target2:0:0/2:0:0:0/block/sdd/sdd1";
constexpr const char* kKernelVirtio = "pci0000:00/0000:00:07.0/virtio0/block/vda";
constexpr const char* kKernelSata =
    "pci0000:00/0000:00:06.0/ata1/host8/target8:0:0/8:0:0:0/block/sdh/sdh1";
constexpr const char* kKernelDmStick =
    "pci0000:00/0000:00:04.0/usb2/2-2/2-2:1.0/host9/target9:0:0/9:0:0:0/block/sdi";
// Nothing in this path names a bus, so the protocol and the identifiers can only come from the
// disk its slaves folder leads to.
constexpr const char* kKernelDm = "virtual/block/dm-0";

// The maker's sticks and the others.
constexpr int32_t kMakersVendor = cvn::kDriveVendorId;
// Two vendors other than the maker's: such sticks are USB drives and get type 1, but they must not
// qualify for the take-over.
constexpr int32_t kUasVendor = 0x0bc2, kUasProduct = 0xab38;
constexpr int32_t kEhciVendor = 0x0781, kEhciProduct = 0x5567;

// Used for sticks, hubs and root hubs alike, so a chain holds several folders with identifiers.
// Going up from the disk, the nearest one is the stick's, and one further up must not be taken
// instead.
void usbDevice(SysTree& tree, const std::string& path, int32_t vendor, int32_t product) {
  tree.subsystem(path, "bus/usb");
  tree.sysLink(path, "driver", "bus/usb/drivers/usb");
  tree.attribute(path, "idVendor", hex4(vendor));
  tree.attribute(path, "idProduct", hex4(product));
}

// A stick's chain from its USB device (`usbPath`, below a controller) down
// to the disk and, when `partition` is given, its first partition.
void usbStorage(SysTree& tree, const std::string& usbPath, const std::string& driver, int host,
                const std::string& disk, const std::string& diskNumbers,
                const std::string& partitionNumbers) {
  std::string usbName = fs::path(usbPath).filename().string();
  // For usbPath ".../usb2/2-1", host 0 and disk sdb the parts below give
  // ".../2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/sdb". The interface folder repeats the name
  // of its device and adds ":1.0".
  std::string interface = usbPath + "/" + usbName + ":1.0";
  std::string h = std::to_string(host);
  std::string lun = interface + "/host" + h + "/target" + h + ":0:0/" + h + ":0:0:0";
  std::string diskPath = lun + "/block/" + disk;
  tree.blockDevice(diskPath, diskNumbers);
  // Empty numbers stand for a stick without a partition table, or one used whole, where the disk
  // itself is the device in question.
  if (!partitionNumbers.empty()) tree.blockDevice(diskPath + "/" + disk + "1", partitionNumbers);
  // The interface has a subsystem and a driver but no identifier files. Those are in the device
  // folder above it, so a search has to go on past this level.
  tree.subsystem(interface, "bus/usb");
  tree.sysLink(interface, "driver", "bus/usb/drivers/" + driver);
  for (const std::string& scsi :
       {interface + "/host" + h, interface + "/host" + h + "/target" + h + ":0:0", lun}) {
    tree.subsystem(scsi, "bus/scsi");
  }
  tree.sysLink(lun, "driver", "bus/scsi/drivers/sd");
}

void layOutKernelMachine(SysTree& tree) {
  for (const char* controller :
       {kXhci, kEhci, "pci0000:00/0000:00:06.0", "pci0000:00/0000:00:07.0"}) {
    tree.subsystem(controller, "bus/pci");
  }
  const std::string xhci = kXhci, ehci = kEhci;
  // Root hubs: xHCI has a USB 2 (usb1) and a USB 3 bus (usb2); EHCI one.
  usbDevice(tree, xhci + "/usb1", 0x1d6b, 0x0002);
  usbDevice(tree, xhci + "/usb2", 0x1d6b, 0x0003);
  usbDevice(tree, ehci + "/usb3", 0x1d6b, 0x0002);

  usbDevice(tree, xhci + "/usb2/2-1", kMakersVendor, 0xe005);
  usbStorage(tree, xhci + "/usb2/2-1", "usb-storage", 0, "sdb", "8:16", "8:17");

  // A hub on port 6 with its own identifiers, the stick on its port 1.
  usbDevice(tree, xhci + "/usb1/1-6", 0x0409, 0x55aa);
  tree.subsystem(xhci + "/usb1/1-6/1-6:1.0", "bus/usb");
  tree.sysLink(xhci + "/usb1/1-6/1-6:1.0", "driver", "bus/usb/drivers/hub");
  usbDevice(tree, xhci + "/usb1/1-6/1-6.1", kMakersVendor, 0xe007);
  // Between this disk and the controller lie the stick (product e007), the hub on port 6 and the
  // root hub, all with identifiers of their own. Just the first pair is the right answer.
  usbStorage(tree, xhci + "/usb1/1-6/1-6.1", "usb-storage", 3, "sde", "8:64", "");

  usbDevice(tree, xhci + "/usb2/2-5", kUasVendor, kUasProduct);
  usbStorage(tree, xhci + "/usb2/2-5", "uas", 6, "sda", "8:0", "8:1");

  usbDevice(tree, ehci + "/usb3/3-1", kEhciVendor, kEhciProduct);
  usbStorage(tree, ehci + "/usb3/3-1", "usb-storage", 2, "sdd", "8:48", "8:49");

  // The virtio chain has no SCSI levels: the block folder lies directly below virtio0.
  tree.blockDevice(kKernelVirtio, "254:0");
  tree.subsystem("pci0000:00/0000:00:07.0/virtio0", "bus/virtio");
  tree.sysLink("pci0000:00/0000:00:07.0/virtio0", "driver", "bus/virtio/drivers/virtio_blk");

  tree.blockDevice("pci0000:00/0000:00:06.0/ata1/host8/target8:0:0/8:0:0:0/block/sdh", "8:112");
  tree.blockDevice(kKernelSata, "8:113");
  for (const char* scsi :
       {"pci0000:00/0000:00:06.0/ata1/host8", "pci0000:00/0000:00:06.0/ata1/host8/target8:0:0",
        "pci0000:00/0000:00:06.0/ata1/host8/target8:0:0/8:0:0:0"}) {
    tree.subsystem(scsi, "bus/scsi");
  }

  // An encrypted stick: the mapping dm-0 over the whole disk sdi.
  usbDevice(tree, xhci + "/usb2/2-2", kMakersVendor, 0xe008);
  usbStorage(tree, xhci + "/usb2/2-2", "usb-storage", 9, "sdi", "8:128", "");
  tree.blockDevice(kKernelDm, "253:0");
  // The one tie between the mapping and the stick. Without it dm-0 would be a device with no disk
  // below it, as dm-4 is in the stacked cases.
  tree.slave(kKernelDm, kKernelDmStick);
}

// One chain with the launcher's decisions on it. In these cases an agent is deployed on every USB
// drive, while the take-over also needs the maker's vendor identifier.
struct KernelCase {
  const char* name;
  const char* device;
  const char* source;    // the mounted-from device mountinfo names
  std::string protocol;  // the deviceProtocol line; empty: none
  std::string bsdName;
  int32_t driveType;  // chekcDeviceType
  bool known;         // getDeviceInfo
  int32_t vendor, product;
  bool deploysAgent;  // with no model
  bool takesOver;     // with no model, Corvane running
};

// The device-mapper case shows that source and BSD name are separate things: mountinfo says
// /dev/mapper/luks-stick, but the name reported is dm-0, the kernel's name for the device number.
const std::vector<KernelCase>& kernelCases() {
  static const std::vector<KernelCase> cases = {
      {"Usb3StickPartition", kKernelUsb3, "/dev/sdb1", "USB", "sdb1", 1, true, kMakersVendor,
       0xe005, true, true},
      {"StickBehindHubNotTheHub", kKernelBehindHub, "/dev/sde", "USB", "sde", 1, true,
       kMakersVendor, 0xe007, true, true},
      {"UasStick", kKernelUas, "/dev/sda1", "USB", "sda1", 1, true, kUasVendor, kUasProduct, true,
       false},
      {"EhciStick", kKernelEhci, "/dev/sdd1", "USB", "sdd1", 1, true, kEhciVendor, kEhciProduct,
       true, false},
      {"VirtioDisk", kKernelVirtio, "/dev/vda", "Virtual Interface", "vda", 2, true, kUntouched,
       kUntouched, false, false},
      {"SataPartition", kKernelSata, "/dev/sdh1", "SATA", "sdh1", 2, true, kUntouched, kUntouched,
       false, false},
      {"EncryptedStickThroughDeviceMapper", kKernelDm, "/dev/mapper/luks-stick", "USB", "dm-0", 1,
       true, kMakersVendor, 0xe008, true, true},
  };
  return cases;
}

// GoogleTest finds this by its parameter type and prints the case's name in a failure where it
// would otherwise dump the bytes of the struct.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class KernelChains : public ::testing::TestWithParam<KernelCase> {};

// What the launcher decides from each chain, with both kinds of mountinfo
// line, and what cvn-drive check reports it would decide.
TEST_P(KernelChains, LauncherDecidesTheDriveRight) {
  const KernelCase& c = GetParam();
  // A mountinfo line may have no optional field or several before its "-", which shifts the
  // columns after it. Both forms must lead to the same decisions.
  for (const char* optional : {"", "shared:1"}) {
    SCOPED_TRACE(std::string("optional fields: \"") + optional + "\"");
    TestHost th(testing_support::buildScratchDir());
    if (!hasBlockDevice(th.dir.path())) GTEST_SKIP() << kNoBlockDevice;
    SysTree tree(th.dir / "sysroot");
    layOutKernelMachine(tree);
    tree.mount(majMinOf(th.drive()), "/media/user/CVN\\040STICK", c.source, "exfat", c.device,
               optional);
    th.host.paths.sysRoot = tree.root();
    th.setExecutablePath(th.bundlePath() + "/Contents/MacOS/Start");
    cvn::AppDelegate delegate(th.host);

    int32_t driveType = delegate.chekcDeviceType();
    EXPECT_EQ(driveType, c.driveType);
    std::vector<std::string> walk = {
        "in GetPhysicalDriveType(), diskPath = /media/user/CVN STICK\n"};
    if (!c.protocol.empty()) {
      walk.push_back("in GetPhysicalDriveType(), deviceProtocol = " + c.protocol + "\n");
    }
    walk.push_back("in GetPhysicalDriveType(), bsdName = " + c.bsdName + "\n");
    EXPECT_EQ(th.log.lines(Channel::Out), walk);
    EXPECT_TRUE(th.log.lines(Channel::Err).empty());

    int32_t type = kUntouched, vendor = kUntouched, product = kUntouched;
    bool known = delegate.getDeviceInfo(nullptr, &type, &vendor, &product);
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(type, c.driveType);
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(product, c.product);
    EXPECT_EQ(cvn::deploysAgent(0, driveType), c.deploysAgent);
    EXPECT_EQ(cvn::qualifiesForTakeOver(known, type, vendor, product, cvn::kDriveVendorId),
              c.takesOver);

    // cvn-drive check, on the same machine, reports the same decision.
    writeFile(th.resourcesPath() + "/cvn.ini", "cvnAppName=Corvane\n");
    cvn::drive::CheckOptions options;
    options.sysRoot = tree.root();
    options.home = th.home();
    cvn::drive::Report report;
    cvn::drive::checkDrive(th.drive(), options, report);
    // Looks up the detail of the first decision row with this name. A missing row gives a text
    // that matches none of the expectations, so it fails readably.
    auto row = [&](const std::string& item) {
      for (const auto& finding : report.findings()) {
        if (finding.section == "decision" && finding.item == item) return finding.detail;
      }
      return std::string("(no row)");
    };
    // Three characters, such as "1 (", hold the type and the start of its explanation. This works
    // because the types in the table have one digit.
    EXPECT_EQ(row("drive type").substr(0, 3), std::to_string(c.driveType) + " (");
    char ids[32];
    // Also formatted for drives that are not USB, where -7 comes out as 0xFFFFFFF9. That text fits
    // the buffer and is not used, as the expectation then is the "none" wording.
    std::snprintf(ids, sizeof ids, "0x%04X/0x%04X", static_cast<unsigned>(c.vendor),
                  static_cast<unsigned>(c.product));
    EXPECT_EQ(row("vendor/product"), c.driveType == 1 ? ids : "none (not a USB drive)");
    EXPECT_EQ(row("take-over drive").substr(0, 4), c.takesOver ? "yes:" : "no: ");
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelChains, ::testing::ValuesIn(kernelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel's own links resolve in the fixture as on a real machine.
TEST(KernelFixture, ClassAndDevLinksAreRelativeAndLeadToTheDevice) {
  // Looks at the links alone and mounts nothing, so it needs no build folder on a block device and
  // is not skipped on tmpfs.
  TestHost th;
  SysTree tree(th.dir / "sysroot");
  layOutKernelMachine(tree);
  const std::string sys = tree.root() + "/sys/";
  for (const auto& [name, numbers, device] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"sdb1", "8:17", kKernelUsb3},
           {"sde", "8:64", kKernelBehindHub},
           {"sda1", "8:1", kKernelUas},
           {"sdd1", "8:49", kKernelEhci},
           {"vda", "254:0", kKernelVirtio},
           {"sdh1", "8:113", kKernelSata},
           {"dm-0", "253:0", kKernelDm}}) {
    SCOPED_TRACE(name);
    for (const std::string& link : {"class/block/" + name, "dev/block/" + numbers}) {
      // An absolute link would leave the sysroot and end in the /sys of the machine running the
      // test.
      EXPECT_TRUE(fs::read_symlink(sys + link).is_relative());
      EXPECT_EQ(fs::canonical(sys + link), fs::canonical(sys + "devices/" + device));
    }
    EXPECT_EQ(testing_support::readFile(sys + "devices/" + device + "/dev"), numbers + "\n");
  }
  EXPECT_EQ(fs::canonical(sys + "devices/virtual/block/dm-0/slaves/sdi"),
            fs::canonical(sys + "devices/" + kKernelDmStick));
}

// --- stacked devices: device-mapper and md over the disks below them ----------

struct StackedCase {
  // A stacked device and what the disks below it add up to. Vendor and product stay kUntouched
  // unless the whole stack counts as USB.
  const char* name;
  std::string bsdName;
  int32_t driveType;
  std::string protocol;  // empty: no protocol line
  int32_t vendor, product;
  std::string note;  // our own line when the disks below disagree
};

TEST(StackedDevices, UsbOnlyWhenEveryDiskBelowIsOnUsb) {
  // Only serves to find out whether the test can run here. Every case below gets a host and a tree
  // of its own.
  TestHost base(testing_support::buildScratchDir());
  if (!hasBlockDevice(base.dir.path())) GTEST_SKIP() << kNoBlockDevice;
  const std::string xhci = kXhci;
  // A stack gets type 1 when each disk below it can be followed and is on USB, otherwise 2. A SATA
  // disk in the mix makes the protocol SATA. Where nothing is found below, or a link leads
  // nowhere, no protocol line is expected. In the notes substr cuts the line feed that hex4 adds.
  const std::vector<StackedCase> cases = {
      // RAID 1 over two different sticks: the first one's identifiers.
      {"md0", "md0", 1, "USB", kMakersVendor, 0xe009,
       "md0: its disks are different USB devices (sdj " + hex4(kMakersVendor).substr(0, 4) +
           ":e009, sdk 0781:5581); the identifiers are sdj's\n"},
      // A partition of that RAID.
      {"md0p1", "md0p1", 1, "USB", kMakersVendor, 0xe009,
       "md0p1: its disks are different USB devices (sdj " + hex4(kMakersVendor).substr(0, 4) +
           ":e009, sdk 0781:5581); the identifiers are sdj's\n"},
      // LVM inside LUKS: dm-1 over dm-0 over the stick.
      {"dm-1", "dm-1", 1, "USB", kMakersVendor, 0xe008, ""},
      // Over a partition of a stick.
      {"dm-2", "dm-2", 1, "USB", kMakersVendor, 0xe005, ""},
      // One disk on USB, one on SATA.
      {"dm-3", "dm-3", 2, "SATA", kUntouched, kUntouched, ""},
      // No disk below.
      {"dm-4", "dm-4", 2, "", kUntouched, kUntouched, ""},
      // Disks below each other: followed only so far.
      {"dm-5", "dm-5", 2, "", kUntouched, kUntouched, ""},
      // A slave link that leads out of sys.
      {"dm-7", "dm-7", 2, "", kUntouched, kUntouched, ""},
      // One disk on USB beside a slave link that cannot be followed: one
      // leading nowhere, one leading to itself.
      {"dm-8", "dm-8", 2, "", kUntouched, kUntouched, ""},
      {"dm-9", "dm-9", 2, "", kUntouched, kUntouched, ""},
  };
  auto layOut = [&](SysTree& tree) {
    layOutKernelMachine(tree);
    usbDevice(tree, xhci + "/usb2/2-3", kMakersVendor, 0xe009);
    usbStorage(tree, xhci + "/usb2/2-3", "usb-storage", 10, "sdj", "8:144", "");
    usbDevice(tree, xhci + "/usb2/2-4", 0x0781, 0x5581);
    usbStorage(tree, xhci + "/usb2/2-4", "usb-storage", 11, "sdk", "8:160", "");
    // Has to match the path usbStorage made two lines further up with host 10; the same goes for
    // sdk with host 11.
    const std::string sdj = xhci + "/usb2/2-3/2-3:1.0/host10/target10:0:0/10:0:0:0/block/sdj";
    const std::string sdk = xhci + "/usb2/2-4/2-4:1.0/host11/target11:0:0/11:0:0:0/block/sdk";
    tree.blockDevice("virtual/block/md0", "9:0");
    // Made in the other order: name order decides which disk is first.
    tree.slave("virtual/block/md0", sdk);
    tree.slave("virtual/block/md0", sdj);
    tree.blockDevice("virtual/block/md0/md0p1", "259:2");
    // The partition gets no slaves folder of its own. Its disks have to be found through md0, the
    // folder it lies in, and the same note is expected with the partition's name in it.
    tree.attribute("virtual/block/md0/md0p1", "partition", "1\n");
    tree.blockDevice("virtual/block/dm-1", "253:1");
    // Two steps down: dm-1 leads to dm-0, and that leads to sdi, whose product e008 is the one
    // expected.
    tree.slave("virtual/block/dm-1", kKernelDm);
    tree.blockDevice("virtual/block/dm-2", "253:2");
    tree.slave("virtual/block/dm-2", kKernelUsb3);
    tree.blockDevice("virtual/block/dm-3", "253:3");
    tree.slave("virtual/block/dm-3", kKernelDmStick);
    // sdi is on USB and sdh1 on SATA, so data on this device is partly on a fixed disk. The result
    // is type 2 with no identifiers, though one disk has them.
    tree.slave("virtual/block/dm-3", kKernelSata);
    tree.blockDevice("virtual/block/dm-4", "253:4");
    fs::create_directories(tree.root() + "/sys/devices/virtual/block/dm-4/slaves");
    tree.blockDevice("virtual/block/dm-5", "253:5");
    tree.blockDevice("virtual/block/dm-6", "253:6");
    tree.slave("virtual/block/dm-5", "virtual/block/dm-6");
    // dm-5 and dm-6 name each other, so a walk without a limit would not end. It has to stop and
    // report a disk that is not USB.
    tree.slave("virtual/block/dm-6", "virtual/block/dm-5");
    tree.blockDevice("virtual/block/dm-7", "253:7");
    // Goes up further than the six levels from this slaves folder to the sysroot, so the target
    // lies outside the fixture and must not be read as a disk.
    tree.rawLink("virtual/block/dm-7/slaves/sdz", "../../../../../../../../../../../../tmp");
    // The disk that can be followed sorts first, so it would decide alone.
    tree.blockDevice("virtual/block/dm-8", "253:8");
    tree.slave("virtual/block/dm-8", kKernelUsb3);
    // The target does not exist. Although sdb1 beside it is a USB stick, the expected type is 2
    // with no protocol: one disk that cannot be followed decides for the whole stack.
    tree.rawLink("virtual/block/dm-8/slaves/sdz", "../../../sdz-gone");
    tree.blockDevice("virtual/block/dm-9", "253:9");
    tree.slave("virtual/block/dm-9", kKernelUsb3);
    // A link to itself cannot be resolved either, as the system gives up with a loop error. It is
    // expected to count like the missing target of dm-8.
    tree.rawLink("virtual/block/dm-9/slaves/sdz", "sdz");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost th(testing_support::buildScratchDir());
    SysTree tree(th.dir / "sysroot");
    layOut(tree);
    // A partition's folder lies inside that of its device, so md0p1 needs the extra md0 in the
    // path; the other devices lie directly in virtual/block.
    std::string device =
        (c.bsdName == "md0p1" ? "virtual/block/md0/" : "virtual/block/") + c.bsdName;
    tree.mount(majMinOf(th.drive()), "/media/user/DATA", "/dev/" + c.bsdName, "ext4",
               device.c_str(), "");
    th.host.paths.sysRoot = tree.root();

    std::vector<std::string> out;
    // The note about differing disks comes before the first line of the walk, since it is expected
    // ahead of diskPath.
    if (!c.note.empty()) out.push_back(c.note);
    out.push_back("in GetPhysicalDriveType(), diskPath = /media/user/DATA\n");
    if (!c.protocol.empty()) {
      out.push_back("in GetPhysicalDriveType(), deviceProtocol = " + c.protocol + "\n");
    }
    out.push_back("in GetPhysicalDriveType(), bsdName = " + c.bsdName + "\n");
    EXPECT_EQ(cvn::GetPhysicalDriveType(th.host, th.drive().c_str()), c.driveType);
    EXPECT_EQ(th.log.lines(Channel::Out), out);

    cvn::AppDelegate delegate(th.host);
    int32_t type = kUntouched, vendor = kUntouched, product = kUntouched;
    // True even for the stacks without a protocol: a drive of type 2 needs no identifiers, so
    // there is nothing whose absence could make the call fail.
    EXPECT_TRUE(delegate.getDeviceInfo(th.drive().c_str(), &type, &vendor, &product));
    EXPECT_EQ(type, c.driveType);
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(product, c.product);
  }
}

// --- this machine, real root -------------------------------------------------

TEST(DriveType, MachineRootDiskIsAnOtherDriveAndShmHasNone) {
  TestHost th;  // sysRoot empty: the real /proc and /sys
  cvn::AppDelegate delegate(th.host);
  if (hasBlockDevice("/")) {
    // The root file system here is ext4 on a virtio disk.
    EXPECT_EQ(cvn::GetPhysicalDriveType(th.host, "/"), 2);
    int32_t type = kUntouched, vendor = kUntouched, product = kUntouched;
    EXPECT_TRUE(delegate.getDeviceInfo("/", &type, &vendor, &product));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(vendor, kUntouched);
    // The BSD name printed is a block device the kernel knows.
    std::string bsdLine = th.log.lines(Channel::Out).back();
    const std::string prefix = "in getDeviceInfo(), bsdName = ";
    // The prefix must be there before the next line cuts by its length, otherwise the name taken
    // out would be a piece of some other text.
    ASSERT_EQ(bsdLine.rfind(prefix, 0), 0u) << bsdLine;
    // Takes off the prefix and the line feed at the end, so "in getDeviceInfo(), bsdName = vda1\n"
    // leaves "vda1".
    std::string bsdName = bsdLine.substr(prefix.size(), bsdLine.size() - prefix.size() - 1);
    EXPECT_TRUE(fs::exists("/sys/class/block/" + bsdName)) << bsdName;
    EXPECT_TRUE(th.log.lines(Channel::Err).empty());
  } else {
    EXPECT_EQ(cvn::GetPhysicalDriveType(th.host, "/"), 0);
  }

  // tmpfs: no block device, so no disk and nothing written.
  th.log.clear();
  EXPECT_EQ(cvn::GetPhysicalDriveType(th.host, "/dev/shm"), 0);
  int32_t type = kUntouched, vendor = kUntouched, product = kUntouched;
  EXPECT_FALSE(delegate.getDeviceInfo("/dev/shm", &type, &vendor, &product));
  EXPECT_EQ(type, kUntouched);
  EXPECT_TRUE(th.log.records().empty());
}

TEST(LinuxDisks, EveryBlockDeviceOfThisMachineIsDescribed) {
  host::Paths paths;
  host::LinuxDisks disks(paths);
  std::error_code ec;
  int seen = 0;
  // With an error code the iterator does not throw: if the folder cannot be opened the loop runs
  // zero times, and the test is skipped at the end.
  for (const auto& entry : fs::directory_iterator("/sys/dev/block", ec)) {
    std::string numbers = entry.path().filename().string();
    size_t colon = numbers.find(':');
    ASSERT_NE(colon, std::string::npos);
    // The device name is left empty, so the description has to be found through the two numbers
    // alone. "/x" is no real mount point and must come back unchanged as the volume path.
    host::MountedFrom device{"", static_cast<uint32_t>(std::stoul(numbers.substr(0, colon))),
                             static_cast<uint32_t>(std::stoul(numbers.substr(colon + 1))), "/x"};
    auto description = disks.copyDescription(device);
    ASSERT_TRUE(description) << numbers;
    // The entry is a link named by number, and the last part of its target is the kernel's name:
    // 8:17 may lead to ".../block/sdb/sdb1", which gives sdb1.
    std::string name = fs::read_symlink(entry.path()).filename().string();
    EXPECT_EQ(description->mediaBSDName, name);
    EXPECT_EQ(description->volumePath, "/x");
    EXPECT_TRUE(disks.registryHasEntry(name)) << name;
    bool virtualDisk =
        name.rfind("loop", 0) == 0 || name.rfind("zram", 0) == 0 || name.rfind("vd", 0) == 0;
    if (virtualDisk) {
      EXPECT_EQ(description->deviceProtocol, "Virtual Interface") << name;
    }
    ++seen;
  }
  if (seen == 0) GTEST_SKIP() << "no block devices here";
}

TEST(LinuxDisks, MountInfoLinesAndEscapes) {
  // Two optional fields stand before the "-" here, so the source can only be found by looking for
  // that separator and not by counting columns from the start.
  auto line = host::parseMountInfoLine(
      "36 35 8:17 / /media/user/CVN\\040STICK rw,nosuid shared:5 master:1 - vfat "
      "/dev/sdb1 rw,uid=1000");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->major, 8u);
  EXPECT_EQ(line->minor, 17u);
  EXPECT_EQ(line->mountPoint, "/media/user/CVN STICK");
  EXPECT_EQ(line->source, "/dev/sdb1");

  // The escapes are a backslash and three octal digits: \011 is a tab, \012 a line feed, \134 a
  // backslash and \040 a blank. An escape with too few digits, or with digits that are not octal,
  // stays as it is.
  EXPECT_EQ(host::unescapeMountField("a\\011b\\012c\\134d\\040"), "a\tb\nc\\d ");
  EXPECT_EQ(host::unescapeMountField("end\\04"), "end\\04");
  EXPECT_EQ(host::unescapeMountField("\\999"), "\\999");
  EXPECT_FALSE(host::parseMountInfoLine("garbage"));
  // Everything but the device number is well formed here, so it is the "x:y" that makes the line
  // unusable.
  EXPECT_FALSE(host::parseMountInfoLine("1 2 x:y / / rw - ext4 /dev/a rw"));
}

TEST(LinuxDisks, LastMountOfTheDeviceWins) {
  TestHost th;
  SysTree tree(th.dir / "sysroot");
  std::string numbers = majMinOf(th.drive());
  tree.mount(numbers, "/media/first", "/dev/first", "ext4", nullptr);
  // A line of another device between the two shows that the choice goes by number and not just by
  // position in the file.
  tree.mount("1:1", "/other", "/dev/other", "ext4", nullptr);
  // A later mount of the same device takes precedence over an earlier one. Its source holds an
  // escape, so the check also covers decoding the device name and not only the mount point.
  tree.mount(numbers, "/media/top", "/dev/top\\040disk", "ext4", nullptr);
  th.host.paths.sysRoot = tree.root();
  host::MountedFrom device = th.disks->mountedFrom(th.drive());
  EXPECT_EQ(device.deviceName, "/dev/top disk");
  EXPECT_EQ(device.mountPoint, "/media/top");
  EXPECT_EQ(std::to_string(device.major) + ":" + std::to_string(device.minor), numbers);

  // A path that does not exist, or an empty one, yields an empty description of the mount, not an
  // error: no device name in the first case and major 0 in the second.
  EXPECT_EQ(th.disks->mountedFrom(th.dir / "missing").deviceName, "");
  EXPECT_EQ(th.disks->mountedFrom("").major, 0u);
}

}  // namespace
