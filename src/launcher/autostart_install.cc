// The agent's XDG autostart entry installed beside its launch list, so the
// desktop starts the agent at every log-in as launchd would.
#include "launcher/agent_deploy.h"
#include "launcher/app_delegate.h"
#include "launcher/autostart_entry.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {

std::vector<std::string> AppDelegate::writeAutostartEntry(const std::string &listFile,
                                                          const std::string &listPath) {
  const std::string home = host_.system->homeDirectory();
  autostart_entry::Planned planned = autostart_entry::plan(
      *host_.files, listFile, listPath, home, host_.system->environmentVariable("XDG_CONFIG_HOME"),
      getAttrValue(keys::kMountWatchAppName).value_or(std::string()));
  const std::string &path = planned.path;

  std::string why;
  std::optional<std::string> existing =
      host_.files->readFile(path, autostart_entry::kMaxEntryBytes, &why);
  // What is there but cannot be read may be the user's own entry turned off:
  // only an entry that is surely absent is written afresh.
  if (!existing && !host_.files->isAbsent(path)) {
    NSLog("in writeAutostartEntry(), autostart entry " + path + " cannot be read (" + why +
          "), left alone");
    return {};
  }
  bool ours = false;
  if (existing) {
    autostart_entry::ExistingEntry entry = autostart_entry::readExisting(*existing);
    if (entry.disabledByUser) {
      NSLog("in writeAutostartEntry(), autostart entry " + path +
            " is turned off by the user, left alone");
      return {};
    }
    if (!entry.ours) {
      NSLog("in writeAutostartEntry(), " + path +
            " is not an autostart entry of the launcher, left alone");
      return {};
    }
    ours = true;
  }

  std::string error;
  if (planned.decision.outcome == autostart_entry::Outcome::kNoEntry) {
    std::string line = "in writeAutostartEntry(), no autostart entry: " + planned.decision.reason;
    if (ours) {
      line += host_.files->removeFileOrLink(path, &error)
                  ? "; the earlier one at " + path + " removed"
                  : "; the earlier one at " + path + " cannot be removed: " + error;
    }
    NSLog(line);
    return {};
  }

  const std::string folder = stringByDeletingLastPathComponent(path);
  std::vector<std::string> made = agent_deploy::missingFolders(*host_.files, folder);
  if (!host_.files->createDirectory(folder, &error) ||
      !host_.files->writeFileAtomicallyWithMode(path, planned.decision.contents, 0644, &error)) {
    NSLog("in writeAutostartEntry(), autostart entry " + path + " cannot be written: " + error +
          "; MountWatch will not start at log-in");
    return {};
  }
  NSLog("in writeAutostartEntry(), autostart entry written: " + path);
  for (const std::string &outputFolder : makeOutputFolders(planned.decision.outputFiles)) {
    made.push_back(outputFolder);
  }
  return made;
}

// The folders of the agent's output files that lie inside the home and are
// missing: the session's shell would otherwise fail to open the files at
// every log-in and the output be lost. Nothing outside the home is made, and
// nothing through a link.
std::vector<std::string> AppDelegate::makeOutputFolders(const std::vector<std::string> &files) {
  const std::string home = host_.system->homeDirectory();
  std::vector<std::string> allMade;
  for (const std::string &file : files) {
    std::optional<std::string> folder = autostart_entry::outputFolderInHome(file, home);
    if (!folder) continue;
    std::vector<std::string> made;
    std::string error;
    if (!host_.files->createFoldersBeneath(home, *folder, 0700, &made, &error)) {
      NSLog(std::string("in writeAutostartEntry(), folder for ")
                .append(file)
                .append(" cannot be made: ")
                .append(error));
    }
    for (const std::string &path : made) {
      NSLog("in writeAutostartEntry(), folder made for the agent's output: " + path);
      allMade.push_back(path);
    }
  }
  return allMade;
}

}  // namespace cvn
