// The checkers of what the bundle carries: the launcher's own program, the
// application, the agent and its property list, the splash pictures and the
// string tables.
#include <algorithm>

#include "drive/check_context.h"
#include "drive/picture.h"
#include "host/bundle_layout.h"
#include "host/files.h"
#include "host/plist.h"
#include "launcher/agent_plist.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn::drive {
namespace {

std::optional<std::string> bundleIdentifier(const std::string& bundlePath) {
  if (auto info = host::plist::Document::readFile(host::bundle_layout::infoPlistPath(bundlePath))) {
    return info->textValue("CFBundleIdentifier");
  }
  return std::nullopt;
}

// One row about a program inside a bundle: there, a file, runnable.
void checkProgram(CheckContext& c, const std::string& section, const std::string& item,
                  const std::string& bundlePath) {
  std::string program = programOf(bundlePath);
  auto st = program.empty() ? std::nullopt : statOf(program);
  if (!st || !S_ISREG(st->st_mode)) {
    c.add(section, item, Level::kUnfit,
          program.empty() ? bundlePath + " names no program (CFBundleExecutable)"
                          : "no program at " + program);
    return;
  }
  // On FAT and exFAT the modes come from the mount, not from the drive: the
  // file-system rows say what they mean.
  if (c.kind != FsKind::kFat && !permits(c.runner, st->st_uid, st->st_gid, st->st_mode, 1)) {
    c.add(section, item, Level::kUnfit,
          program + " cannot be run by " + runnerText(c.runner) + " (" + ownerText(*st) + ")");
    return;
  }
  c.add(section, item, Level::kOk, program);
}

// How much of a picture is read for its size: the header of every format
// read here fits, and a 3 GiB file costs no more than a small one.
constexpr size_t kPictureHeadBytes = 64 * 1024;
// The launcher reads no property list larger than this.
constexpr size_t kMaxListBytes = 1 << 20;

}  // namespace

std::string programOf(const std::string& bundlePath) {
  return host::bundle_layout::executablePath(bundlePath).value_or(std::string());
}

void checkBundleFiles(CheckContext& c) {
  c.add("launcher", "Start.app", Level::kOk, c.bundlePath);
  checkProgram(c, "launcher", "program", c.bundlePath);
}

void checkApplication(CheckContext& c) {
  std::optional<std::string> appName = c.accepted(keys::kCvnAppName);
  if (!appName) return;                                     // reported with the settings
  std::vector<std::pair<std::string, std::string>> places;  // (what, path)
  std::string inBundle = c.bundlePath + "/Contents/Resources/" + *appName + ".app";
  std::optional<std::string> folder = c.value(keys::kCvnAppPath);
  if (c.modelReads(keys::kCvnAppPath) && folder && c.devicePath) {
    places.push_back(
        {"on the drive (started from a USB drive)",
         stringByAppendingPathComponent(
             *c.devicePath, stringByAppendingPathComponent(*folder, *appName + ".app"))});
    places.push_back({"in the bundle (started from another disk)", inBundle});
  } else {
    places.push_back({"in the bundle", inBundle});
  }
  for (size_t i = 0; i < places.size(); ++i) {
    const auto& [what, place] = places[i];
    std::string item = *appName + ".app";
    // With no model, the bundle's copy serves only a start from a non-USB
    // disk: its absence is worth a warning, not a refusal.
    bool optional = places.size() == 2 && i == 1;
    if (!host::files::isDirectory(place)) {
      c.add("application", item, optional ? Level::kWarning : Level::kUnfit,
            "missing " + what + ": " + place +
                (optional ? "" : "; nothing is started, the launcher waits 46 s and quits"));
      continue;
    }
    c.add("application", item, Level::kOk, what + ": " + place);
    checkProgram(c, "application", "program", place);
    std::optional<std::string> id = bundleIdentifier(place);
    bool watched = id && (*id == kCvnBundleIdentifier || *id == kCvnBundleIdentifierLegacy ||
                          *id == kQuickHopBundleIdentifier);
    c.add("application", "identifier", watched ? Level::kOk : Level::kWarning,
          id ? *id + (watched ? ""
                              : ": not one the launcher follows, so it cannot tell when the "
                                "application has come and gone")
             : std::string("no CFBundleIdentifier: the launcher cannot follow it"));
  }
}

