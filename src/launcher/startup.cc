// The launcher's one pass: from the application loop's "did finish
// launching" to the start of the readiness watch, with its ways out.
#include "launcher/app_delegate.h"
#include "launcher/decisions.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {

// Takes the launcher in one pass from its start to the running watch, or to one of its early
// quits. The steps build on each other: the settings must be loaded before the model type is read,
// and the model type decides how a main application that already runs is treated. Both flag paths
// must be known before anything is deleted, deployed or launched. The view and the window are kept
// as weak references behind one mutex, because the watch's queue asks for the window while the
// main thread owns the pass.
AppDelegate::AppDelegate(host::Host& host) : host_(host) {}

std::shared_ptr<host::View> AppDelegate::customView() const {
  std::lock_guard<std::mutex> lock(referencesMutex_);
  // Null once the view is gone, so callers test the result; the shared pointer they get keeps the
  // view alive after the mutex is released.
  return customView_.lock();
}

void AppDelegate::setCustomView(const std::shared_ptr<host::View>& view) {
  std::lock_guard<std::mutex> lock(referencesMutex_);
  customView_ = view;
}

std::shared_ptr<host::Window> AppDelegate::window() const {
  std::lock_guard<std::mutex> lock(referencesMutex_);
  return window_.lock();
}

void AppDelegate::setWindow(const std::shared_ptr<host::Window>& window) {
  std::lock_guard<std::mutex> lock(referencesMutex_);
  window_ = window;
}

void AppDelegate::quitThroughMainQueue() {
  host::Dispatch* dispatch = host_.dispatch;
  // This only queues the end, so the caller runs on and has to return by itself. The closure holds
  // the dispatch pointer and not the delegate.
  dispatch->asyncMain([dispatch] { dispatch->terminateAfterDelay0(); });
}

void AppDelegate::quitDirectly() { host_.dispatch->terminateAfterDelay0(); }

void AppDelegate::applicationWillTerminate() {
  // Termination cleans up nothing of ours: flags stay, nothing is stopped.
}

void AppDelegate::applicationDidFinishLaunching() {
  host::Bundle& bundle = *host_.bundle;
  NSLog("appName = " + orNull(bundle.infoValue("CFBundleDisplayName", true)) + "\n");
  NSLog("fileappName = " + bundle.displayNameAtPath(bundle.bundlePath()) + "\n");
  NSLog("shortappName = " + orNull(bundle.infoValue("CFBundleName", true)) + "\n");

  isZhCN = isZhCNVersion();
  NSLog(std::string("isZhCN = ") + (isZhCN ? "1" : "0") + "\n");

  if (checkQuickHopIsRunning()) {
    NSLog("quickHop is running, auto closed ");
    quitThroughMainQueue();
    return;
  }

  std::optional<std::string> iniPath = bundle.pathForResource("cvn", std::string("ini"));
  NSLog("in applicationDidFinishLaunching(), iniPath = " + orNull(iniPath) + "\n");
  if (!iniPath || !host_.files->exists(*iniPath)) {
    NSLog("in applicationDidFinishLaunching(), ini file lost, close app.\n");
    loadAppFailAlert();
    quitDirectly();
    return;
  }

  // loadConfigFile only adds and overwrites, so entries of an earlier load would otherwise
  // survive.
  dictionary.clear();
  loadConfigFile(*iniPath, dictionary);
  NSLog("in applicationDidFinishLaunching(), [dictionary count] = " +
        std::to_string(dictionary.size()) + "\n");

  std::optional<std::string> modelType = getAttrValue(keys::kModelType);
  _gp_cvnModelType = modelTypeFromSetting(modelType);

  // With the main application running, type 2 always quits and type 0 quits unless its drive
  // qualifies. Type 1 and a qualifying type 0 reach the backend test, where 3 quits too and any
  // other answer leads to a take-over.
  if (checkCvn2IsRunning()) {
    if (_gp_cvnModelType == 2) {
      NSLog("CVN2 is running, auto closed ");
      quitThroughMainQueue();
      return;
    }
    if (_gp_cvnModelType == 0) {
      int32_t driveType = 0, vendorId = 0, productId = 0;
      // The three numbers stay 0 unless the call fills them in, so its result is passed along to
      // tell a real answer from none.
      bool known = getDeviceInfo(nullptr, &driveType, &vendorId, &productId);
      bool qualifies = qualifiesForTakeOver(known, driveType, vendorId, productId, kDriveVendorId);
      if (!qualifies) {
        NSLog("CVN2 is running, auto closed ");
        quitThroughMainQueue();
        return;
      }
    }
    if (getBackendType() == 3) {
      NSLog("CVN2 is running, auto closed ");
      quitThroughMainQueue();
      return;
    }
    // Any other type: ask the running instance to quit (or end it by force
    // when the request cannot be delivered) and start afresh at once.
    requestBackendQuit();
  }

  loadImage(dictionary, isZhCN);

  std::optional<std::string> cvnFlagPath = getCvnFlagPath();
  if (!cvnFlagPath) {
    NSLog("in applicationDidFinishLaunching(), getCvnFlagPath return nil, close app.\n");
    loadAppFailAlert();
    quitDirectly();
    return;
  }
  std::optional<std::string> quickHopFlagPath = getQuickHopFlagPath();
  if (!quickHopFlagPath) {
    NSLog("in applicationDidFinishLaunching(), getQuickHopFlagPath return nil, close app.\n");
    loadAppFailAlert();
    quitDirectly();
    return;
  }
  NSLog("in applicationDidFinishLaunching(), getCvnFlagPath, path = " + *cvnFlagPath + "\n");
  NSLog("in applicationDidFinishLaunching(), getQuickHopFlagPath, path = " + *quickHopFlagPath +
        "\n");

  // Termination leaves flags behind, so both are deleted before launchCVN2: an old ready flag
  // would make the first check take the new start for ready, and deleting after the launch could
  // remove a fresh one.
  deleteCvnFlag(*cvnFlagPath);
  deleteCvnFlag(*quickHopFlagPath);

  std::optional<std::string> appName = getAppName();
  // The match is exact and case-sensitive, and a missing name counts as not quickHop.
  _gp_bAppIsQuickHop = appName && *appName == "quickHop";

  gDeviceType = chekcDeviceType();

  if (deploysAgent(_gp_cvnModelType, gDeviceType)) {
    handleMountWatch();
  }

  launchCVN2();

  // A serial queue runs its tasks one after another, so checks put on it never overlap.
  std::shared_ptr<host::SerialQueue> watchQueue = host_.dispatch->createSerialQueue("cvnQueue");
  NSLog("in applicationDidFinishLaunching(), before call checkCVNReady(), path = " + *cvnFlagPath +
        "\n");
  checkCVNReady(watchQueue, *cvnFlagPath, *quickHopFlagPath);
}

}  // namespace cvn
