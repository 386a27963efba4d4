// The MountWatch agent deployment: installs or updates the agent and its
// launch property list in the home folder, restarts the agent after every
// installation of it, and records on the drive where the launcher lies.
#include "launcher/agent_deploy.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/bundle_layout.h"
#include "launcher/app_delegate.h"
#include "launcher/decisions.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace cvn {
namespace agent_deploy {

std::string comparablePath(const std::string &path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = fs::path(path);
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

// What a removal of `path` reaches: the folders on the way are followed as
// the kernel follows them, but a link in the last place is removed itself,
// never what it points to.
std::string removalPath(const std::string &path) {
  fs::path raw(path);
  std::string last = raw.filename().string();
  if (last.empty() || last == "." || last == "..") return comparablePath(path);
  std::string folder = comparablePath(raw.parent_path().empty() ? "." : raw.parent_path().string());
  return folder == "/" ? "/" + last : folder + "/" + last;
}

}  // namespace

bool holdsPath(const std::string &outer, const std::string &inner) {
  std::string a = removalPath(outer);
  std::string b = comparablePath(inner);
  if (a == b) return true;
  if (a == "/") return true;
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
}

bool removeInstalledItem(host::Files &files, const std::string &path, const std::string &home,
                         std::string *error) {
  if (holdsPath(path, home)) {
    *error = "\"" + path + "\" is or holds the home folder; it is not removed";
    return false;
  }
  return files.removeItem(path, error);
}

std::string lockPath(const std::string &home) {
  return (home == "/" ? std::string() : home) + "/.cvn-agent-deploy.lock";
}

std::string pendingMarkPath(const std::string &listPath) {
  fs::path list(listPath);
  return (list.parent_path() / ("." + list.filename().string() + ".cvn-agent-pending")).string();
}

namespace {

// "<prefix>XXXXXX": six characters of mkstemp's alphabet after the prefix.
bool isTemporaryName(const std::string &name, const std::string &prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

void clearLeftovers(host::Files &files, const std::string &folder, const std::string &name,
                    const std::string &home) {
  const std::string newPrefix = "." + name + std::string(kNewTag);
  const std::string oldPrefix = "." + name + std::string(kOldTag);
  std::vector<std::string> found;
  for (const std::string &entry : files.listFolder(folder)) {
    bool ours = isTemporaryName(entry, newPrefix) || isTemporaryName(entry, oldPrefix);
    // The list's own atomic write inside a new copy: "." + that name +
    // ".XXXXXX".
    if (!ours && entry.size() == newPrefix.size() + 6 + 8 && entry[0] == '.' &&
        isTemporaryName(entry.substr(1, newPrefix.size() + 6), newPrefix) &&
        isTemporaryName(entry.substr(1 + newPrefix.size() + 6), ".")) {
      ours = true;
    }
    if (ours) found.push_back((fs::path(folder) / entry).string());
  }
  for (const auto &path : found) {
    std::string error;
    removeInstalledItem(files, path, home, &error);
  }
}

std::optional<std::string> installTargetsConflict(const std::string &home,
                                                  const std::string &listPath,
                                                  const std::string &agentPath) {
  if (holdsPath(listPath, home)) {
    return "the property list path " + listPath + " is the home folder or a folder above it";
  }
  if (holdsPath(agentPath, home)) {
    return "the agent path " + agentPath + " is the home folder or a folder above it";
  }
  if (holdsPath(listPath, agentPath) || holdsPath(agentPath, listPath)) {
    return "the property list path " + listPath + " and the agent path " + agentPath + " overlap";
  }
  return std::nullopt;
}

}  // namespace agent_deploy

namespace {

// A copy taken off a FAT32 drive shows no execute bits: the installed
// agent's executable must be runnable by its owner before it is started.
// Links are left alone, so no file outside the bundle changes its mode.
// Nothing installed is writable by group or others, whatever modes the
// drive showed: any local user could otherwise replace what runs at every
// log-in.
bool makeAgentRunnable(host::Files &files, const std::string &bundlePath) {
  std::optional<std::string> path = host::bundle_layout::executablePath(bundlePath);
  bool modesSet = files.setInstalledModes(bundlePath, path.value_or(std::string()));
  if (!path) return false;
  if (files.isSymbolicLink(*path)) return modesSet;
  return files.makeOwnerExecutable(*path) && modesSet;
}

// Ends every running agent of the user, the one the process table names
// each time, until none is left. Each is sent SIGKILL once; one that still
// shows afterwards is dying (or stuck in the kernel) and is waited for, not
// signalled again, while the others are ended. One that cannot be signalled
// is passed over. The whole loop is bounded by time on the host's clock, not
// by how many agents it ended.
void endRunningAgents(host::Host &host) {
  const auto deadline = host.clock->now() + agent_deploy::kKillLoopTimeLimit;
  std::vector<int32_t> signalled;
  std::vector<int32_t> refused;
  auto passOver = [&] {
    std::vector<int32_t> all = signalled;
    all.insert(all.end(), refused.begin(), refused.end());
    return all;
  };
  int32_t pid = lastProcessIdByName(host, kMountWatchProcessName, passOver());
  for (;;) {
    if (pid > 0) {
      host.log->nslog("getProcessIdByName(), pid = " + std::to_string(pid) +
                      ", call kill process\n");
      int killError = 0;
      int result = host.processes->kill(pid, SIGKILL, &killError);
      host.log->nslog("kill process result = " + std::to_string(result) + ", kill process\n");
      // ESRCH: it ended between the lookup and the kill.
      if (result == 0 || killError == ESRCH) {
        signalled.push_back(pid);
      } else {
        refused.push_back(pid);
        host.log->nslog("in handleMountWatch(), cannot end MountWatch process " +
                        std::to_string(pid) + ", passed over\n");
      }
    } else {
      // Every agent has been sent SIGKILL: done once they have left the table.
      if (lastProcessIdByName(host, kMountWatchProcessName, refused) == 0) return;
      host.clock->sleepFor(agent_deploy::kKillLoopPause);
    }
    if (host.clock->now() >= deadline) {
      host.log->nslog("in handleMountWatch(), MountWatch processes still running after " +
                      std::to_string(agent_deploy::kKillLoopTimeLimit.count()) +
                      " ms, stop ending MountWatch processes\n");
      return;
    }
    pid = lastProcessIdByName(host, kMountWatchProcessName, passOver());
  }
}

}  // namespace

void AppDelegate::handleMountWatch() {
  NSLog("in handleMountWatch()");
  std::optional<std::string> appPath = getAttrValue(keys::kMountWatchAppPath);
  std::optional<std::string> appName = getAttrValue(keys::kMountWatchAppName);
  std::optional<std::string> infoPath = getAttrValue(keys::kMountWatchInfoPath);
  std::optional<std::string> infoName = getAttrValue(keys::kMountWatchInfoName);
  NSLog("in handleMountWatch(), detectPath = " + orNull(appPath) + " \n");
  NSLog("in handleMountWatch(), detectFile = " + orNull(appName) + " \n");
  NSLog("in handleMountWatch(), pInfoPath = " + orNull(infoPath) + " \n");
  NSLog("in handleMountWatch(), pInfoFile = " + orNull(infoName) + " \n");

  // All four are needed; the two names must each be one file name, so no
  // path built from them names a folder that holds other files.
  std::vector<std::string> missing;
  if (!appPath) missing.push_back(keys::kMountWatchAppPath);
  if (!keys::accepted(keys::kMountWatchAppName, appName))
    missing.push_back(keys::kMountWatchAppName);
  if (!infoPath) missing.push_back(keys::kMountWatchInfoPath);
  if (!keys::accepted(keys::kMountWatchInfoName, infoName))
    missing.push_back(keys::kMountWatchInfoName);
  if (!missing.empty()) {
    std::string names;
    for (const auto &key : missing) names += (names.empty() ? "" : ", ") + key;
    NSLog(
        "in handleMountWatch(), setting(s) missing or not a single file "
        "name: " +
        names + ", MountWatch not deployed\n");
    return;
  }

  const std::string home = host_.system->homeDirectory();
  const std::string infoFolder = stringByAppendingPathComponent(home, *infoPath);
  const std::string infoFilePath = stringByAppendingPathComponent(infoFolder, *infoName);
  const std::string appFolder = stringByAppendingPathComponent(home, *appPath);
  const std::string appFilePath = stringByAppendingPathComponent(appFolder, *appName);

  // Installing either target removes what lies at its path: neither may be
  // the home folder (or above it), nor hold the other.
  if (auto conflict = agent_deploy::installTargetsConflict(home, infoFilePath, appFilePath)) {
    NSLog("in handleMountWatch(), " + *conflict + ", MountWatch not deployed\n");
    return;
  }

  host::Files &files = *host_.files;
  std::string error;
  NSLog("in handleMountWatch(), pInfoPath: " + infoFolder);
  if (!files.exists(infoFolder)) {
    if (!files.createDirectory(infoFolder, &error)) {
      NSLog("in handleMountWatch(), create pInfo path = " + infoFolder + " fail\n");
      return;
    }
    NSLog("in handleMountWatch(), create pInfo path = " + infoFolder + " successful\n");
  }

  // One deployment at a time per home: a second launcher started at once
  // waits here and then decides afresh from what the first one installed.
  // Without the lock nothing is installed, but the launch record, which
  // touches nothing of the deployment, is still written.
  std::unique_ptr<host::FileLock> deploymentLock;
  const std::string lockFile = agent_deploy::lockPath(home);
  host::LockOutcome locked =
      files.lock(lockFile, agent_deploy::kLockWaitLimit, agent_deploy::kLockPause, *host_.clock,
                 &deploymentLock, &error);
  if (locked != host::LockOutcome::Taken) {
    if (locked == host::LockOutcome::TimedOut) {
      error = "held by another deployment for " +
              std::to_string(agent_deploy::kLockWaitLimit.count()) + " ms";
    }
    NSLog("in handleMountWatch(), cannot lock " + lockFile + ": " + error +
          ", MountWatch not deployed\n");
    recordLaunchPath();
    return;
  }
  // What a start cut off half-way left beside the list goes first.
  agent_deploy::clearLeftovers(files, infoFolder, *infoName, home);

  NSLog("in handleMountWatch(), pInfoFilePath = " + infoFilePath + " \n");

  // A list updated by a start cut off before it replaced the agent left its
  // mark: the installed agent still needs replacing.
  const std::string pendingMark = agent_deploy::pendingMarkPath(infoFilePath);
  const bool agentPending = files.exists(pendingMark);

  // Only a newer list over an installed one allows the installed agent to be
  // replaced; a list installed fresh never does.
  bool updated = false;
  if (files.exists(infoFilePath)) {
    if (compareVersion(*infoName, infoFilePath)) {
      NSLog(
          "in handleMountWatch(), MountWatch.plist in USB is newer than PC, "
          "copy it in USB to "
          "PC");
      if (!copyPList2PC(*infoName, infoFilePath, true)) {
        NSLog("in handleMountWatch(), copy MountWatch.plist in USB to PC fail");
        return;
      }
      updated = true;
    } else {
      NSLog(
          "in handleMountWatch(), MountWatch.plist in USB is older than PC, "
          "do nothing");
    }
  } else {
    NSLog("in handleMountWatch(), MountWatch Info.plist not existed");
    if (!copyPList2PC(*infoName, infoFilePath, false)) return;
  }

  NSLog("in handleMountWatch(), detectPath = " + appFolder + " \n");
  if (!files.exists(appFolder)) {
    if (!files.createDirectory(appFolder, &error)) {
      NSLog("in handleMountWatch(), create detect path = " + appFolder + " fail\n");
      return;
    }
    NSLog("in handleMountWatch(), create detect path = " + appFolder + " successful\n");
  }
  agent_deploy::clearLeftovers(files, appFolder, *appName, home);
  updated = replacesInstalledAgent(updated, agentPending);
  // Until the new agent is in place and started, its mark says it is due,
  // so a start cut off on the way still installs and starts it next time.
  const bool agentDue = updated || !files.exists(appFilePath);
  if (agentDue && !files.exists(pendingMark) &&
      !files.writeFileAtomically(pendingMark, "", &error)) {
    NSLog("in handleMountWatch(), cannot write " + pendingMark + ": " + error +
          ", MountWatch not deployed\n");
    return;
  }

  bool copied = true;
  if (files.exists(appFilePath)) {
    NSLog("in handleMountWatch(), MountWatch app existed");
    if (updated) {
      NSLog(
          "in handleMountWatch(), MountWatch in USB is newer than PC, copy "
          "MountWatch in USB to "
          "PC");
      copied = copyLauncher2PC(*appName, appFilePath, true);
    } else {
      NSLog(
          "in handleMountWatch(), MountWatch in USB is older than PC, do "
          "nothing");
    }
  } else {
    NSLog("in handleMountWatch(), MountWatch not existed");
    copied = copyLauncher2PC(*appName, appFilePath, false);
  }
  if (!copied) {
    NSLog("in handleMountWatch(), copy MountWatch app in USB to PC fail");
    return;
  }
  if (files.exists(pendingMark)) files.removeFileOrLink(pendingMark, &error);

  recordLaunchPath();
}

void AppDelegate::recordLaunchPath() {
  std::optional<std::string> devicePath = getDevicePath();
  NSLog("in handleMountWatch(), usbRootPath: " + orNull(devicePath));
  writeCVNLaunchPath(devicePath);
}

bool AppDelegate::copyLauncher2PC(const std::string &resourceName, const std::string &installedPath,
                                  bool replace) {
  std::optional<std::string> sourcePath = host_.bundle->pathForResource(resourceName, std::nullopt);
  NSLog("in handleMountWatch(), sourcePath = " + orNull(sourcePath));

  // All or nothing: the agent is copied and made runnable in a folder of
  // its own beside the target, then renamed into place; an old agent is
  // moved aside first and removed after. A start cut off at any moment
  // leaves the old agent or the new one whole, and the leftovers for the
  // next start to clear.
  host::Files &files = *host_.files;
  const std::string home = host_.system->homeDirectory();
  std::string error;
  if (replace && agent_deploy::holdsPath(installedPath, home)) {
    NSLog("in handleMountWatch(), remove MountWatch app error: \"" + installedPath +
          "\" is or holds the home folder; it is not removed");
    return false;
  }
  std::optional<std::string> newFolder =
      files.makeTemporaryFolder(installedPath, agent_deploy::kNewTag, &error);
  if (!newFolder) {
    NSLog("in handleMountWatch(), copy MountWatch app error: " + error);
    return false;
  }
  const std::string newCopy = (fs::path(*newFolder) / fs::path(installedPath).filename()).string();
  std::string ignored;
  if (!files.copyItem(sourcePath.value_or(std::string()), newCopy, &error)) {
    NSLog("in handleMountWatch(), copy MountWatch app error: " + error);
    agent_deploy::removeInstalledItem(files, *newFolder, home, &ignored);
    return false;
  }
  NSLog("in handleMountWatch(), copy MountWatch app successful.");
  if (!makeAgentRunnable(files, newCopy)) {
    NSLog(
        "in handleMountWatch(), cannot make the MountWatch executable "
        "runnable in " +
        installedPath);
  }

  std::optional<std::string> oldFolder;
  std::string oldCopy;
  if (replace) {
    oldFolder = files.makeTemporaryFolder(installedPath, agent_deploy::kOldTag, &error);
    if (oldFolder) {
      oldCopy = (fs::path(*oldFolder) / fs::path(installedPath).filename()).string();
      if (!files.rename(installedPath, oldCopy, &error)) {
        agent_deploy::removeInstalledItem(files, *oldFolder, home, &ignored);
        oldFolder.reset();
      }
    }
    if (!oldFolder) {
      NSLog("in handleMountWatch(), remove MountWatch app error: " + error);
      agent_deploy::removeInstalledItem(files, *newFolder, home, &ignored);
      return false;
    }
  }

  if (!files.rename(newCopy, installedPath, &error)) {
    NSLog("in handleMountWatch(), copy MountWatch app error: " + error);
    // The old agent goes back where it was.
    if (oldFolder) files.rename(oldCopy, installedPath, &ignored);
    agent_deploy::removeInstalledItem(files, *newFolder, home, &ignored);
    if (oldFolder) agent_deploy::removeInstalledItem(files, *oldFolder, home, &ignored);
    return false;
  }
  files.removeEmptyFolder(*newFolder, &ignored);
  if (oldFolder) agent_deploy::removeInstalledItem(files, *oldFolder, home, &ignored);

  endRunningAgents(host_);

  host_.opener->open({"-a", installedPath});
  host_.log->out("after call launchApplication \n");
  return true;
}

}  // namespace cvn
