// cvn-drive list and the targets of assemble and check: the USB disks of a
// fixture machine (sysfs, mountinfo and udev's records below a sysroot),
// with what each volume holds, and which folders are a USB drive's root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "drive/cli.h"
#include "drive/fleet.h"
#include "drive/list.h"
#include "drive/target.h"
#include "support/drive_cli.h"
#include "support/sys_tree.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using cvn::drive::ListedDisk;
using cvn::drive::ListOptions;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace testing_support::sys_tree;

namespace {

// The fixture machine of the drive classification tests, with what the
// kernel and udev tell of its sticks:
//   sdb  the maker's stick (346d:e005), sdb1 exFAT "CVN STICK", mounted at a
//        drive the demo laid out
//   sdc  a stick formatted without a partition table, FAT32, not mounted
//   sde  a stick whose last assemble was cut off, mounted
//   sda  a SATA disk and nvme0n1 an NVMe disk, mounted at "/" and "/home"
class ListMachine : public testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    std::string command = testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                          testing_support::buildDir() + " " + (dir / "demo") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    layOutMachine(tree);
    const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1";
    tree.attribute(usb, "manufacturer", "SanDisk\n");
    tree.attribute(usb, "product", "Cruzer Blade\n");
    tree.attribute(usb, "serial", "4C530001\n");
    tree.attribute(kUsbStickDisk, "size", "31260672\n");
    tree.attribute(kUsbStick, "size", "31258624\n");
    tree.attribute(kUsbStick, "partition", "1\n");
    tree.attribute(kUsbNoProduct, "size", "15633408\n");
    tree.attribute(kUsbNoIdentifiers, "size", "7823360\n");
    tree.attribute(kSataDisk, "size", "1000215216\n");
    tree.attribute(kNvmeDisk, "size", "500118192\n");
    udev("8:17", "E:ID_FS_TYPE=exfat\nE:ID_FS_LABEL=CVN_STICK\nE:ID_FS_LABEL_ENC=CVN\\x20STICK\n");
    udev("8:32", "E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\nE:ID_FS_LABEL=BLANK\n");
    tree.mount("8:17", dir / "demo/drive", "/dev/sdb1", "exfat", nullptr);
    fs::create_directories(dir / "cut");
    writeFile(dir / "cut/.cvn-drive-manifest", "cvn-drive manifest 2\nstate unfinished\n");
    tree.mount("8:64", dir / "cut", "/dev/sde", "ext4", nullptr);
    tree.mount("8:2", "/", "/dev/sda2", "ext4", nullptr);
    tree.mount("259:1", "/home", "/dev/nvme0n1p1", "ext4", nullptr);
  }
  void udev(const std::string& majMin, const std::string& text) {
    writeFile(tree.root() + "/run/udev/data/b" + majMin, text);
  }
  std::vector<ListedDisk> list(bool all) {
    ListOptions options;
    options.all = all;
    options.sysRoot = tree.root();
    return cvn::drive::listDrives(options);
  }

  TempDir dir;
  SysTree tree{dir / "sysroot"};
};

std::vector<std::string> devicesOf(const std::vector<ListedDisk>& disks) {
  std::vector<std::string> devices;
  for (const ListedDisk& disk : disks) devices.push_back(disk.device);
  return devices;
}

