// What the launcher would decide on this machine, now: its own operations
// asked on the look-only host.
#include <cstdio>
#include <filesystem>

#include "drive/check_context.h"
#include "host/files.h"
#include "launcher/agent_deploy.h"
#include "launcher/decisions.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace cvn::drive {
namespace {

// Only the low 16 bits are printed, always as four digits: 0x1E005 gives "0xE005", 7 gives
// "0x0007" and -1 gives "0xFFFF".
std::string hex4(int32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04X", static_cast<unsigned>(value) & 0xFFFFu);
  return buffer;
}

// Type 1 is the one case for which checkDecisions prints vendor and product numbers; a number not
// listed here falls to the registry answer.
const char* driveTypeName(int32_t type) {
  switch (type) {
    case 1:
      return "USB";
    case 2:
      return "another kind of disk";
    case 0:
      return "no disk behind it";
    default:
      return "not in the device registry";
  }
}

// The agent row: what handleMountWatch would do with the list and the agent.
std::string agentDecision(CheckContext& c) {
  // The two folders are taken as the dictionary holds them, the two file names only if the
  // launcher accepts them, so a refused name ends in the same row as a missing one.
  std::optional<std::string> appPath = c.value(keys::kMountWatchAppPath);
  std::optional<std::string> infoPath = c.value(keys::kMountWatchInfoPath);
  std::optional<std::string> agentName = c.accepted(keys::kMountWatchAppName);
  std::optional<std::string> listName = c.accepted(keys::kMountWatchInfoName);
  if (!appPath || !infoPath || !agentName || !listName) {
    return "not deployed: a setting is missing or refused";
  }
  std::string home = c.home();
  // Both paths are the home folder, the folder setting, then the file name: "/home/u", "agents"
  // and "a.plist" give "/home/u/agents/a.plist".
  std::string installedList =
      stringByAppendingPathComponent(stringByAppendingPathComponent(home, *infoPath), *listName);
  std::string installedAgent =
      stringByAppendingPathComponent(stringByAppendingPathComponent(home, *appPath), *agentName);
  bool listThere = host::files::exists(installedList);
  bool agentThere = host::files::exists(installedAgent);
  // Without an installed list there is nothing to compare: compareVersion is not asked and newer
  // stays false, which is why listAction tests listThere first.
  bool newer = listThere && c.delegate->compareVersion(*listName, installedList);
  // A start cut off before it replaced the agent left its mark: the next one
  // replaces the agent whatever the versions say.
  bool pending = host::files::exists(agent_deploy::pendingMarkPath(installedList));
  bool replaced = replacesInstalledAgent(newer, pending);
  std::string listAction = !listThere ? "installed" : newer ? "updated" : "left";
  // The note about the mark appears only when the mark alone explains the replacement; with a
  // newer list the version is reason enough. A missing agent is reported as installed whatever
  // replaced says.
  std::string agentAction = !agentThere ? "installed and started"
                            : replaced  ? std::string("replaced and restarted") +
                                             (pending && !newer ? " (a start cut off before "
                                                                  "replacing it left its mark)"
                                                                : "")
                                       : "left";
  return "property list " + listAction + " (" + installedList + "), agent " + agentAction + " (" +
         installedAgent + ")";
}

}  // namespace

