// The launcher's application delegate: its state and every operation, by the
// names the launcher has always used. The member functions are defined in one
// file per subsystem (settings.cc, flag_files.cc, startup.cc, ...).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace cvn {

namespace agent_deploy {
struct Targets;
struct Deployment;
struct CopyLines;
struct CopyStart;
enum class Staging;
}  // namespace agent_deploy

using Dictionary = std::map<std::string, std::string>;

// The USB vendor identifier of the maker's drives (a build setting).
inline constexpr int32_t kDriveVendorId = CVN_DRIVE_VENDOR_ID;

// Bundle identifiers of the applications the launcher watches.
inline constexpr const char* kCvnBundleIdentifier = "2.corvane.orl.quill.app";
inline constexpr const char* kCvnBundleIdentifierLegacy = "com.yourcompany.Corvane";
inline constexpr const char* kQuickHopBundleIdentifier = "com.yourcompany.quickHop";

// The hand-over flag's fixed file name and the agent's process name.
inline constexpr const char* kHandOverFlagName = "launcherToCvnFlag~";
inline constexpr const char* kMountWatchProcessName = "MountWatch";

class AppDelegate {
 public:
  explicit AppDelegate(host::Host& host);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  host::Host& host() { return host_; }

  // --- application events (startup.cc) ---
  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  // Weak references to the main window and its content view; either reads
  // null once its object is gone. Safe from any thread.
  std::shared_ptr<host::View> customView() const;
  void setCustomView(const std::shared_ptr<host::View>& view);
  std::shared_ptr<host::Window> window() const;
  void setWindow(const std::shared_ptr<host::Window>& window);

  // --- settings file (settings.cc) ---
  void loadConfigFile(const std::string& path, Dictionary& dictionary);
  std::optional<std::string> getAttrValue(const std::string& key);
  std::optional<std::string> getAppName();

  // --- flag files (flag_files.cc) ---
  std::optional<std::string> getCvnFlagPath();
  std::optional<std::string> getQuickHopFlagPath();
  void deleteCvnFlag(const std::string& path);

  // --- launch location (launch_location.cc) ---
  std::optional<std::string> getRunningPath();
  std::optional<std::string> getDevicePath();

  // --- drive classification (drive_type.cc) ---
  int32_t chekcDeviceType();
  // `path`: null for the launcher's own bundle.
  bool getDeviceInfo(const char* path, int32_t* deviceType, int32_t* vendorId, int32_t* productId);

  // --- running applications (running_apps.cc) ---
  bool checkCvn2IsRunning();
  bool checkQuickHopIsRunning();
  // The same tests on a snapshot already taken: one check of the watch asks
  // both questions of one snapshot, since nothing between them changes the
  // answer.
  bool checkCvn2IsRunning(const std::vector<host::RunningApplication>& snapshot);
  bool checkQuickHopIsRunning(const std::vector<host::RunningApplication>& snapshot);
  int32_t getProcessIdByName(const char* name);

  // --- backend control channel (control_channel.cc) ---
  uint8_t getBackendType();
  void requestBackendQuit();

  // --- main application launch (app_launch.cc) ---
  void launchCVN2();

  // --- readiness watch (readiness_watch.cc) ---
  void checkCVNReady(std::shared_ptr<host::SerialQueue> queue, const std::string& filePath,
                     const std::string& flagFile);