TEST_F(ListMachine, EveryUsbDiskWithWhatItsVolumesHold) {
  std::vector<ListedDisk> disks = list(false);
  ASSERT_EQ(devicesOf(disks), (std::vector<std::string>{"/dev/sdb", "/dev/sdc", "/dev/sde"}));
  std::string text = cvn::drive::listText(disks, false);

  const ListedDisk& maker = disks[0];
  EXPECT_TRUE(maker.usb);
  EXPECT_EQ(maker.vendorId, 0x346d);
  EXPECT_EQ(maker.productId, 0xe005);
  EXPECT_TRUE(maker.makersVendor);
  EXPECT_EQ(maker.manufacturer, "SanDisk");
  EXPECT_EQ(maker.product, "Cruzer Blade");
  EXPECT_EQ(maker.serial, "4C530001");
  EXPECT_EQ(maker.sizeBytes, 31260672ull * 512);
  ASSERT_EQ(maker.volumes.size(), 1u);
  EXPECT_EQ(maker.volumes[0].device, "/dev/sdb1");
  EXPECT_EQ(maker.volumes[0].fileSystem, "exfat");
  EXPECT_EQ(maker.volumes[0].label, "CVN STICK");
  EXPECT_EQ(maker.volumes[0].mountPoints, std::vector<std::string>{dir / "demo/drive"});
  EXPECT_EQ(maker.volumes[0].layout, "complete");
  EXPECT_EQ(maker.volumes[0].launcherVersion, CVN_VERSION);
  EXPECT_EQ(maker.volumes[0].checkFit, true) << text;

  // No partition table: the disk is its own volume, and not mounted it says
  // how to mount it.
  const ListedDisk& blank = disks[1];
  EXPECT_TRUE(blank.makersVendor);  // 346d without a product identifier
  EXPECT_EQ(blank.productId, std::nullopt);
  ASSERT_EQ(blank.volumes.size(), 1u);
  EXPECT_EQ(blank.volumes[0].device, "/dev/sdc");
  EXPECT_EQ(blank.volumes[0].fileSystem, "vfat FAT32");
  EXPECT_TRUE(blank.volumes[0].mountPoints.empty());
  EXPECT_EQ(blank.volumes[0].checkFit, std::nullopt);
  EXPECT_NE(text.find("/dev/sdc  8.0 GB  vfat FAT32  label \"BLANK\"  not mounted: udisksctl "
                      "mount -b /dev/sdc, or open it in the desktop"),
            std::string::npos)
      << text;

  const ListedDisk& cut = disks[2];
  EXPECT_FALSE(cut.vendorId.has_value());
  ASSERT_EQ(cut.volumes.size(), 1u);
  EXPECT_EQ(cut.volumes[0].layout, "unfinished");
  EXPECT_EQ(cut.volumes[0].checkFit, false);

  EXPECT_NE(text.find("/dev/sdb  USB  346d:e005 (the maker's vendor id)  SanDisk Cruzer Blade  "
                      "serial 4C530001  16.0 GB"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("layout of ours: complete, launcher " + std::string(CVN_VERSION) + "  check: FIT"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("layout of ours: unfinished  check: UNFIT"), std::string::npos) << text;
  EXPECT_EQ(text.find("/dev/sda"), std::string::npos) << text;
}

TEST_F(ListMachine, OtherDisksOnlyWithAllAndMarked) {
  std::vector<ListedDisk> disks = list(true);
  ASSERT_EQ(devicesOf(disks), (std::vector<std::string>{"/dev/nvme0n1", "/dev/sda", "/dev/sdb",
                                                        "/dev/sdc", "/dev/sde"}));
  EXPECT_FALSE(disks[0].usb);
  EXPECT_EQ(disks[0].protocol, "PCI-Express");
  EXPECT_EQ(disks[1].protocol, "SATA");
  EXPECT_EQ(disks[1].volumes.at(0).mountPoints, std::vector<std::string>{"/"});
  std::string text = cvn::drive::listText(disks, true);
  EXPECT_NE(text.find("/dev/sda  not USB (SATA)  512.1 GB\n  /dev/sda2  ext4  mounted at /  "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/dev/nvme0n1  not USB (PCI-Express)"), std::string::npos) << text;

  std::string json = cvn::drive::listJson(disks);
  EXPECT_NE(json.find("{\"device\": \"/dev/sda\", \"usb\": false, \"protocol\": \"SATA\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"vendorId\": \"346d\", \"productId\": \"e005\", \"makersVendor\": true"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"device\": \"/dev/sdc\", \"size\": 8004304896, \"fileSystem\": \"vfat "
                      "FAT32\", \"label\": \"BLANK\", \"mountPoints\": [], \"mount\": "
                      "\"udisksctl mount -b /dev/sdc\", \"layout\": null"),
            std::string::npos)
      << json;
}

// --all-usb: the mounted USB volumes that are empty or hold a layout of ours.
TEST_F(ListMachine, AllUsbTakesEmptySticksAndOursNeverOneWithOtherFiles) {
  const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-2";
  fs::create_directories(dir / "photos");
  writeFile(dir / "photos/p1.jpg", "a photo");
  tree.mount("8:49", dir / "photos", "/dev/sdd1", "exfat", nullptr);
  tree.blockDevice(usb + "/2-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd", "8:48");
  tree.blockDevice(kUsbUnregistered, "8:49");
  fs::create_directories(dir / "fresh/lost+found");
  tree.blockDevice(usb + "/2-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd/sdd2", "8:50");
  tree.mount("8:50", dir / "fresh", "/dev/sdd2", "ext4", nullptr);
  // A manifest anyone could have written claims a user's file as ours.
  fs::create_directories(dir / "planted");
  writeFile(dir / "planted/notes.txt", "a user's notes");
  writeFile(dir / "planted/.cvn-drive-manifest",
            "cvn-drive manifest 2\nstate complete\nfile - - notes.txt\n");
  ::chmod((dir / "planted/.cvn-drive-manifest").c_str(), 0666);
  tree.blockDevice(usb + "/2-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd/sdd3", "8:51");
  tree.mount("8:51", dir / "planted", "/dev/sdd3", "ext4", nullptr);
  tree.attribute(usb + "/2-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd", "size", "15633408\n");

  std::vector<std::string> skipped;
  std::vector<cvn::drive::FleetTarget> targets = cvn::drive::allUsbTargets(tree.root(), &skipped);
  std::vector<std::string> roots;
  for (const auto& t : targets) roots.push_back(t.target.root + " " + t.target.device);
  EXPECT_EQ(roots, (std::vector<std::string>{dir / "demo/drive /dev/sdb1", dir / "fresh /dev/sdd2",
                                             dir / "cut /dev/sde"}));
  EXPECT_EQ(targets.at(0).serial, "4C530001");
  EXPECT_EQ(skipped,
            (std::vector<std::string>{
                dir / "photos" + " (/dev/sdd1): holds files and no layout of ours; --to " +
                    dir / "photos" + " lays it out",
                dir / "planted" +
                    " (/dev/sdd3): holds files and a manifest not believed (it is writable by "
                    "others (mode 0666)); --to " +
                    dir / "planted" + " lays it out"}));

  // list says the same of it, and takes nothing there for ours.
  std::vector<ListedDisk> disks = list(false);
  std::string text = cvn::drive::listText(disks, false);
  EXPECT_NE(text.find("a manifest not believed: it is writable by others (mode 0666)"),
            std::string::npos)
      << text;
  EXPECT_NE(
      cvn::drive::listJson(disks).find(
          "\"layout\": null, \"manifestNotBelieved\": \"it is writable by others (mode 0666)\""),
      std::string::npos);
}

TEST(ListNothing, SaysNoUsbDiskAndHowToSeeTheOthers) {
  EXPECT_EQ(cvn::drive::listText({}, false), "no USB disk found (--all lists the other disks)\n");
  EXPECT_EQ(cvn::drive::listJson({}), "{\"disks\": []}\n");
}

// --- the target of assemble and check ------------------------------------------

std::string majMinOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
}

struct TargetCase {
  const char* name;
  const char* device;     // the fixture device the folder's file system is on; null: none
  const char* mountedAs;  // "root": the folder is mounted; "parent": its parent is;
                          // "none": no mount line for it
  const char* given;      // below the folder ("" for the folder itself)
  const char* why;        // a piece of the refusal; "" when it is a drive root
  friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};

class Targets : public testing::TestWithParam<TargetCase> {};

TEST_P(Targets, OnlyTheRootOfAMountedUsbDrive) {
  const TargetCase& c = GetParam();
  // A folder on a file system with a block device stands for the drive.
  TempDir dir(testing_support::buildScratchDir());
  std::string majMin = majMinOf(dir.path());
  if (majMin.rfind("0:", 0) == 0) GTEST_SKIP() << "the build folder has no block device";
  std::string drive = fs::canonical(dir.path()) / "STICK";
  fs::create_directories(drive + "/sub");
  SysTree tree(dir / "sysroot");
  layOutMachine(tree);
  std::string mountPoint =
      std::string(c.mountedAs) == "parent" ? fs::path(drive).parent_path() : fs::path(drive);
  if (std::string(c.mountedAs) != "none") {
    tree.mount(majMin, mountPoint, "/dev/sdb1", "exfat", c.device);
  }
  std::string why;
  std::optional<cvn::drive::Target> target =
      cvn::drive::findTarget(drive + c.given, tree.root(), &why);
  ASSERT_TRUE(target) << why;
  EXPECT_EQ(target->root, drive + c.given);
  if (std::string(c.why).empty()) {
    EXPECT_EQ(target->notADrive, "");
    EXPECT_EQ(target->device, "/dev/sdb1");
  } else {
    EXPECT_NE(target->notADrive.find(c.why), std::string::npos) << target->notADrive;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Targets,
    testing::Values(
        TargetCase{"UsbStickRoot", kUsbStick, "root", "", ""},
        TargetCase{"UsbDiskWithoutPartitionTable", kUsbNoProduct, "root", "", ""},
        TargetCase{"FolderInsideAStick", kUsbStick, "root", "/sub",
                   "is not the root of a mounted file system: it is a folder in the one mounted "
                   "at "},
        // A stick that did not mount leaves its mount point a folder of the
        // disk that holds /media.
        TargetCase{"EmptyMountPointOnTheSystemDisk", kSata, "parent", "",
                   "is not the root of a mounted file system"},
        TargetCase{"SataRoot", kSata, "root", "", "which is not on a USB disk (SATA, sda2)"},
        TargetCase{"NvmeRoot", kNvme, "root", "", "which is not on a USB disk (PCI-Express"},
        TargetCase{"NoDiskBehind", nullptr, "root", "", "which is on no disk"},
        TargetCase{"NoMountFound", kUsbStick, "none", "", "lies in no mounted file system"}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST(TargetDevice, StandsForWhereItIsMountedOrSaysHowToMountIt) {
  // The block device of the build folder's file system, as the machine names it.
  TempDir dir(testing_support::buildScratchDir());
  std::string majMin = majMinOf(dir.path());
  std::string uevent = testing_support::readFile("/sys/dev/block/" + majMin + "/uevent");
  std::string name;
  size_t at = uevent.find("DEVNAME=");
  if (at != std::string::npos) name = uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
  struct stat st {};
  std::string device = "/dev/" + name;
  if (name.empty() || ::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    GTEST_SKIP() << "no block device node for the build folder's file system";
  }
  SysTree tree(dir / "sysroot");
  layOutMachine(tree);
  std::string why;
  EXPECT_FALSE(cvn::drive::findTarget(device, tree.root(), &why));
  EXPECT_EQ(why, device + " (" + majMin + ") is not mounted: mount it with udisksctl mount -b " +
                     device + ", or open it in the desktop");

  std::string drive = fs::canonical(dir.path());
  tree.mount(majMin, drive, device, "ext4", kUsbStick);
  std::optional<cvn::drive::Target> target = cvn::drive::findTarget(device, tree.root(), &why);
  ASSERT_TRUE(target) << why;
  EXPECT_EQ(target->root, drive);
  EXPECT_EQ(target->device, device);
  EXPECT_EQ(target->notADrive, "");
}

using testing_support::Ran;
using testing_support::runCli;

// A folder on this machine's own disk, as a stick that did not mount leaves
// its mount point: refused with the real place named, laid out only when
// asked; check says the same as a warning.
TEST(TargetCli, AssembleRefusesAFolderThatIsNoDriveUnlessAsked) {
  TempDir dir(testing_support::buildScratchDir());
  ::chmod(dir.path().c_str(), 0755);
  std::string command = testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                        testing_support::buildDir() + " " + (dir / "demo") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string notAStick = dir / "notastick";
  fs::create_directories(notAStick);

  Ran refused = runCli({"cvn-drive", "assemble", "--from", dir / "demo/maker", "--to", notAStick});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("cvn-drive assemble: refused, nothing written: " + notAStick +
                             " is not the root of a mounted file system: it is a folder in the "
                             "one mounted at "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--any-target lays it out anyway"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(notAStick)) << "written on a refused target";

  Ran laid = runCli(
      {"cvn-drive", "assemble", "--any-target", "--from", dir / "demo/maker", "--to", notAStick});
  EXPECT_EQ(laid.status, 0) << laid.out << laid.err;
  EXPECT_TRUE(fs::exists(notAStick + "/Start.app/Contents/MacOS/Start"));

  Ran check = runCli({"cvn-drive", "check", notAStick + "/Start.app"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("is not the root of a mounted file system"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("assemble refuses it without --any-target"), std::string::npos);
}

}  // namespace