void checkAgent(CheckContext& c) {
  if (!c.modelReads(keys::kMountWatchAppName)) return;
  host::Bundle& bundle = *c.look->host().bundle;
  if (std::optional<std::string> agentName = c.accepted(keys::kMountWatchAppName)) {
    auto agent = bundle.pathForResource(*agentName, std::nullopt);
    if (!agent || !host::files::isDirectory(*agent)) {
      c.add("agent", *agentName, Level::kUnfit,
            "missing in Contents/Resources: the agent cannot be installed");
    } else {
      c.add("agent", *agentName, Level::kOk, *agent);
      checkProgram(c, "agent", "program", *agent);
    }
  }
  std::optional<std::string> listName = c.accepted(keys::kMountWatchInfoName);
  if (!listName) return;
  auto list = bundle.pathForResource(*listName, std::nullopt);
  if (!list) {
    c.add("agent", *listName, Level::kUnfit,
          "missing in Contents/Resources: the deployment stops before the agent");
    return;
  }
  std::string why;
  std::optional<std::string> bytes = readDriveFile(*list, kMaxListBytes, false, &why);
  if (!bytes) {
    c.add("agent", *listName, Level::kUnfit,
          *list + ": " + why + ": the deployment stops before the agent");
    return;
  }
  std::optional<host::plist::Document> document = host::plist::Document::parse(*bytes);
  if (!document || !document->isDictionary()) {
    c.add("agent", *listName, Level::kUnfit,
          "not a dictionary property list: it is installed but never rewritten or compared");
    return;
  }
  c.add("agent", *listName, Level::kOk, *list);
  std::optional<std::string> version = document->textValue(agent_plist::kVersionKey);
  if (!version) {
    c.add("agent", agent_plist::kVersionKey, Level::kWarning,
          "missing: an installed copy is never updated from this drive");
  } else {
    size_t parts = agent_plist::splitVersion(*version).size();
    c.add("agent", agent_plist::kVersionKey, parts == 3 ? Level::kOk : Level::kWarning,
          *version + (parts == 3 ? ""
                                 : ": not three parts; only a three-part version is compared "
                                   "part by part"));
  }
  std::string home = c.home();
  std::vector<std::string> rewritten, kept;
  for (const char* key : agent_plist::kPathKeys) {
    std::optional<std::string> text = document->textValue(key);
    if (!text) continue;
    if (text->find(agent_plist::kTemplateHome) != std::string::npos) {
      rewritten.push_back(std::string(key) + " = " + agent_plist::replaceTemplateHome(*text, home));
    } else {
      kept.push_back(key);
    }
  }
  c.add("agent", "home folder", rewritten.empty() ? Level::kWarning : Level::kInfo,
        rewritten.empty()
            ? std::string("no path key holds /Users/quill: nothing is rewritten for the user")
            : "rewritten for " + home + ": " + joined(rewritten, "; "));
  if (!kept.empty()) {
    c.add("agent", "kept paths", Level::kNote,
          joined(kept, ", ") + " hold no /Users/quill and are installed unchanged");
  }
}

void checkPictures(CheckContext& c) {
  host::Bundle& bundle = *c.look->host().bundle;
  std::optional<std::string> imageType = c.value(keys::kInitImgType);
  for (auto [key, language] : {std::pair<const char*, const char*>{keys::kInitImg, "default"},
                               {keys::kInitImgCn, "zh-Hans"}}) {
    std::optional<std::string> name = c.value(key);
    if (!name || !imageType) continue;  // reported with the settings
    std::string file = *name + "." + *imageType;
    auto picture = bundle.pathForResource(file, std::nullopt);
    std::string item = std::string(language) + " splash";
    if (!picture) {
      c.add("pictures", item, Level::kUnfit,
            file + " missing in Contents/Resources: the splash stays empty");
      continue;
    }
    std::string why;
    std::optional<std::string> head = readDriveFile(*picture, kPictureHeadBytes, true, &why);
    if (!head) {
      c.add("pictures", item, Level::kUnfit, file + ": " + why + ": the splash stays empty");
      continue;
    }
    std::optional<PictureHeader> info = readPictureHeader(*head);
    if (!info && looksLikeOtherPicture(*head)) {
      c.add("pictures", item, Level::kWarning,
            file + ": a format whose size is not read here; make sure it is 595x313");
    } else if (!info) {
      c.add("pictures", item, Level::kUnfit, file + " is not a picture the splash can show");
    } else if (info->width != 595 || info->height != 313) {
      c.add("pictures", item, Level::kWarning,
            file + " is " + std::to_string(info->width) + "x" + std::to_string(info->height) +
                ": stretched to 595x313");
    } else {
      c.add("pictures", item, Level::kOk, file + " (" + info->format + ", 595x313)");
    }
  }
  if (!bundle.pathForResource("Warning_128x128.png", std::nullopt)) {
    c.add("pictures", "alert icon", Level::kWarning,
          "Warning_128x128.png missing: the failure alert shows the default icon");
  }
}

void checkStrings(CheckContext& c) {
  for (const char* language : {"en", "zh-Hans"}) {
    std::string file =
        c.bundlePath + "/Contents/Resources/" + language + ".lproj/Localizable.strings";
    std::string item = std::string(language) + " strings";
    if (!host::files::exists(file)) {
      c.add("strings", item, Level::kUnfit,
            std::string(language) +
                ".lproj/Localizable.strings missing: the failure alert shows bare keys");
      continue;
    }
    auto table = c.look->stringsTable(file);
    if (!table) {
      c.add("strings", item, Level::kUnfit, file + " is not a string table");
      continue;
    }
    std::vector<std::string> lacking;
    for (const char* key : {"ALERT_LICENSE_MESSAGE", "ALERT_LICENSE_INFORMATIVE"}) {
      if (!table->count(key)) lacking.push_back(key);
    }
    if (lacking.empty()) {
      c.add("strings", item, Level::kOk, file);
    } else {
      c.add("strings", item, Level::kUnfit,
            "lacks " + joined(lacking, " and ") + ": the alert shows the bare key");
    }
  }
}

}  // namespace cvn::drive
