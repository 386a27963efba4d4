// The agent's launch property list: whether the drive's copy is newer than
// the installed one, installing the drive's copy, and rewriting its paths
// for the current user.
#include "launcher/agent_plist.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "host/plist.h"
#include "launcher/agent_deploy.h"
#include "launcher/app_delegate.h"
#include "launcher/text.h"

namespace cvn {
namespace agent_plist {

std::vector<std::string> splitVersion(const std::string &version) {
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    if (dot == std::string::npos) {
      components.push_back(version.substr(start));
      return components;
    }
    components.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
}

int32_t componentValue(std::string_view component) {
  // strtoll reads exactly that form and saturates at the 64-bit bounds on
  // overflow; the clamp takes it on to the 32-bit ones.
  const std::string text(component);
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

VersionDecision decideVersion(const std::optional<std::string> &driveVersion,
                              const std::optional<std::string> &installedVersion) {
  if (!driveVersion) return {};
  if (!installedVersion) return {true, false};
  std::vector<std::string> drive = splitVersion(*driveVersion);
  std::vector<std::string> installed = splitVersion(*installedVersion);
  if (drive.size() != installed.size()) return {true, false};
  if (drive.size() != 3) return {};
  for (size_t i = 0; i < 3; ++i) {
    int32_t ours = componentValue(drive[i]);
    int32_t theirs = componentValue(installed[i]);
    if (ours > theirs) return {true, true};
    if (ours < theirs) return {};
  }
  return {};
}

std::string replaceTemplateHome(const std::string &value, const std::string &home) {
  std::string result;
  result.reserve(value.size());
  size_t start = 0;
  for (;;) {
    size_t found = value.find(kTemplateHome, start);
    if (found == std::string::npos) break;
    result.append(value, start, found - start);
    result += home;
    start = found + kTemplateHome.size();
  }
  result.append(value, start, std::string::npos);
  return result;
}

bool rewritePathKeys(
    host::plist::Document &document, const std::string &home,
    const std::function<void(const std::string &key, const std::string &value)> &onValue) {
  if (!document.isDictionary()) return false;
  for (const char *key : kPathKeys) {
    std::optional<std::string> value = document.textValue(key);
    if (!value) continue;
    if (onValue) onValue(key, *value);
    document.setString(key, replaceTemplateHome(*value, home));
  }
  return true;
}

}  // namespace agent_plist

namespace {

// The version a property list carries; a missing file, one that is no
// dictionary and one without the key all carry none. A list refused by a
// bound is named in the log with the bound.
std::optional<std::string> versionOf(host::Files &files, const std::optional<std::string> &path,
                                     const std::function<void(const std::string &)> &log) {
  if (!path) return std::nullopt;
  std::string refusal;
  auto document =
      host::plist::Document::readFile(files, *path, host::plist::kOwnListBounds, &refusal);
  if (!refusal.empty()) log("in compareVersion(), agent list " + *path + " not read: " + refusal);
  if (!document || !document->isDictionary()) return std::nullopt;
  return document->textValue(agent_plist::kVersionKey);
}

}  // namespace

bool AppDelegate::compareVersion(const std::string &resourceName,
                                 const std::string &installedPath) {
  auto log = [this](const std::string &line) { NSLog(line); };
  std::optional<std::string> driveVersion =
      versionOf(*host_.files, host_.bundle->pathForResource(resourceName, std::nullopt), log);
  if (driveVersion) NSLog("programValue: " + *driveVersion);
  std::optional<std::string> installedVersion = versionOf(*host_.files, installedPath, log);
  if (installedVersion) NSLog("programValue: " + *installedVersion);

  agent_plist::VersionDecision decision =
      agent_plist::decideVersion(driveVersion, installedVersion);
  if (decision.logLarger) NSLog("launcher version is large macDevice version");
  return decision.driveIsNewer;
}

bool AppDelegate::copyPList2PC(const std::string &resourceName, const std::string &installedPath,
                               bool replace) {
  NSLog("in copyPList2PC(), pInfoFile  = " + resourceName + ", pInfoFilePath = " + installedPath);

  // All or nothing: the list is copied, given its mode and rewritten in a
  // temporary file beside it, then renamed over the installed one, which is
  // never removed first. A list replacing an installed one leaves a mark
  // that the agent is still to be replaced, so a start cut off before that
  // replacement still makes it next time.
  const agent_deploy::CopyLines lines = {
      "in copyPList2PC(), ", "delete dstFile fail error: ", "copy MountWatch Info.plist error: "};
  std::optional<agent_deploy::CopyStart> start =
      beginCopy(lines, resourceName, installedPath, replace, agent_deploy::Staging::kAsFile);
  if (!start) return false;
  host::Files &files = *host_.files;
  const std::string &temporary = start->staged.temporary;
  std::string error;
  if (!files.copyItem(start->source.value_or(std::string()), temporary, &error)) {
    NSLog("in copyPList2PC(), copy MountWatch Info.plist error: " + error);
    return false;
  }
  NSLog("in copyPList2PC(), copy MountWatch Info.plist successful.");
  NSLog("in copyPList2PC(), change file attributes to 644");

  // The drive's file system may report any mode at all (FAT shows every
  // file as writable by all): the installed list gets the mode launchd
  // expects of a user's agent.
  int result = files.changeMode(temporary, 0644);
  if (result != 0) {
    NSLog("in copyPList2PC(), change file attributes error: " + std::to_string(result));
    files.removeFileOrLink(temporary, &error);
    return false;
  }
  modifyPlist(temporary, installedPath);
  if (replace) {
    if (!files.writeFileAtomically(agent_deploy::pendingMarkPath(installedPath), "", &error)) {
      NSLog("in copyPList2PC(), copy MountWatch Info.plist error: " + error);
      files.removeFileOrLink(temporary, &error);
      return false;
    }
  }
  // The entry that starts the agent at log-in goes in with the list: before
  // it, so a start cut off in between replaces both next time.
  recordMadeFolders(installedPath, writeAutostartEntry(temporary, installedPath));
  if (!files.rename(temporary, installedPath, &error)) {
    NSLog("in copyPList2PC(), copy MountWatch Info.plist error: " + error);
    files.removeFileOrLink(temporary, &error);
    return false;
  }
  return true;
}

void AppDelegate::modifyPlist(const std::string &path) { modifyPlist(path, path); }

void AppDelegate::modifyPlist(const std::string &path, const std::string &shownPath) {
  NSLog("in modifyPlist(), filePath = " + shownPath);
  if (!host_.files->exists(path)) {
    NSLog("in modifyPlist(), filePath is not existed");
    return;
  }
  // The list is the drive's own (or the copy made from it): read with the
  // bounds of the bundle's own files, not those of other applications'.
  std::string refusal;
  auto document =
      host::plist::Document::readFile(*host_.files, path, host::plist::kOwnListBounds, &refusal);
  if (!refusal.empty()) {
    NSLog("in modifyPlist(), agent list " + shownPath + " not read: " + refusal);
  }
  if (!document || !document->isDictionary()) return;

  std::string home = host_.system->homeDirectory();
  agent_plist::rewritePathKeys(*document, home,
                               [this](const std::string &key, const std::string &value) {
                                 if (key == "Program") {
                                   NSLog("programValue: " + value);
                                 } else if (key == "StandardErrorPath") {
                                   NSLog("stdErrValue: " + value);
                                 }
                               });
  // Written back as XML even when nothing changed; the write goes through a
  // temporary file, so a failure leaves the list as it was.
  std::string error;
  host_.files->writeFileAtomically(path, document->toXml(), &error);
}

}  // namespace cvn
