// A machine's sysfs and mountinfo as small fixture trees shaped like the
// kernel's, read through a sysroot prefix (as lsblk --sysroot does) by the
// drive classification and cvn-drive list.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace testing_support::sys_tree {

namespace fs = std::filesystem;
using testing_support::writeFile;

// Devices of the fixture machine, below sys/devices.
constexpr const char* kUsbStickDisk =
    "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* kUsbStick =
    "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1";
// Known as USB only by the idVendor it holds (no subsystem links on its bus).
constexpr const char* kUsbNoProduct =
    "pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
constexpr const char* kUsbNoIdentifiers =
    "pci0000:00/0000:00:14.0/usb4/4-1/4-1:1.0/host9/target9:0:0/9:0:0:0/block/sde";
constexpr const char* kUsbUnregistered =
    "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd/sdd1";
constexpr const char* kSataDisk =
    "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* kSata =
    "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2";
constexpr const char* kNvmeDisk = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* kNvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p1";

// <root>/sys and <root>/proc/self/mountinfo laid out as the kernel shows them:
// device folders with uevent files, relative links for dev/block, class/block
// and subsystem.
class SysTree {
 public:
  explicit SysTree(std::string root) : root_(std::move(root)) {
    fs::create_directories(sys("dev/block"));
    fs::create_directories(sys("class/block"));
    fs::create_directories(sys("bus/usb"));
    fs::create_directories(sys("bus/scsi"));
    fs::create_directories(sys("bus/pci"));
    fs::create_directories(sys("class/nvme"));
    writeFile(root_ + "/proc/self/mountinfo", "");
  }
  const std::string& root() const { return root_; }

  // The folders down to the block device at devices/<path>, which gets its
  // dev file, its subsystem link and (when registered) its class/block link.
  void blockDevice(const std::string& path, const std::string& majMin, bool registered = true) {
    std::string walked = sys("devices");
    for (const auto& part : fs::path(path)) {
      walked += "/" + part.string();
      fs::create_directories(walked);
      if (part != "block") writeFile(walked + "/uevent", "");
    }
    std::string folder = sys("devices/" + path);
    writeFile(folder + "/dev", majMin + "\n");
    subsystem(path, "class/block");
    if (registered) link(sys("class/block/" + fs::path(path).filename().string()), folder);
    link(sys("dev/block/" + majMin), folder);
  }
  void attribute(const std::string& path, const std::string& name, const std::string& value) {
    writeFile(sys("devices/" + path + "/" + name), value);
  }
  // A stacked device's disk: devices/<holder>/slaves/<name> and
  // devices/<slave>/holders/<name>, each linking to the other's folder.
  void slave(const std::string& holder, const std::string& slave) {
    link(sys("devices/" + holder + "/slaves/" + fs::path(slave).filename().string()),
         sys("devices/" + slave));
    link(sys("devices/" + slave + "/holders/" + fs::path(holder).filename().string()),
         sys("devices/" + holder));
  }
  // A link of its own below devices/<path> (a slave pointing anywhere).
  void rawLink(const std::string& at, const std::string& target) {
    fs::create_directories(fs::path(sys("devices/" + at)).parent_path());
    fs::create_symlink(target, sys("devices/" + at));
  }
  // devices/<path>/subsystem -> sys/<target> ("bus/usb", "class/nvme").
  void subsystem(const std::string& path, const std::string& target) {
    sysLink(path, "subsystem", target);
  }
  // devices/<path>/<name> -> sys/<target>, relative ("driver").
  void sysLink(const std::string& path, const std::string& name, const std::string& target) {
    link(sys("devices/" + path + "/" + name), sys(target));
  }
  // The numbers of a real folder name a device of the tree, mounted at
  // `mountField` (as mountinfo writes it) from `source`; no device: only the
  // mount line.
  // `optional` is what mountinfo writes between the mount options and "-":
  // "shared:1" on a system booted with systemd, nothing on a plain mount.
  void mount(const std::string& majMin, const std::string& mountField, const std::string& source,
             const std::string& type, const char* device,
             const std::string& optional = "shared:1") {
    std::string line = std::to_string(nextId_) + " 1 " + majMin + " / " + mountField +
                       " rw,relatime " + (optional.empty() ? "" : optional + " ") + "- " + type +
                       " " + source + " rw\n";
    ++nextId_;
    std::string mountinfo = testing_support::readFile(root_ + "/proc/self/mountinfo");
    writeFile(root_ + "/proc/self/mountinfo", mountinfo + line);
    if (device) link(sys("dev/block/" + majMin), sys(std::string("devices/") + device));
  }

 private:
  std::string sys(const std::string& relative) const { return root_ + "/sys/" + relative; }
  void link(const std::string& at, const std::string& target) {
    fs::remove(at);
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(fs::path(target).lexically_relative(fs::path(at).parent_path()), at);
  }

  std::string root_;
  int nextId_ = 20;
};

// The fixture machine: a USB stick with a partition, a USB disk without
// idProduct, one without either identifier, an unregistered USB partition,
// a SATA and an NVMe partition.
inline void layOutMachine(SysTree& tree) {
  const std::string hub = "pci0000:00/0000:00:14.0";
  tree.subsystem(hub, "bus/pci");
  // The root hub has identifiers too: the stick's own, nearer ones win.
  tree.attribute(hub + "/usb2", "idVendor", "1d6b\n");
  tree.attribute(hub + "/usb2", "idProduct", "0003\n");
  tree.blockDevice(kUsbStickDisk, "8:16");
  tree.blockDevice(kUsbStick, "8:17");
  for (const char* usbDevice : {"/usb2", "/usb2/2-1", "/usb2/2-1/2-1:1.0"}) {
    tree.subsystem(hub + usbDevice, "bus/usb");
  }
  tree.attribute(hub + "/usb2/2-1", "idVendor", "346d\n");
  tree.attribute(hub + "/usb2/2-1", "idProduct", "e005\n");
  tree.subsystem(hub + "/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "bus/scsi");

  tree.blockDevice(kUsbNoProduct, "8:32");
  tree.attribute(hub + "/usb3/3-1", "idVendor", "346d\n");

  tree.blockDevice(kUsbNoIdentifiers, "8:64");
  tree.subsystem(hub + "/usb4/4-1", "bus/usb");

  tree.blockDevice(kUsbUnregistered, "8:49", /*registered=*/false);
  tree.subsystem(hub + "/usb2/2-2", "bus/usb");
  tree.attribute(hub + "/usb2/2-2", "idVendor", "346d\n");
  tree.attribute(hub + "/usb2/2-2", "idProduct", "e007\n");

  tree.blockDevice(kSataDisk, "8:0");
  tree.blockDevice(kSata, "8:2");
  tree.subsystem("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "bus/scsi");

  tree.blockDevice(kNvmeDisk, "259:0");
  tree.blockDevice(kNvme, "259:1");
  tree.subsystem("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "class/nvme");
}

}  // namespace testing_support::sys_tree
