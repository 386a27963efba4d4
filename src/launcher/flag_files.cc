// The ready flag and the hand-over flag below the home folder: their paths
// and their deletion.
#include "host/files.h"
#include "host/paths.h"
#include "launcher/app_delegate.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {

std::optional<std::string> AppDelegate::getCvnFlagPath() {
  std::string home = host_.system->homeDirectory();
  auto dir = dictionary.find(keys::kInitFlagDir);
  auto flag = dictionary.find(keys::kInitFlag);
  if (dir == dictionary.end()) {
    NSLog("getCvnFlagPath: dir no find");
    return std::nullopt;
  }
  std::string dirValue = dir->second;
  NSLog("pathValue: " + dirValue);
  // A flag name that is not one file name (empty, ".", "..", or holding a
  // "/") would make the flag path name a folder: it counts as no name.
  if (flag == dictionary.end() || !keys::accepted(keys::kInitFlag, flag->second)) {
    NSLog("getCvnFlagPath: flag no find");
    return std::nullopt;
  }
  std::string flagValue = flag->second;
  NSLog("flagValue: " + flagValue);
  std::string path =
      stringByAppendingPathComponent(home, stringByAppendingPathComponent(dirValue, flagValue));
  NSLog("in getCvnFlagPath(), flag file path = " + path + "\n");
  return path;
}

std::optional<std::string> AppDelegate::getQuickHopFlagPath() {
  std::string home = host_.system->homeDirectory();
  auto dir = dictionary.find(keys::kInitFlagDir);
  if (dir == dictionary.end()) {
    NSLog("getQuickHopFlagPath: dir no find");
    return std::nullopt;
  }
  std::string dirValue = dir->second;
  NSLog("pathValue: " + dirValue);
  std::string path = stringByAppendingPathComponent(
      home, stringByAppendingPathComponent(dirValue, kHandOverFlagName));
  NSLog("in getQuickHopFlagPath(), flag file path = " + path + "\n");
  return path;
}

void AppDelegate::deleteCvnFlag(const std::string& path) {
  NSLog("in deleteCvnFlag(), path = " + path);
  if (!host::files::exists(path)) {
    NSLog("in deleteCvnFlag(), appRunning~ not existed");
    return;
  }
  NSLog("in deleteCvnFlag(), appRunning~ file existed, remove it");
  // A flag is a file; a folder at a flag's path is never removed.
  std::string error;
  if (host::files::removeFileOrLink(path, &error)) {
    NSLog("Delete file successful.");
  } else {
    NSLog("Delete file error: " + error);
  }
}

}  // namespace cvn
