// Starting the configured application (Corvane, or QuickHop when the settings
// name it) with "ManualProtection" and the model's option, on a serial queue
// of its own so start-up can go on to the readiness watch at once.
#include <optional>
#include <string>
#include <vector>

#include "host/bundle_layout.h"
#include "launcher/app_delegate.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {
namespace {

enum class Route { Bundle, Drive, None };

// Both named models start the copy inside the launcher's bundle. Without a
// model, a USB drive carries the application beside the launcher, another
// device kind uses the bundle's copy, and an undetermined drive starts nothing.
Route chooseRoute(int32_t modelType, int32_t deviceType) {
  if (modelType == 1 || modelType == 2) return Route::Bundle;
  if (deviceType == 2) return Route::Bundle;
  if (deviceType == 1) return Route::Drive;
  return Route::None;
}

std::optional<std::string> modelOption(int32_t modelType) {
  if (modelType == 1) return std::string("-m=TapKey");
  if (modelType == 2) return std::string("-m=DriveCarry");
  return std::nullopt;
}

// A setting as it stands in the dictionary, without the lookup's log line.
std::optional<std::string> setting(const Dictionary& dictionary, const std::string& key) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void AppDelegate::launchCVN2() {
  NSLog("launchCVN2");
  launchQueue_ = host_.dispatch->createSerialQueue("cvnQueue");
  launchQueue_->async([this] {
    const int32_t modelType = _gp_cvnModelType;
    // The application's name ends up as a bundle name in a folder of ours:
    // one path component, or none at all.
    const std::optional<std::string> name =
        keys::accepted(keys::kCvnAppName, setting(dictionary, keys::kCvnAppName));
    std::optional<std::string> appPath;

    switch (chooseRoute(modelType, gDeviceType)) {
      case Route::Bundle:
        if (name) {
          NSLog("name: " + *name);
          appPath = host_.bundle->pathForResource(*name, std::string("app"));
          NSLog("appPath = " + orNull(appPath) + "\n");
        }
        break;
      case Route::Drive:
        if (std::optional<std::string> appRootPath = setting(dictionary, keys::kCvnAppPath)) {
          NSLog("in launchCVN2(), appRootPath: " + *appRootPath);
          if (name) {
            std::optional<std::string> devicePath = getDevicePath();
            const std::string bundleName = *name + std::string(host::bundle_layout::kAppExtension);
            NSLog("in launchCVN2(), name: " + bundleName);
            if (devicePath) {
              appPath = stringByAppendingPathComponent(
                  *devicePath, stringByAppendingPathComponent(*appRootPath, bundleName));
            }
            NSLog("in launchCVN2(), appPath = " + orNull(appPath) + "\n");
          }
        } else {
          NSLog("in launchCVN3(), cvnAppPath = null\n");
          if (name) {
            NSLog("in launchCVN3(), name: " + *name);
            appPath = host_.bundle->pathForResource(*name, std::string("app"));
            NSLog("in launchCVN3(), appPath = " + orNull(appPath) + "\n");
          }
        }
        break;
      case Route::None:
        break;
    }

    if (!appPath) {
      NSLog("in launchCVN2(), no application path (model type " + std::to_string(modelType) +
            ", device type " + std::to_string(gDeviceType) + ", cvnAppName " +
            (name ? "\"" + *name + "\"" : std::string("missing or not a file name")) +
            "), nothing started\n");
      return;
    }
    std::vector<std::string> arguments{"-a", *appPath, "--args", "ManualProtection"};
    if (std::optional<std::string> option = modelOption(modelType)) arguments.push_back(*option);
    if (!host_.opener->open(arguments)) {
      NSLog("in launchCVN2(), the application at " + *appPath + " could not be started\n");
    }
  });
}

}  // namespace cvn