  // --- agent deployment (agent_deploy.cc, agent_plist.cc, launch_record.cc) ---
  void handleMountWatch();
  bool copyLauncher2PC(const std::string& resourceName, const std::string& installedPath,
                       bool replace);
  // The start both copies share: the resource found and logged, a
  // replacement of nothing or of the home folder refused, and the place
  // beside the target made for the copy. nullopt, logged with `lines`, when
  // the copy cannot go on.
  std::optional<agent_deploy::CopyStart> beginCopy(const agent_deploy::CopyLines& lines,
                                                   const std::string& resourceName,
                                                   const std::string& installedPath, bool replace,
                                                   agent_deploy::Staging staging);
  bool compareVersion(const std::string& resourceName, const std::string& installedPath);
  bool copyPList2PC(const std::string& resourceName, const std::string& installedPath,
                    bool replace);
  void modifyPlist(const std::string& path);
  // Rewrites the list at `path`, logged as the one installed at `shownPath`.
  void modifyPlist(const std::string& path, const std::string& shownPath);
  void writeCVNLaunchPath(const std::optional<std::string>& devicePath);
  // The deployment's last step: the device path, logged, handed to
  // writeCVNLaunchPath.
  void recordLaunchPath();
  // Installs, replaces or removes the agent's XDG autostart entry for the
  // launch list in `listFile`, to be installed at `listPath`
  // (autostart_install.cc). The folders it made on the way.
  std::vector<std::string> writeAutostartEntry(const std::string& listFile,
                                               const std::string& listPath);
  // Makes the missing folders, inside the home, of the files the entry
  // sends the agent's output to; the folders made.
  std::vector<std::string> makeOutputFolders(const std::vector<std::string>& files);
  // Adds the folders the deployment made (full paths) to the record beside
  // the list at `listPath`, those inside the home only.
  void recordMadeFolders(const std::string& listPath, const std::vector<std::string>& made);
  // The steps of handleMountWatch; each false (nullopt) when the deployment
  // stops there. The settings read and logged, the install targets, and the
  // list's folder made.
  std::optional<agent_deploy::Deployment> planDeployment();
  // Makes `folder` when nothing lies there, logged as the "<what> path";
  // the folders it made, outermost first.
  std::optional<std::vector<std::string>> makeInstallFolder(const std::string& folder,
                                                            const std::string& what);
  // Installs the list when missing, or replaces it with a newer one.
  bool installLaunchList(agent_deploy::Deployment& run);
  // Installs the agent when missing, or replaces it when it is due, and
  // starts it.
  bool installAgent(agent_deploy::Deployment& run);
  // Leaves the mark that the agent is due before it is installed.
  bool markAgentDue(agent_deploy::Deployment& run);
  // Takes the deployment's lock for the home of `targets`; on failure logs
  // `tag` + "cannot lock ...: <why>" + `consequence` and gives false.
  bool lockDeployment(const agent_deploy::Targets& targets, const std::string& tag,
                      const std::string& consequence, std::unique_ptr<host::FileLock>* lock);

  // --- removing the agent: `Start --remove-agent` (agent_remove.cc) ---
  // Removes what the deployment installed in the home folder, and only
  // that, with one line for each thing removed or left. 0 when nothing of
  // the launcher's is left, else 1.
  int removeAgent();
  // Each: true when nothing of ours is left at its place.
  bool removeInstalled(const std::string& path, const std::string& what);
  bool removeLoginEntry(const agent_deploy::Targets& targets);
  void removeMadeFolders(const agent_deploy::Targets& targets);

  // --- splash, window level, alert (splash.cc) ---
  bool isZhCNVersion();
  void loadImage(const Dictionary& dictionary, uint8_t isZhCN);
  void setMainWindowLevel(host::WindowLevel level);
  void loadAppFailAlert();

  // --- the process-wide values: zero, false or empty at start ---
  Dictionary dictionary;
  bool isZhCN = false;
  int32_t _gp_cvnModelType = 0;
  bool _gp_bAppIsQuickHop = false;
  int32_t gDeviceType = 0;
  // The readiness watch's own state, touched by one check at a time.
  int32_t count = 0;
  bool _gp_bIsAppStartRun = false;
  bool _gp_bIsReadLauncherToCvnFlag = false;
  bool _gp_bIsCvnStartRun = false;

 private:
  // The two ways the launcher ends: through the main queue (start-up and the
  // readiness watch), or at once (start-up).
  void quitThroughMainQueue();
  void quitDirectly();

  // One check of the readiness watch, on the watch's serial queue; it ends
  // by handing the next check or the quit to the main queue.
  void readinessCheck(const std::shared_ptr<host::SerialQueue>& queue, const std::string& filePath,
                      const std::string& flagFile);
  // Asks the stop rule's questions as it needs them and keeps the watch's
  // flags; whether the watch is to stop. The main application is looked for
  // in the check's own snapshot.
  bool stopConditionMet(bool watchedRunning, const std::string& flagFile,
                        const std::vector<host::RunningApplication>& snapshot);

  // Log helpers: the system log, and standard output / error as they are.
  void NSLog(const std::string& text) { host_.log->nslog(text); }

  host::Host& host_;
  mutable std::mutex referencesMutex_;
  std::weak_ptr<host::Window> window_;
  std::weak_ptr<host::View> customView_;
  // The launch's own serial queue ("cvnQueue"), made by launchCVN2 and kept
  // as long as the delegate lives: for the launcher, until the process ends.
  std::shared_ptr<host::SerialQueue> launchQueue_;
};

// The drive type of the disk that holds `path` (never null).
int32_t GetPhysicalDriveType(host::Host& host, const char* path);

// Ends every running application with this bundle identifier at once.
void erminateApp(host::Host& host, const std::string& bundleIdentifier);

// getProcessIdByName leaving out the processes in `passOver`: the last of the
// user's processes in table order with this command name, or 0.
int32_t lastProcessIdByName(host::Host& host, const char* name,
                            const std::vector<int32_t>& passOver);

}  // namespace cvn
