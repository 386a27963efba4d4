// The MountWatch agent deployment: installs or updates the agent and its
// launch property list in the home folder, restarts the agent after every
// installation of it, and records on the drive where the launcher lies.
#include "launcher/agent_deploy.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <vector>

#include "host/bundle_layout.h"
#include "launcher/app_delegate.h"
#include "launcher/decisions.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {
namespace agent_deploy {

namespace {

// What a removal of `path` reaches: the folders on the way are followed as
// the kernel follows them, but a link in the last place is removed itself,
// never what it points to.
std::string removalPath(host::Files &files, const std::string &path) {
  std::string last = lastPathComponent(path);
  if (last.empty() || last == "." || last == ".." || last == "/") {
    return files.comparablePath(path);
  }
  std::string parent = stringByDeletingLastPathComponent(path);
  std::string folder = files.comparablePath(parent.empty() ? "." : parent);
  return folder == "/" ? "/" + last : folder + "/" + last;
}

}  // namespace

bool holdsPath(host::Files &files, const std::string &outer, const std::string &inner) {
  std::string a = removalPath(files, outer);
  std::string b = files.comparablePath(inner);
  if (a == b) return true;
  if (a == "/") return true;
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
}

bool removeInstalledItem(host::Files &files, const std::string &path, const std::string &home,
                         std::string *error) {
  if (holdsPath(files, path, home)) {
    *error = "\"" + path + "\" is or holds the home folder; it is not removed";
    return false;
  }
  return files.removeItem(path, error);
}

std::string lockPath(const std::string &home) {
  return (home == "/" ? std::string() : home) + "/.cvn-agent-deploy.lock";
}

std::string pendingMarkPath(const std::string &listPath) {
  return stringByAppendingPathComponent(stringByDeletingLastPathComponent(listPath),
                                        "." + lastPathComponent(listPath) + ".cvn-agent-pending");
}

std::vector<std::string> clearLeftovers(host::Files &files, const std::string &folder,
                                        const std::string &name, const std::string &home) {
  // The host names its own temporaries: the new and old copies made beside
  // `name`, and what its writer left of a list rewritten inside a new copy,
  // of the mark or of the record of the folders made.
  auto isNewCopy = [&](std::string_view entry) {
    return files.isTemporaryName(entry, name, kNewTag);
  };
  const std::string target = stringByAppendingPathComponent(folder, name);
  const std::string mark = lastPathComponent(pendingMarkPath(target));
  const std::string record = lastPathComponent(folderRecordPath(target));
  auto isWritten = [&](std::string_view written) {
    return isNewCopy(written) || written == mark || written == record;
  };
  std::vector<std::string> found;
  for (const std::string &entry : files.listFolder(folder)) {
    if (isNewCopy(entry) || files.isTemporaryName(entry, name, kOldTag) ||
        files.isWriteLeftover(folder, entry, isWritten)) {
      found.push_back(stringByAppendingPathComponent(folder, entry));
    }
  }
  std::vector<std::string> removed;
  for (const auto &path : found) {
    std::string error;
    if (removeInstalledItem(files, path, home, &error)) removed.push_back(path);
  }
  return removed;
}

std::optional<Staged> stageBeside(host::Files &files, const std::string &target,
                                  std::string_view tag, Staging staging, std::string *error) {
  if (staging == Staging::kInFolder) {
    std::optional<std::string> folder = files.makeTemporaryFolder(target, tag, error);
    if (!folder) return std::nullopt;
    return Staged{*folder, stringByAppendingPathComponent(*folder, lastPathComponent(target))};
  }
  std::optional<std::string> file = files.makeTemporaryFile(target, tag, error);
  if (!file) return std::nullopt;
  // copyItem writes a new file only; the name stays ours while it is empty.
  std::string ignored;
  files.removeFileOrLink(*file, &ignored);
  return Staged{*file, *file};
}

std::optional<Targets> targetsFor(host::Files &files, const Settings &settings,
                                  const std::string &home,
                                  const std::function<void(const std::string &)> &refuse) {
  // All four are needed; the two names must each be one file name, so no
  // path built from them names a folder that holds other files.
  std::vector<std::string> missing;
  if (!settings.appPath) missing.push_back(keys::kMountWatchAppPath);
  if (!keys::accepted(keys::kMountWatchAppName, settings.appName))
    missing.push_back(keys::kMountWatchAppName);
  if (!settings.infoPath) missing.push_back(keys::kMountWatchInfoPath);
  if (!keys::accepted(keys::kMountWatchInfoName, settings.infoName))
    missing.push_back(keys::kMountWatchInfoName);
  if (!missing.empty()) {
    std::string names;
    for (const auto &key : missing) names += (names.empty() ? "" : ", ") + key;
    refuse("setting(s) missing or not a single file name: " + names);
    return std::nullopt;
  }
  Targets targets;
  targets.home = home;
  targets.listFolder = stringByAppendingPathComponent(home, *settings.infoPath);
  targets.listName = *settings.infoName;
  targets.listFile = stringByAppendingPathComponent(targets.listFolder, targets.listName);
  targets.appFolder = stringByAppendingPathComponent(home, *settings.appPath);
  targets.appName = *settings.appName;
  targets.appFile = stringByAppendingPathComponent(targets.appFolder, targets.appName);
  // Installing either target removes what lies at its path: neither may be
  // the home folder (or above it), nor hold the other.
  if (auto conflict = installTargetsConflict(files, home, targets.listFile, targets.appFile)) {
    refuse(*conflict);
    return std::nullopt;
  }
  return targets;
}

std::string folderRecordPath(const std::string &listPath) {
  return stringByAppendingPathComponent(stringByDeletingLastPathComponent(listPath),
                                        "." + lastPathComponent(listPath) + ".cvn-folders");
}

namespace {

// A record line is a folder below the home: relative, and without empty,
// "." or ".." components.
bool isPlainRelative(const std::string &rel) {
  if (rel.empty()) return false;
  size_t at = 0;
  for (;;) {
    size_t end = rel.find('/', at);
    std::string_view part(rel.data() + at, (end == std::string::npos ? rel.size() : end) - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

}  // namespace

std::vector<std::string> readFolderRecord(host::Files &files, const std::string &recordPath) {
  std::vector<std::string> folders;
  if (!files.isPrivateFile(recordPath)) return folders;
  std::optional<std::string> text = files.readFile(recordPath, 1 << 16, nullptr);
  if (!text) return folders;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    if (isPlainRelative(line) && std::find(folders.begin(), folders.end(), line) == folders.end()) {
      folders.push_back(line);
    }
  }
  return folders;
}

std::vector<std::string> missingFolders(host::Files &files, const std::string &path) {
  std::vector<std::string> missing;
  std::string at = path;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  while (!at.empty() && at != "/" && files.isAbsent(at)) {
    missing.insert(missing.begin(), at);
    size_t slash = at.rfind('/');
    if (slash == std::string::npos) break;
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  return missing;
}

std::optional<std::string> installTargetsConflict(host::Files &files, const std::string &home,
                                                  const std::string &listPath,
                                                  const std::string &agentPath) {
  if (holdsPath(files, listPath, home)) {
    return "the property list path " + listPath + " is the home folder or a folder above it";
  }
  if (holdsPath(files, agentPath, home)) {
    return "the agent path " + agentPath + " is the home folder or a folder above it";
  }
  if (holdsPath(files, listPath, agentPath) || holdsPath(files, agentPath, listPath)) {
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

}  // namespace

// Ends every running agent of the user, the one the process table names
// each time, until none is left. Each is sent SIGKILL once; one that still
// shows afterwards is dying (or stuck in the kernel) and is waited for, not
// signalled again, while the others are ended. One that cannot be signalled
// is passed over. The whole loop is bounded by time on the host's clock, not
// by how many agents it ended.
agent_deploy::EndedAgents agent_deploy::endRunningAgents(host::Host &host, const std::string &tag) {
  const auto deadline = host.clock->now() + agent_deploy::kKillLoopTimeLimit;
  std::vector<int32_t> signalled;
  std::vector<int32_t> refused;
  auto passOver = [&] {
    std::vector<int32_t> all = signalled;
    all.insert(all.end(), refused.begin(), refused.end());
    return all;
  };
  auto ended = [&] {
    agent_deploy::EndedAgents result;
    std::vector<int32_t> distinct = signalled;
    std::sort(distinct.begin(), distinct.end());
    result.ended =
        static_cast<int>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    result.allGone = refused.empty();
    return result;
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
        host.log->nslog(tag + "cannot end MountWatch process " + std::to_string(pid) +
                        ", passed over\n");
      }
    } else {
      // Every agent has been sent SIGKILL: done once they have left the table.
      if (lastProcessIdByName(host, kMountWatchProcessName, refused) == 0) return ended();
      host.clock->sleepFor(agent_deploy::kKillLoopPause);
    }
    if (host.clock->now() >= deadline) {
      host.log->nslog(tag + "MountWatch processes still running after " +
                      std::to_string(agent_deploy::kKillLoopTimeLimit.count()) +
                      " ms, stop ending MountWatch processes\n");
      agent_deploy::EndedAgents result = ended();
      result.allGone = false;
      return result;
    }
    pid = lastProcessIdByName(host, kMountWatchProcessName, passOver());
  }
}

// The deployment, step by step: where it installs, the list, the agent,
// and the record of where the launcher lies. A step that fails stops it
// without the record.
void AppDelegate::handleMountWatch() {
  NSLog("in handleMountWatch()");
  std::optional<agent_deploy::Deployment> run = planDeployment();
  if (!run) return;
  // One deployment at a time per home: a second launcher started at once
  // waits here and then decides afresh from what the first one installed.
  // Without the lock nothing is installed, but the launch record, which
  // touches nothing of the deployment, is still written.
  if (!lockDeployment(run->targets, "in handleMountWatch(), ", ", MountWatch not deployed\n",
                      &run->lock)) {
    recordLaunchPath();
    return;
  }
  if (!installLaunchList(*run)) return;
  if (!installAgent(*run)) return;
  recordLaunchPath();
}

std::optional<agent_deploy::Deployment> AppDelegate::planDeployment() {
  agent_deploy::Settings settings = {
      getAttrValue(keys::kMountWatchAppPath), getAttrValue(keys::kMountWatchAppName),
      getAttrValue(keys::kMountWatchInfoPath), getAttrValue(keys::kMountWatchInfoName)};
  NSLog("in handleMountWatch(), detectPath = " + orNull(settings.appPath) + " \n");
  NSLog("in handleMountWatch(), detectFile = " + orNull(settings.appName) + " \n");
  NSLog("in handleMountWatch(), pInfoPath = " + orNull(settings.infoPath) + " \n");
  NSLog("in handleMountWatch(), pInfoFile = " + orNull(settings.infoName) + " \n");

  std::optional<agent_deploy::Targets> targets = agent_deploy::targetsFor(
      *host_.files, settings, host_.system->homeDirectory(), [this](const std::string &why) {
        NSLog("in handleMountWatch(), " + why + ", MountWatch not deployed\n");
      });
  if (!targets) return std::nullopt;
  agent_deploy::Deployment run;
  run.targets = *targets;
  NSLog("in handleMountWatch(), pInfoPath: " + run.targets.listFolder);
  std::optional<std::vector<std::string>> made = makeInstallFolder(run.targets.listFolder, "pInfo");
  if (!made) return std::nullopt;
  run.madeListFolders = *made;
  return run;
}

std::optional<std::vector<std::string>> AppDelegate::makeInstallFolder(const std::string &folder,
                                                                       const std::string &what) {
  host::Files &files = *host_.files;
  std::vector<std::string> made = agent_deploy::missingFolders(files, folder);
  // Existence only: a plain file there counts as the folder, and the copy
  // into it fails later as a copy.
  if (files.exists(folder)) return made;
  std::string error;
  if (!files.createDirectory(folder, &error)) {
    NSLog("in handleMountWatch(), create " + what + " path = " + folder + " fail\n");
    return std::nullopt;
  }
  NSLog("in handleMountWatch(), create " + what + " path = " + folder + " successful\n");
  return made;
}

bool AppDelegate::installLaunchList(agent_deploy::Deployment &run) {
  const agent_deploy::Targets &targets = run.targets;
  host::Files &files = *host_.files;
  recordMadeFolders(targets.listFile, run.madeListFolders);
  // What a start cut off half-way left beside the list goes first.
  agent_deploy::clearLeftovers(files, targets.listFolder, targets.listName, targets.home);

  NSLog("in handleMountWatch(), pInfoFilePath = " + targets.listFile + " \n");

  // A list updated by a start cut off before it replaced the agent left its
  // mark: the installed agent still needs replacing.
  run.pendingMark = agent_deploy::pendingMarkPath(targets.listFile);
  run.agentPending = files.exists(run.pendingMark);

  // Only a newer list over an installed one allows the installed agent to be
  // replaced; a list installed fresh never does.
  if (!files.exists(targets.listFile)) {
    NSLog("in handleMountWatch(), MountWatch Info.plist not existed");
    return copyPList2PC(targets.listName, targets.listFile, false);
  }
  if (!compareVersion(targets.listName, targets.listFile)) {
    NSLog(
        "in handleMountWatch(), MountWatch.plist in USB is older than PC, "
        "do nothing");
    return true;
  }
  NSLog(
      "in handleMountWatch(), MountWatch.plist in USB is newer than PC, "
      "copy it in USB to "
      "PC");
  if (!copyPList2PC(targets.listName, targets.listFile, true)) {
    NSLog("in handleMountWatch(), copy MountWatch.plist in USB to PC fail");
    return false;
  }
  run.listUpdated = true;
  return true;
}

bool AppDelegate::markAgentDue(agent_deploy::Deployment &run) {
  host::Files &files = *host_.files;
  // Until the new agent is in place and started, its mark says it is due,
  // so a start cut off on the way still installs and starts it next time.
  const bool agentDue = run.replaceAgent || !files.exists(run.targets.appFile);
  std::string error;
  if (agentDue && !files.exists(run.pendingMark) &&
      !files.writeFileAtomically(run.pendingMark, "", &error)) {
    NSLog("in handleMountWatch(), cannot write " + run.pendingMark + ": " + error +
          ", MountWatch not deployed\n");
    return false;
  }
  return true;
}

bool AppDelegate::installAgent(agent_deploy::Deployment &run) {
  const agent_deploy::Targets &targets = run.targets;
  host::Files &files = *host_.files;
  NSLog("in handleMountWatch(), detectPath = " + targets.appFolder + " \n");
  std::optional<std::vector<std::string>> made = makeInstallFolder(targets.appFolder, "detect");
  if (!made) return false;
  recordMadeFolders(targets.listFile, *made);
  agent_deploy::clearLeftovers(files, targets.appFolder, targets.appName, targets.home);
  run.replaceAgent = replacesInstalledAgent(run.listUpdated, run.agentPending);
  if (!markAgentDue(run)) return false;

  bool copied = true;
  if (files.exists(targets.appFile)) {
    NSLog("in handleMountWatch(), MountWatch app existed");
    if (run.replaceAgent) {
      NSLog(
          "in handleMountWatch(), MountWatch in USB is newer than PC, copy "
          "MountWatch in USB to "
          "PC");
      copied = copyLauncher2PC(targets.appName, targets.appFile, true);
    } else {
      NSLog(
          "in handleMountWatch(), MountWatch in USB is older than PC, do "
          "nothing");
    }
  } else {
    NSLog("in handleMountWatch(), MountWatch not existed");
    copied = copyLauncher2PC(targets.appName, targets.appFile, false);
  }
  if (!copied) {
    NSLog("in handleMountWatch(), copy MountWatch app in USB to PC fail");
    return false;
  }
  std::string error;
  if (files.exists(run.pendingMark)) files.removeFileOrLink(run.pendingMark, &error);
  return true;
}

bool AppDelegate::lockDeployment(const agent_deploy::Targets &targets, const std::string &tag,
                                 const std::string &consequence,
                                 std::unique_ptr<host::FileLock> *lock) {
  const std::string lockFile = agent_deploy::lockPath(targets.home);
  std::string error;
  host::LockOutcome locked = host_.files->lock(
      lockFile, agent_deploy::kLockWaitLimit, agent_deploy::kLockPause, *host_.clock, lock, &error);
  if (locked == host::LockOutcome::Taken) return true;
  if (locked == host::LockOutcome::TimedOut) {
    error = "held by another deployment for " +
            std::to_string(agent_deploy::kLockWaitLimit.count()) + " ms";
  }
  NSLog(tag + "cannot lock " + lockFile + ": " + error + consequence);
  return false;
}

void AppDelegate::recordMadeFolders(const std::string &listPath,
                                    const std::vector<std::string> &made) {
  const std::string home = host_.system->homeDirectory();
  const std::string prefix = home == "/" ? home : home + "/";
  const std::string record = agent_deploy::folderRecordPath(listPath);
  if (made.empty()) return;
  std::vector<std::string> folders = agent_deploy::readFolderRecord(*host_.files, record);
  bool added = false;
  for (const std::string &path : made) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
    std::string rel = path.substr(prefix.size());
    if (rel.find('\n') != std::string::npos) continue;
    if (std::find(folders.begin(), folders.end(), rel) != folders.end()) continue;
    folders.push_back(rel);
    added = true;
  }
  if (!added) return;
  std::string text;
  for (const std::string &rel : folders) text += rel + "\n";
  std::string error;
  if (!host_.files->writeFileAtomicallyWithMode(record, text, 0600, &error)) {
    NSLog("in handleMountWatch(), cannot record the folders made in " + record + ": " + error);
  }
}

void AppDelegate::recordLaunchPath() {
  std::optional<std::string> devicePath = getDevicePath();
  NSLog("in handleMountWatch(), usbRootPath: " + orNull(devicePath));
  writeCVNLaunchPath(devicePath);
}

std::optional<agent_deploy::CopyStart> AppDelegate::beginCopy(const agent_deploy::CopyLines &lines,
                                                              const std::string &resourceName,
                                                              const std::string &installedPath,
                                                              bool replace,
                                                              agent_deploy::Staging staging) {
  agent_deploy::CopyStart start;
  start.source = host_.bundle->pathForResource(resourceName, std::nullopt);
  NSLog(lines.tag + "sourcePath = " + orNull(start.source));

  host::Files &files = *host_.files;
  start.home = host_.system->homeDirectory();
  if (replace && agent_deploy::holdsPath(files, installedPath, start.home)) {
    NSLog(lines.tag + lines.removeError + "\"" + installedPath +
          "\" is or holds the home folder; it is not removed");
    return std::nullopt;
  }
  // A replacement with nothing to replace is a fault of the caller, as the
  // removal that once came first reported it: nothing is copied.
  if (replace && !files.exists(installedPath)) {
    NSLog(lines.tag + lines.removeError + "\"" + installedPath + "\" does not exist");
    return std::nullopt;
  }
  std::string error;
  std::optional<agent_deploy::Staged> staged =
      agent_deploy::stageBeside(files, installedPath, agent_deploy::kNewTag, staging, &error);
  if (!staged) {
    NSLog(lines.tag + lines.copyError + error);
    return std::nullopt;
  }
  start.staged = *staged;
  return start;
}

bool AppDelegate::copyLauncher2PC(const std::string &resourceName, const std::string &installedPath,
                                  bool replace) {
  // All or nothing: the agent is copied and made runnable in a folder of
  // its own beside the target, then renamed into place; an old agent is
  // moved aside first and removed after. A start cut off at any moment
  // leaves the old agent or the new one whole, and the leftovers for the
  // next start to clear.
  const agent_deploy::CopyLines lines = {
      "in handleMountWatch(), ", "remove MountWatch app error: ", "copy MountWatch app error: "};
  std::optional<agent_deploy::CopyStart> start =
      beginCopy(lines, resourceName, installedPath, replace, agent_deploy::Staging::kInFolder);
  if (!start) return false;
  host::Files &files = *host_.files;
  const std::string &home = start->home;
  const std::string &newFolder = start->staged.temporary;
  const std::string &newCopy = start->staged.itemPath;
  std::string error;
  std::string ignored;
  if (!files.copyItem(start->source.value_or(std::string()), newCopy, &error)) {
    NSLog("in handleMountWatch(), copy MountWatch app error: " + error);
    agent_deploy::removeInstalledItem(files, newFolder, home, &ignored);
    return false;
  }
  NSLog("in handleMountWatch(), copy MountWatch app successful.");
  if (!makeAgentRunnable(files, newCopy)) {
    NSLog(
        "in handleMountWatch(), cannot make the MountWatch executable "
        "runnable in " +
        installedPath);
  }

  std::optional<agent_deploy::Staged> old;
  if (replace) {
    old = agent_deploy::stageBeside(files, installedPath, agent_deploy::kOldTag,
                                    agent_deploy::Staging::kInFolder, &error);
    if (old && !files.rename(installedPath, old->itemPath, &error)) {
      agent_deploy::removeInstalledItem(files, old->temporary, home, &ignored);
      old.reset();
    }
    if (!old) {
      NSLog("in handleMountWatch(), remove MountWatch app error: " + error);
      agent_deploy::removeInstalledItem(files, newFolder, home, &ignored);
      return false;
    }
  }

  if (!files.rename(newCopy, installedPath, &error)) {
    NSLog("in handleMountWatch(), copy MountWatch app error: " + error);
    // The old agent goes back where it was.
    if (old) files.rename(old->itemPath, installedPath, &ignored);
    agent_deploy::removeInstalledItem(files, newFolder, home, &ignored);
    if (old) agent_deploy::removeInstalledItem(files, old->temporary, home, &ignored);
    return false;
  }
  files.removeEmptyFolder(newFolder, &ignored);
  if (old) agent_deploy::removeInstalledItem(files, old->temporary, home, &ignored);

  agent_deploy::endRunningAgents(host_, "in handleMountWatch(), ");

  host_.opener->open({"-a", installedPath});
  host_.log->out("after call launchApplication \n");
  return true;
}

}  // namespace cvn
