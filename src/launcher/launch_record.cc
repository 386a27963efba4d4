// The launch-path record on the drive: where the launcher's bundle lies,
// relative to the folder on the drive that holds it.
#include "launcher/app_delegate.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {

void AppDelegate::writeCVNLaunchPath(const std::optional<std::string>& devicePath) {
  std::optional<std::string> configPath = getAttrValue(keys::kUsbConfigPath);
  std::optional<std::string> recordPath = getAttrValue(keys::kLauncherConfigFilePath);
  if (!configPath || !recordPath) {
    // Without both there is no place for the record: nothing is written
    // rather than a guess at one.
    std::string missing = !configPath ? keys::kUsbConfigPath : "";
    if (!recordPath) {
      missing += std::string(missing.empty() ? "" : " ") + keys::kLauncherConfigFilePath;
    }
    NSLog("in writeCVNLaunchPath(), missing setting(s): " + missing +
          ", launch path not recorded\n");
    return;
  }

  NSLog("in writeCVNLaunchPath(), usbRootPath = " + orNull(devicePath) + "\n");
  if (!devicePath) {
    // The launcher does not run from inside an application bundle: there is
    // no drive folder to write on and no bundle name to record.
    NSLog("in writeCVNLaunchPath(), no device path, launch path not recorded\n");
    return;
  }

  std::string configFolder = stringByAppendingPathComponent(*devicePath, *configPath);
  NSLog("in writeCVNLaunchPath(), usbConfigurePath = " + configFolder + "\n");
  std::string error;
  if (!host_.files->exists(configFolder)) {
    if (!host_.files->createDirectory(configFolder, &error)) {
      NSLog("in writeCVNLaunchPath(), create usbConfigurePath = " + configFolder + " fail\n");
      return;
    }
    NSLog("in writeCVNLaunchPath(), create usbConfigurePath = " + configFolder + " successful\n");
  }

  std::string recordFile = stringByAppendingPathComponent(*devicePath, *recordPath);
  NSLog("in writeCVNLaunchPath(), launcherConfigurePath = " + recordFile + " \n");
  if (!host_.files->exists(recordFile)) {
    if (!host_.files->createEmptyFile(recordFile, &error)) {
      NSLog("in writeCVNLaunchPath(), create launcherConfigurePath = " + recordFile + " fail\n");
      return;
    }
    NSLog("in writeCVNLaunchPath(), create launcherConfigurePath = " + recordFile +
          " successful\n");
  }

  std::optional<std::string> runningPath = getRunningPath();
  if (!runningPath) {
    NSLog("in writeCVNLaunchPath(), no running path, launch path not recorded\n");
    return;
  }
  // The device path is the running path's beginning: cut it and the one
  // separator after it. An empty device path (a bundle in the root folder)
  // cuts just the separator.
  size_t cut = runningPath->find(*devicePath) != std::string::npos ? devicePath->size() + 1 : 1;
  std::string content = cut < runningPath->size() ? runningPath->substr(cut) : std::string();
  NSLog("FileContent = " + content + "\n");

  if (host_.files->writeFileAtomically(recordFile, content, &error)) {
    NSLog("writeCVNLaunchPath file success");
  } else {
    NSLog("writeCVNLaunchPath file fail");
  }
}

}  // namespace cvn
