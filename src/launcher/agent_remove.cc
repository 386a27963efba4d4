// `Start --remove-agent`: takes away what the deployment installed in the
// home folder, and only that: the running agent, the installed agent and its
// list, the launcher's log-in entry, the deployment's own files and the
// folders it made that are empty by then. One line for each thing removed or
// left, and why.
#include <algorithm>

#include "launcher/agent_deploy.h"
#include "launcher/app_delegate.h"
#include "launcher/autostart_entry.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {

namespace {
constexpr const char *kTag = "in removeAgent(), ";
}  // namespace

bool AppDelegate::removeInstalled(const std::string &path, const std::string &what) {
  if (host_.files->isAbsent(path)) return true;
  std::string error;
  if (!agent_deploy::removeInstalledItem(*host_.files, path, host_.system->homeDirectory(),
                                         &error)) {
    NSLog(kTag + std::string("left ") + what + " " + path + ": " + error);
    return false;
  }
  NSLog(kTag + std::string("removed ") + what + " " + path);
  return true;
}

bool AppDelegate::removeLoginEntry(const agent_deploy::Targets &targets) {
  host::Files &files = *host_.files;
  const std::optional<std::string> xdgConfigHome =
      host_.system->environmentVariable("XDG_CONFIG_HOME");
  // Where the deployment writes it (named after the installed list's
  // Label), and any other entry that says it was made from our list.
  const std::string planned = autostart_entry::plan(files, targets.listFile, targets.listFile,
                                                    targets.home, xdgConfigHome, targets.appName)
                                  .path;
  const std::string folder = autostart_entry::autostartFolder(xdgConfigHome, targets.home);
  std::vector<std::string> paths = {planned};
  for (const std::string &name : files.listFolder(folder)) {
    std::string path = folder;
    path.append("/").append(name);
    if (!name.ends_with(".desktop") || path == planned) continue;
    std::optional<std::string> text =
        files.readFile(path, autostart_entry::kMaxEntryBytes, nullptr);
    if (text && autostart_entry::readExisting(*text).sourceList == targets.listFile) {
      paths.push_back(path);
    }
  }

  bool allGone = true;
  for (const std::string &path : paths) {
    std::string why;
    std::optional<std::string> existing =
        files.readFile(path, autostart_entry::kMaxEntryBytes, &why);
    if (!existing) {
      // Not known to be ours: it stays, and does not count as ours.
      if (!files.isAbsent(path)) {
        NSLog(std::string(kTag)
                  .append("left ")
                  .append(path)
                  .append(": it cannot be read (")
                  .append(why)
                  .append(")"));
      }
      continue;
    }
    autostart_entry::ExistingEntry entry = autostart_entry::readExisting(*existing);
    if (!entry.ours) {
      NSLog(kTag + std::string("left ") + path + ": not an autostart entry of the launcher");
      continue;
    }
    if (entry.disabledByUser) {
      NSLog(kTag + std::string("left ") + path + ": the user's own copy, turned off");
      continue;
    }
    std::string error;
    if (!files.removeFileOrLink(path, &error)) {
      NSLog(std::string(kTag)
                .append("left the autostart entry ")
                .append(path)
                .append(": ")
                .append(error));
      allGone = false;
      continue;
    }
    NSLog(kTag + std::string("removed the autostart entry ") + path);
  }
  return allGone;
}

