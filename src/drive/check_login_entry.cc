// `cvn-drive check`: the XDG autostart entry the deployment would install
// with the drive's launch list for the user checked, in one row.
#include <filesystem>

#include "drive/check_context.h"
#include "host/plist.h"
#include "launcher/autostart_entry.h"
#include "launcher/settings_keys.h"

namespace cvn::drive {

void checkLoginEntry(CheckContext& c) {
  namespace ae = autostart_entry;
  if (!c.modelReads(keys::kMountWatchInfoName)) return;
  std::optional<std::string> listName = c.accepted(keys::kMountWatchInfoName);
  std::optional<std::string> agentName = c.accepted(keys::kMountWatchAppName);
  std::optional<std::string> infoPath = c.value(keys::kMountWatchInfoPath);
  if (!listName || !agentName || !infoPath) return;  // reported with the settings
  auto list = c.look->host().bundle->pathForResource(*listName, std::nullopt);
  if (!list) return;  // reported with the agent
  // The drive's own agent list: read with the launcher's bound for it.
  const std::optional<host::plist::Document>& document = c.agentList(*list).document;

  // As the deployment installs it: the list's paths rewritten for the user.
  const std::string home = c.home();
  std::optional<ae::LaunchList> launchList;
  if (document) launchList = ae::fromDocument(*document);
  if (launchList) launchList = ae::rewrittenFor(*launchList, home);
  std::string stem = std::filesystem::path(*agentName).stem().string();
  std::string installedList = home + "/" + *infoPath + "/" + *listName;
  ae::Decision decision = ae::decide(launchList, home, stem, stem, installedList);
  if (decision.outcome == ae::Outcome::kNoEntry) {
    c.add("agent", "log-in entry", Level::kWarning,
          "none: " + decision.reason +
              "; on Linux the agent then runs only when the launcher starts it");
    return;
  }
  std::string folder =
      ae::autostartFolder(c.look->host().system->environmentVariable("XDG_CONFIG_HOME"), home);
  c.add("agent", "log-in entry", Level::kInfo,
        folder + "/" + decision.fileName + ", Exec=" + decision.exec);
}

}  // namespace cvn::drive
