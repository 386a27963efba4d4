// Where the launcher lies: its bundle path (the running path) and the folder
// on the drive that holds the bundle (the device path), both cut afresh out of
// the executable path on every call.
#include "launcher/launch_location.h"

#include "host/bundle_layout.h"
#include "launcher/app_delegate.h"
#include "launcher/text.h"

namespace cvn {

std::optional<std::string> partBeforeFirstApp(const std::string& path) {
  size_t found = path.find(host::bundle_layout::kAppExtension);
  if (found == std::string::npos) return std::nullopt;
  return path.substr(0, found);
}

std::string runningPathFromPart(const std::string& part) {
  return part + std::string(host::bundle_layout::kAppExtension);
}

std::optional<std::string> devicePathFromPart(const std::string& part) {
  size_t slash = part.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return part.substr(0, slash);
}

std::optional<std::string> runningPathFromExecutable(const std::string& executablePath) {
  auto part = partBeforeFirstApp(executablePath);
  if (!part) return std::nullopt;
  return runningPathFromPart(*part);
}

std::optional<std::string> devicePathFromRunningPath(const std::string& runningPath) {
  auto part = partBeforeFirstApp(runningPath);
  if (!part) return std::nullopt;
  return devicePathFromPart(*part);
}

std::optional<std::string> AppDelegate::getRunningPath() {
  std::optional<std::string> executablePath = host_.bundle->executablePath();
  NSLog("executablePath = " + orNull(executablePath) + "\n");
  if (!executablePath) return std::nullopt;
  // The first ".app" wins, even inside a volume or folder name: the bundle's
  // own extension is never told apart from an earlier one.
  auto part = partBeforeFirstApp(*executablePath);
  if (!part) return std::nullopt;
  NSLog("string3 = " + *part + "\n");
  return runningPathFromPart(*part);
}

std::optional<std::string> AppDelegate::getDevicePath() {
  std::optional<std::string> runningPath = getRunningPath();
  // Without a running path there is nothing to cut; the callers treat the
  // missing device path as such.
  if (!runningPath) return std::nullopt;
  NSLog("executablePath = " + *runningPath + "\n");
  auto part = partBeforeFirstApp(*runningPath);
  if (!part) return std::nullopt;
  NSLog("string3 = " + *part + "\n");
  // A running path is absolute, so a "/" is always there; the device path
  // never ends in one (a bundle at the root gives the empty string).
  std::optional<std::string> devPath = devicePathFromPart(*part);
  if (!devPath) return std::nullopt;
  NSLog("devPath = " + *devPath + "\n");
  return devPath;
}

}  // namespace cvn