void AppDelegate::removeMadeFolders(const agent_deploy::Targets &targets) {
  host::Files &files = *host_.files;
  const std::string record = agent_deploy::folderRecordPath(targets.listFile);
  if (files.isAbsent(record)) return;
  if (!files.isPrivateFile(record)) {
    NSLog(kTag + std::string("left ") + record +
          ": someone else may have written it (owner or mode), its folders are left");
    return;
  }
  std::vector<std::string> folders = agent_deploy::readFolderRecord(files, record);
  std::string error;
  if (!files.removeFileOrLink(record, &error)) {
    NSLog(kTag + std::string("left ") + record + ": " + error);
    return;
  }
  NSLog(kTag + std::string("removed ") + record);
  // The deepest first, so a folder that held only folders of ours goes too.
  std::stable_sort(folders.begin(), folders.end(), [](const std::string &a, const std::string &b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string &rel : folders) {
    const std::string path = stringByAppendingPathComponent(targets.home, rel);
    // Never through a link: one put on the way since leads elsewhere.
    bool linked = false;
    for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
      linked = linked || files.isSymbolicLink(
                             stringByAppendingPathComponent(targets.home, rel.substr(0, end)));
      if (end == std::string::npos) break;
    }
    if (linked) {
      NSLog(kTag + std::string("left folder ") + path + ": a link lies on its way");
      continue;
    }
    if (!files.isDirectory(path)) continue;
    if (!files.listFolder(path).empty()) {
      NSLog(kTag + std::string("left folder ") + path + ": not empty");
      continue;
    }
    if (files.removeEmptyFolder(path, &error)) {
      NSLog(std::string(kTag)
                .append("removed folder ")
                .append(path)
                .append(" (made by the launcher, now empty)"));
    } else {
      NSLog(std::string(kTag).append("left folder ").append(path).append(": ").append(error));
    }
  }
}

int AppDelegate::removeAgent() {
  NSLog("in removeAgent()");
  std::optional<std::string> iniPath = host_.bundle->pathForResource("cvn", std::string("ini"));
  if (!iniPath || !host_.files->exists(*iniPath)) {
    NSLog(kTag + std::string("ini file lost: the agent's names are not known, nothing removed"));
    return 1;
  }
  loadConfigFile(*iniPath, dictionary);
  agent_deploy::Settings settings = {
      getAttrValue(keys::kMountWatchAppPath), getAttrValue(keys::kMountWatchAppName),
      getAttrValue(keys::kMountWatchInfoPath), getAttrValue(keys::kMountWatchInfoName)};
  std::optional<agent_deploy::Targets> targets = agent_deploy::targetsFor(
      *host_.files, settings, host_.system->homeDirectory(),
      [this](const std::string &why) { NSLog(kTag + why + ", nothing removed"); });
  if (!targets) return 1;

  // No deployment runs meanwhile.
  std::unique_ptr<host::FileLock> lock;
  if (!lockDeployment(*targets, kTag, ", nothing removed", &lock)) return 1;

  bool allGone = true;
  agent_deploy::EndedAgents ended = agent_deploy::endRunningAgents(host_, kTag);
  if (ended.ended > 0) {
    NSLog(kTag + std::string("ended ") + std::to_string(ended.ended) +
          " running MountWatch process(es)");
  }
  if (!ended.allGone) {
    NSLog(kTag + std::string("left MountWatch processes running: they could not be ended"));
    allGone = false;
  }
  // The entry first: it is found from the installed list's Label.
  allGone = removeLoginEntry(*targets) && allGone;
  allGone = removeInstalled(targets->appFile, "the agent") && allGone;
  allGone = removeInstalled(targets->listFile, "the launch list") && allGone;
  allGone =
      removeInstalled(agent_deploy::pendingMarkPath(targets->listFile), "the mark") && allGone;
  for (const auto &[folder, name] : {std::pair{targets->listFolder, targets->listName},
                                     std::pair{targets->appFolder, targets->appName}}) {
    for (const std::string &path :
         agent_deploy::clearLeftovers(*host_.files, folder, name, targets->home)) {
      NSLog(kTag + std::string("removed ") + path + " (left by a start cut off)");
    }
  }
  // The folders go once nothing else of ours is left in them; otherwise the
  // record stays for the next removal.
  if (allGone) {
    removeMadeFolders(*targets);
  } else {
    NSLog(kTag + std::string("left the folders the launcher made, until the rest is removed"));
  }
  NSLog(allGone ? "in removeAgent(), done: nothing of the agent's is left"
                : "in removeAgent(), done, but some of the agent's files are left (see above)");
  return allGone ? 0 : 1;
}

}  // namespace cvn