// Rows follow the order of a start: facts about the machine, the start-up verdict, flags and
// splash, then agent and application if the start goes on. Answers are stored in the delegate's
// own fields, because later steps here read them back. The delegate and the look-only host must
// already be set, as both are used without a test.
void checkDecisions(CheckContext& c) {
  const std::string kDecision = "decision";
  AppDelegate& delegate = *c.delegate;
  const int32_t model = c.model;
  c.add(kDecision, "model", Level::kInfo, std::to_string(model) + " " + modelName(model));
  delegate.isZhCN = delegate.isZhCNVersion();
  // One look at the running applications answers both questions.
  const auto running = c.look->host().processes->runningApplications();
  const bool quickHop = delegate.checkQuickHopIsRunning(running);
  const bool corvane = delegate.checkCvn2IsRunning(running);
  int32_t driveType = 0, vendorId = 0, productId = 0;
  // The three numbers start at 0 and mean something only when known is true, so known is passed on
  // to qualifiesForTakeOver and tested again before the ids are printed.
  const bool known = delegate.getDeviceInfo(nullptr, &driveType, &vendorId, &productId);
  delegate.gDeviceType = delegate.chekcDeviceType();
  const bool qualifies =
      qualifiesForTakeOver(known, driveType, vendorId, productId, kDriveVendorId);
  c.add(kDecision, "drive type", Level::kInfo,
        std::to_string(delegate.gDeviceType) + " (" + driveTypeName(delegate.gDeviceType) + ")");
  c.add(kDecision, "vendor/product", Level::kInfo,
        known && driveType == 1 ? hex4(vendorId) + "/" + hex4(productId)
                                : std::string("none (not a USB drive)"));
  c.add(kDecision, "take-over drive", Level::kInfo,
        std::string(qualifies ? "yes" : "no") + ": the maker's drives are vendor " +
            hex4(kDriveVendorId) + " with products 0xE005, 0xE007, 0xE008, 0xE009");
  c.add(kDecision, "QuickHop", Level::kInfo, quickHop ? "running" : "not running");
  c.add(kDecision, "Corvane", Level::kInfo, corvane ? "running" : "not running");

  std::optional<std::string> readyFlag = delegate.getCvnFlagPath();
  std::optional<std::string> handOverFlag = delegate.getQuickHopFlagPath();
  std::string start;
  bool goesOn = true;
  // The first match wins, so the order carries meaning: QuickHop ends the start for every model,
  // and a running Corvane is judged by model before the flag paths are. With model 0, Corvane
  // running, a qualifying drive and both flags, the chain reaches the branch that asks the
  // backend.
  if (quickHop) {
    start = "quits at once: QuickHop is running";
    goesOn = false;
  } else if (corvane && model == 2) {
    start = "quits: Corvane is running and driveCarry never takes over";
    goesOn = false;
  } else if (corvane && model == 0 && !qualifies) {
    start = "quits: Corvane is running and this is not one of the maker's drives";
    goesOn = false;
  } else if (!readyFlag || !handOverFlag) {
    start = "shows the failure alert and quits: no flag path";
    goesOn = false;
  } else if (corvane) {
    // The backend's answer is unknown here, so goesOn stays true and the rows below describe the
    // case in which Corvane is asked to quit.
    start =
        "asks the running Corvane's backend for its type (check does not ask): type 3 leaves it "
        "and quits; any other asks it to quit, then goes on";
  } else {
    start = "goes on: splash, agent, application, readiness watch";
  }
  c.add(kDecision, "start-up", Level::kInfo, start);
  c.add(kDecision, "ready flag", Level::kInfo, orNull(readyFlag));
  c.add(kDecision, "hand-over flag", Level::kInfo, orNull(handOverFlag));
  {
    // Uses the isZhCN set at the top of this function. Name and type are joined with a dot,
    // "start" and "png" giving "start.png"; if either is missing the row says none.
    std::optional<std::string> name = c.value(delegate.isZhCN ? keys::kInitImgCn : keys::kInitImg);
    std::optional<std::string> imageType = c.value(keys::kInitImgType);
    c.add(kDecision, "splash", Level::kInfo,
          (name && imageType ? *name + "." + *imageType : std::string("none")) + " (" +
              (delegate.isZhCN ? "zh-Hans" : "not zh-Hans") + " user)");
  }
  // A start that quits never reaches the agent or the application, so rows about them would
  // mislead.
  if (!goesOn) return;

  if (deploysAgent(model, delegate.gDeviceType)) {
    c.add(kDecision, "agent", Level::kInfo, agentDecision(c));
    std::optional<std::string> recordSetting = c.value(keys::kLauncherConfigFilePath);
    if (recordSetting && c.devicePath) {
      // The text shown is the bundle's last path component: "/media/u/Start.app" gives
      // "Start.app".
      c.add(kDecision, "record", Level::kInfo,
            stringByAppendingPathComponent(*c.devicePath, *recordSetting) + " gets \"" +
                fs::path(c.bundlePath).filename().string() + "\"");
    }
  } else {
    c.add(kDecision, "agent", Level::kInfo, "not deployed by this model on this drive");
  }
  // The delegate works on the look-only host, which holds the request for a start instead of
  // carrying it out; requestedStart can therefore be read only after this call.
  delegate.launchCVN2();
  const auto& arguments = c.look->requestedStart();
  if (!arguments) {
    c.add(kDecision, "application", Level::kInfo, "none: nothing would be started");
  } else {
    std::vector<std::string> quotedArgs;
    // Index 0 is left out, and so is the "--args" separator: {"open", "/d/A.app", "--args", "-x"}
    // is shown as "/d/A.app" "-x", each in quotes.
    for (size_t i = 1; i < arguments->size(); ++i) {
      if ((*arguments)[i] != "--args") quotedArgs.push_back("\"" + (*arguments)[i] + "\"");
    }
    c.add(kDecision, "application", Level::kInfo, joined(quotedArgs, " "));
  }
}

}  // namespace cvn::drive
