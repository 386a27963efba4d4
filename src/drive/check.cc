#include "drive/check.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "drive/ini_check.h"
#include "drive/picture.h"
#include "host/bundle_layout.h"
#include "host/files.h"
#include "host/linux/bundle.h"
#include "host/linux/disks.h"
#include "host/linux/processes.h"
#include "host/linux/strings_table.h"
#include "host/linux/system.h"
#include "host/paths.h"
#include "host/plist.h"
#include "launcher/agent_plist.h"
#include "launcher/app_delegate.h"
#include "launcher/decisions.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace cvn::drive {
namespace {

// --- a host that looks but never acts ---------------------------------------

// Keeps what the launcher's operations log, for --log.
class CaptureLog : public host::Log {
 public:
  void nslog(std::string_view text) override {
    text_.append(text);
    if (text.empty() || text.back() != '\n') text_ += '\n';
  }
  void out(std::string_view bytes) override { text_.append(bytes); }
  void err(std::string_view bytes) override { text_.append(bytes); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Records the start the launcher would request instead of making it.
class RecordingOpener : public host::Opener {
 public:
  bool open(const std::vector<std::string>& arguments) override {
    arguments_ = arguments;
    return true;
  }
  const std::optional<std::vector<std::string>>& arguments() const { return arguments_; }

 private:
  std::optional<std::vector<std::string>> arguments_;
};

// Runs queued work at once, on the calling thread: the launch task is only
// asked which application it would start.
class InlineQueue : public host::SerialQueue {
 public:
  explicit InlineQueue(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void async(std::function<void()> work) override { work(); }

 private:
  std::string label_;
};

class InlineDispatch : public host::Dispatch {
 public:
  void asyncMain(std::function<void()> work) override { work(); }
  std::shared_ptr<host::SerialQueue> createSerialQueue(const std::string& label) override {
    return std::make_shared<InlineQueue>(label);
  }
  void terminateAfterDelay0() override {}
};

// Processes that can be looked at but never signalled.
class LookOnlyProcesses : public host::Processes {
 public:
  explicit LookOnlyProcesses(const std::string& procRoot) : real_(procRoot) {}
  std::vector<host::RunningApplication> runningApplications() override {
    return real_.runningApplications();
  }
  std::vector<host::RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& id) override {
    return real_.runningApplicationsWithBundleIdentifier(id);
  }
  bool forceTerminate(int32_t) override { return false; }
  std::vector<host::ProcessEntry> processTable() override { return real_.processTable(); }
  int kill(int32_t, int, int* error) override {
    if (error) *error = EPERM;
    return -1;
  }

 private:
  host::ProcProcesses real_;
};

// --- small helpers ------------------------------------------------------------

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string octal(mode_t mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

std::string userName(uid_t uid) {
  if (struct passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string ownerText(const struct stat& st) {
  return "owner " + userName(st.st_uid) + " (" + std::to_string(st.st_uid) + "), mode " +
         octal(st.st_mode);
}

std::string hex4(int32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04X", static_cast<unsigned>(value) & 0xFFFFu);
  return buffer;
}

std::string runnerText(const Runner& runner) {
  return runner.uid ? "user " + runner.name : std::string("an ordinary user");
}

std::string joined(const std::vector<std::string>& words, const std::string& glue) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : glue) + w;
  return out;
}

// The program of a folder bundle, as the opener runs it; empty when the
// bundle names none.
std::string bundleProgram(const std::string& bundlePath) {
  return host::bundle_layout::executablePath(bundlePath).value_or(std::string());
}

std::optional<std::string> bundleIdentifier(const std::string& bundlePath) {
  if (auto info = host::plist::Document::readFile(host::bundle_layout::infoPlistPath(bundlePath))) {
    return info->textValue("CFBundleIdentifier");
  }
  return std::nullopt;
}

// One row about a program inside a bundle: there, a file, runnable.
void checkProgram(const std::string& section, const std::string& item,
                  const std::string& bundlePath, const Runner& runner, FsKind kind,
                  Report& report) {
  std::string program = bundleProgram(bundlePath);
  auto st = program.empty() ? std::nullopt : statOf(program);
  if (!st || !S_ISREG(st->st_mode)) {
    report.add(section, item, Level::kUnfit,
               program.empty() ? bundlePath + " names no program (CFBundleExecutable)"
                               : "no program at " + program);
    return;
  }
  // On FAT and exFAT the modes come from the mount, not from the drive: the
  // file-system rows say what they mean.
  if (kind != FsKind::kFat && !permits(runner, st->st_uid, st->st_gid, st->st_mode, 1)) {
    report.add(section, item, Level::kUnfit,
               program + " cannot be run by " + runnerText(runner) + " (" + ownerText(*st) + ")");
    return;
  }
  report.add(section, item, Level::kOk, program);
}

// --- the sections ---------------------------------------------------------------

const char* modelName(int32_t model) {
  switch (model) {
    case 1:
      return "tapKey (dongle edition)";
    case 2:
      return "driveCarry (portable-drive edition)";
    default:
      return "none (no model named)";
  }
}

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

struct KeyUse {
  const char* key;
  bool fileName;          // one path component, or it counts as missing
  const char* ifMissing;  // what the launcher does without it
};

const std::vector<KeyUse>& keysOfModel(int32_t model) {
  static const std::vector<KeyUse> kCommon = {
      {"cvnAppName", true, "nothing is started; the launcher waits 46 s and quits"},
      {"initFlagDir", false, "the launcher shows the failure alert and quits"},
      {"initFlag", true, "the launcher shows the failure alert and quits"},
      {"initImg", false, "no splash picture is shown"},
      {"initImg_CN", false, "no splash picture is shown for zh-Hans users"},
      {"initImgType", false, "no splash picture is shown"},
  };
  static const std::vector<KeyUse> kAgent = {
      {"mountWatchAppPath", false, "the agent is not deployed, the launch path not recorded"},
      {"mountWatchAppName", true, "the agent is not deployed, the launch path not recorded"},
      {"mountWatchInfoPath", false, "the agent is not deployed, the launch path not recorded"},
      {"mountWatchInfoName", true, "the agent is not deployed, the launch path not recorded"},
      {"usbConfigPath", false, "the launch path is not recorded"},
      {"launcherConfigFilePath", false, "the launch path is not recorded"},
  };
  static const std::vector<KeyUse> kModel1 = [] {
    auto keys = kCommon;
    keys.insert(keys.end(), kAgent.begin(), kAgent.end());
    return keys;
  }();
  static const std::vector<KeyUse> kModel0 = [] {
    auto keys = kModel1;
    keys.push_back({"cvnAppPath", false, ""});  // optional: see checkApplication
    return keys;
  }();
  if (model == 1) return kModel1;
  if (model == 2) return kCommon;
  return kModel0;
}

}  // namespace

std::optional<std::string> findLauncherBundle(const std::string& path, std::string* why) {
  std::error_code ec;
  fs::path given = fs::absolute(path, ec);
  if (ec || !fs::is_directory(given, ec)) {
    *why = "not a folder: " + path;
    return std::nullopt;
  }
  given = given.lexically_normal();
  std::string text = given.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto isBundle = [](const fs::path& p) {
    std::error_code e;
    return fs::is_directory(p / "Contents", e);
  };
  if (text.size() > 4 && text.compare(text.size() - 4, 4, ".app") == 0 && isBundle(text)) {
    return text;
  }
  if (isBundle(text + "/Start.app")) return text + "/Start.app";
  std::vector<std::string> candidates;
  for (const auto& entry : fs::directory_iterator(text, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0 &&
        host::files::exists(entry.path().string() + "/Contents/Resources/cvn.ini")) {
      candidates.push_back(entry.path().string());
    }
  }
  if (candidates.size() == 1) return candidates.front();
  *why = candidates.empty() ? "no Start.app (nor another X.app holding a cvn.ini) in " + text
                            : "several launcher bundles in " + text + ": name one";
  return std::nullopt;
}

void checkDrive(const std::string& path, const CheckOptions& options, Report& report,
                std::string* launcherLog) {
  std::string why;
  std::optional<std::string> bundlePath = findLauncherBundle(path, &why);
  if (!bundlePath) {
    report.add("launcher", "Start.app", Level::kUnfit, why);
    return;
  }
  const Runner& runner = options.runner;
  // Without a program name the bundle's services still need a place inside
  // the bundle to start from.
  std::string program = bundleProgram(*bundlePath);
  if (program.empty()) program = *bundlePath + "/Contents/MacOS/Start";

  // The launcher's own services, pointed at the bundle under test as if its
  // program were running from there.
  host::Paths paths;
  paths.executablePath = program;
  paths.sysRoot = options.sysRoot;
  if (!options.sysRoot.empty()) paths.procRoot = options.sysRoot + "/proc";
  paths.home = options.home;
  CaptureLog log;
  host::LinuxSystem system(paths.home);
  host::FolderBundle bundle(program, system.preferredLanguages());
  LookOnlyProcesses processes(paths.procRoot);
  host::LinuxDisks disks(paths, &log);
  RecordingOpener opener;
  InlineDispatch dispatch;
  host::Host host;
  host.paths = paths;
  host.log = &log;
  host.bundle = &bundle;
  host.system = &system;
  host.processes = &processes;
  host.disks = &disks;
  host.opener = &opener;
  host.dispatch = &dispatch;
  AppDelegate delegate(host);

  // --- the drive's file system -------------------------------------------------
  std::optional<FileSystem> fileSystem = fileSystemOf(*bundlePath, options.sysRoot);
  FsKind kind = fileSystem ? fileSystem->kind : FsKind::kUnknown;

  // --- the launcher bundle ------------------------------------------------------
  report.add("launcher", "Start.app", Level::kOk, *bundlePath);
  checkProgram("launcher", "program", *bundlePath, runner, kind, report);

  // --- what the file system means ----------------------------------------------
  const std::string kFs = "file system";
  if (!fileSystem) {
    report.add(kFs, *bundlePath, Level::kWarning, "no mount found for it");
  } else {
    std::string where = fileSystem->name + " (" + fileSystem->type + " from " + fileSystem->source +
                        " on " + fileSystem->mountPoint + ")";
    switch (kind) {
      case FsKind::kFat:
        report.add(kFs, fileSystem->name, Level::kUnfit,
                   where +
                       ": Linux desktops mount FAT with \"showexec\", which gives no file an "
                       "execute bit, so Start cannot be started (\"Permission denied\"); "
                       "use exFAT or ext4");
        break;
      case FsKind::kExFat:
        report.add(kFs, fileSystem->name, Level::kOk,
                   where +
                       ": every file runs; owner and modes come from the mount (the user "
                       "who plugs the drive in)");
        break;
      case FsKind::kPosix:
        report.add(kFs, fileSystem->name, Level::kOk,
                   where +
                       ": owners and modes are kept on the drive and must suit the user "
                       "who starts the launcher");
        break;
      case FsKind::kUnknown:
        report.add(kFs, fileSystem->name, Level::kWarning,
                   where + ": its format cannot be told without reading " + fileSystem->source);
        break;
    }
  }

  // --- cvn.ini ------------------------------------------------------------------
  std::optional<std::string> iniPath = bundle.pathForResource("cvn", std::string("ini"));
  if (!iniPath) {
    report.add("settings", "cvn.ini", Level::kUnfit,
               "no Contents/Resources/cvn.ini: the launcher shows the failure alert and quits");
    if (launcherLog) *launcherLog = log.text();
    return;
  }
  std::optional<std::string> bytes = host::files::readFile(*iniPath);
  if (!bytes) {
    report.add("settings", "cvn.ini", Level::kUnfit,
               "cannot be read: the launcher reads no setting, shows the failure alert and quits");
    if (launcherLog) *launcherLog = log.text();
    return;
  }
  checkIni(*bytes, report);
  // The launcher's own reading of the same file fills the dictionary that
  // every later answer comes from.
  delegate.loadConfigFile(*iniPath, delegate.dictionary);
  const Dictionary& settings = delegate.dictionary;
  auto value = [&](const std::string& key) -> std::optional<std::string> {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };

  // --- the model and the settings it needs ---------------------------------------
  const int32_t model = modelTypeFromSetting(delegate.getAttrValue("modelType"));
  delegate._gp_cvnModelType = model;
  {
    std::optional<std::string> raw = value("modelType");
    std::string detail = modelName(model);
    Level level = Level::kOk;
    if (raw && model == 0) {
      detail +=
          "; \"" + *raw + "\" is neither tapKey nor driveCarry (letter case and blanks count)";
      level = Level::kWarning;
    }
    report.add("model", "modelType", level, detail);
  }
  const std::vector<KeyUse>& needed = keysOfModel(model);
  for (const KeyUse& use : needed) {
    std::optional<std::string> v = value(use.key);
    if (std::string(use.key) == "cvnAppPath") continue;  // optional, see the application
    if (!v) {
      report.add("model", use.key, Level::kUnfit, std::string("missing: ") + use.ifMissing);
    } else if (use.fileName && !host::paths::isSinglePathComponent(*v)) {
      report.add("model", use.key, Level::kUnfit,
                 "\"" + *v +
                     "\" is not one file name (empty, \".\", \"..\" or holding \"/\"): "
                     "the launcher refuses it, so " +
                     use.ifMissing);
    } else {
      report.add("model", use.key, Level::kOk, "\"" + *v + "\"");
    }
  }
  for (const std::string& key : kKnownKeys) {
    if (key == "modelType" || !value(key)) continue;
    bool used = false;
    for (const KeyUse& use : needed) used = used || key == use.key;
    if (!used) {
      report.add("model", key, Level::kNote,
                 std::string("not used by the model ") + modelName(model));
    }
  }

  // --- the application ----------------------------------------------------------------
  std::optional<std::string> appName = asFileName(value("cvnAppName"));
  std::optional<std::string> devicePath = delegate.getDevicePath();
  std::vector<std::pair<std::string, std::string>> appPlaces;  // (what, path)
  if (appName) {
    std::string inBundle = *bundlePath + "/Contents/Resources/" + *appName + ".app";
    if (model == 0) {
      if (auto folder = value("cvnAppPath"); folder && devicePath) {
        appPlaces.push_back(
            {"on the drive (started from a USB drive)",
             stringByAppendingPathComponent(
                 *devicePath, stringByAppendingPathComponent(*folder, *appName + ".app"))});
        appPlaces.push_back({"in the bundle (started from another disk)", inBundle});
      } else {
        appPlaces.push_back({"in the bundle", inBundle});
      }
    } else {
      appPlaces.push_back({"in the bundle", inBundle});
    }
  }
  for (size_t i = 0; i < appPlaces.size(); ++i) {
    const auto& [what, place] = appPlaces[i];
    std::string item = *appName + ".app";
    // With no model, the bundle's copy serves only a start from a non-USB
    // disk: its absence is worth a warning, not a refusal.
    bool optional = model == 0 && appPlaces.size() == 2 && i == 1;
    if (!host::files::isDirectory(place)) {
      report.add("application", item, optional ? Level::kWarning : Level::kUnfit,
                 "missing " + what + ": " + place +
                     (optional ? "" : "; nothing is started, the launcher waits 46 s and quits"));
      continue;
    }
    report.add("application", item, Level::kOk, what + ": " + place);
    checkProgram("application", "program", place, runner, kind, report);
    std::optional<std::string> id = bundleIdentifier(place);
    bool watched = id && (*id == kCvnBundleIdentifier || *id == kCvnBundleIdentifierLegacy ||
                          *id == kQuickHopBundleIdentifier);
    report.add("application", "identifier", watched ? Level::kOk : Level::kWarning,
               id ? *id + (watched ? ""
                                   : ": not one the launcher follows, so it cannot tell "
                                     "when the application has come and gone")
                  : std::string("no CFBundleIdentifier: the launcher cannot follow it"));
  }

  // --- the agent and its property list -----------------------------------------------
  const bool agentModel = model != 2;
  std::optional<std::string> agentName = asFileName(value("mountWatchAppName"));
  std::optional<std::string> listName = asFileName(value("mountWatchInfoName"));
  if (agentModel && agentName) {
    auto agent = bundle.pathForResource(*agentName, std::nullopt);
    if (!agent || !host::files::isDirectory(*agent)) {
      report.add("agent", *agentName, Level::kUnfit,
                 "missing in Contents/Resources: the agent cannot be installed");
    } else {
      report.add("agent", *agentName, Level::kOk, *agent);
      checkProgram("agent", "program", *agent, runner, kind, report);
    }
  }
  if (agentModel && listName) {
    auto list = bundle.pathForResource(*listName, std::nullopt);
    std::optional<host::plist::Document> document;
    if (list) document = host::plist::Document::readFile(*list);
    if (!list) {
      report.add("agent", *listName, Level::kUnfit,
                 "missing in Contents/Resources: the deployment stops before the agent");
    } else if (!document || !document->isDictionary()) {
      report.add("agent", *listName, Level::kUnfit,
                 "not a dictionary property list: it is installed but never rewritten or "
                 "compared");
    } else {
      report.add("agent", *listName, Level::kOk, *list);
      std::optional<std::string> version = document->textValue(agent_plist::kVersionKey);
      if (!version) {
        report.add("agent", agent_plist::kVersionKey, Level::kWarning,
                   "missing: an installed copy is never updated from this drive");
      } else {
        size_t parts = agent_plist::splitVersion(*version).size();
        report.add("agent", agent_plist::kVersionKey, parts == 3 ? Level::kOk : Level::kWarning,
                   *version + (parts == 3 ? ""
                                          : ": not three parts; only a three-part version "
                                            "is compared part by part"));
      }
      std::string home = system.homeDirectory();
      std::vector<std::string> rewritten, kept;
      for (const char* key : agent_plist::kPathKeys) {
        std::optional<std::string> text = document->textValue(key);
        if (!text) continue;
        if (text->find(agent_plist::kTemplateHome) != std::string::npos) {
          rewritten.push_back(std::string(key) + " = " +
                              agent_plist::replaceTemplateHome(*text, home));
        } else {
          kept.push_back(key);
        }
      }
      report.add("agent", "home folder", rewritten.empty() ? Level::kWarning : Level::kInfo,
                 rewritten.empty()
                     ? std::string("no path key holds /Users/quill: nothing is rewritten for the "
                                   "user")
                     : "rewritten for " + home + ": " + joined(rewritten, "; "));
      if (!kept.empty()) {
        report.add("agent", "kept paths", Level::kNote,
                   joined(kept, ", ") + " hold no /Users/quill and are installed unchanged");
      }
    }
  }

  // --- splash pictures, alert icon, string tables --------------------------------------
  std::optional<std::string> imageType = value("initImgType");
  for (auto [key, language] :
       {std::pair<const char*, const char*>{"initImg", "default"}, {"initImg_CN", "zh-Hans"}}) {
    std::optional<std::string> name = value(key);
    if (!name || !imageType) continue;  // reported with the settings
    std::string file = *name + "." + *imageType;
    auto picture = bundle.pathForResource(file, std::nullopt);
    std::string item = std::string(language) + " splash";
    if (!picture) {
      report.add("pictures", item, Level::kUnfit,
                 file + " missing in Contents/Resources: the splash stays empty");
      continue;
    }
    // Only the first bytes are needed for the size.
    std::string head = host::files::readFile(*picture).value_or(std::string()).substr(0, 65536);
    std::optional<PictureHeader> info = readPictureHeader(head);
    if (!info && looksLikeOtherPicture(head)) {
      report.add("pictures", item, Level::kWarning,
                 file + ": a format whose size is not read here; make sure it is 595x313");
    } else if (!info) {
      report.add("pictures", item, Level::kUnfit, file + " is not a picture the splash can show");
    } else if (info->width != 595 || info->height != 313) {
      report.add("pictures", item, Level::kWarning,
                 file + " is " + std::to_string(info->width) + "x" + std::to_string(info->height) +
                     ": stretched to 595x313");
    } else {
      report.add("pictures", item, Level::kOk, file + " (" + info->format + ", 595x313)");
    }
  }
  if (!bundle.pathForResource("Warning_128x128.png", std::nullopt)) {
    report.add("pictures", "alert icon", Level::kWarning,
               "Warning_128x128.png missing: the failure alert shows the default icon");
  }
  for (const char* language : {"en", "zh-Hans"}) {
    std::string file =
        *bundlePath + "/Contents/Resources/" + language + ".lproj/Localizable.strings";
    std::string item = std::string(language) + " strings";
    if (!host::files::exists(file)) {
      report.add("strings", item, Level::kUnfit,
                 std::string(language) +
                     ".lproj/Localizable.strings missing: the failure alert "
                     "shows bare keys");
      continue;
    }
    std::optional<host::StringsTable> table = host::readStringsTable(file);
    if (!table) {
      report.add("strings", item, Level::kUnfit, file + " is not a string table");
      continue;
    }
    std::vector<std::string> lacking;
    for (const char* key : {"ALERT_LICENSE_MESSAGE", "ALERT_LICENSE_INFORMATIVE"}) {
      if (!table->count(key)) lacking.push_back(key);
    }
    if (lacking.empty()) {
      report.add("strings", item, Level::kOk, file);
    } else {
      report.add("strings", item, Level::kUnfit,
                 "lacks " + joined(lacking, " and ") + ": the alert shows the bare key");
    }
  }

  // --- the record folder on the drive ---------------------------------------------------
  std::optional<std::string> recordFolderSetting = value("usbConfigPath");
  std::optional<std::string> recordSetting = value("launcherConfigFilePath");
  if (agentModel && recordFolderSetting && recordSetting && devicePath) {
    std::string folder = stringByAppendingPathComponent(*devicePath, *recordFolderSetting);
    std::string record = stringByAppendingPathComponent(*devicePath, *recordSetting);
    if (kind == FsKind::kFat || kind == FsKind::kExFat) {
      report.add("record", folder, Level::kInfo,
                 "owner and modes come from the mount: writable by the user the desktop mounts "
                 "the drive for");
    } else if (auto st = statOf(folder)) {
      if (!S_ISDIR(st->st_mode)) {
        report.add("record", folder, Level::kUnfit, "not a folder: the record cannot be written");
      } else if (!permits(runner, st->st_uid, st->st_gid, st->st_mode, 3)) {
        report.add("record", folder, Level::kUnfit,
                   "not writable by " + runnerText(runner) + " (" + ownerText(*st) +
                       "): the launch path cannot be recorded; make it the user's, or mode 0777");
      } else if (st->st_mode & S_ISVTX) {
        auto file = statOf(record);
        bool ownsFolder = runner.uid && *runner.uid == st->st_uid;
        bool ownsRecord = runner.uid && file && *runner.uid == file->st_uid;
        if (!ownsFolder && !ownsRecord) {
          report.add("record", folder, Level::kUnfit,
                     "sticky bit (" + ownerText(*st) +
                         "): replacing the record fails for anyone but its owner; clear it "
                         "(chmod -t)");
        } else {
          report.add("record", folder, Level::kWarning,
                     "sticky bit (" + ownerText(*st) + "): only its owner can replace the record");
        }
      } else {
        report.add("record", folder, Level::kOk,
                   ownerText(*st) + ", writable by " + runnerText(runner));
      }
    } else {
      // The launcher creates the folder in the one that holds the bundle.
      auto parent = statOf(fs::path(folder).parent_path().string());
      if (!parent || !permits(runner, parent->st_uid, parent->st_gid, parent->st_mode, 3)) {
        report.add("record", folder, Level::kUnfit,
                   "missing, and its parent cannot be written by " + runnerText(runner) +
                       (parent ? " (" + ownerText(*parent) + ")" : std::string()) +
                       ": create it for the user (cvn-drive assemble does)");
      } else {
        report.add("record", folder, Level::kOk, "missing; the launcher creates it");
      }
    }
  }

  // --- what the launcher would decide on this machine, now ----------------------------
  const std::string kDecision = "decision";
  report.add(kDecision, "model", Level::kInfo, std::to_string(model) + " " + modelName(model));
  delegate.isZhCN = delegate.isZhCNVersion();
  const bool quickHop = delegate.checkQuickHopIsRunning();
  const bool corvane = delegate.checkCvn2IsRunning();
  int32_t driveType = 0, vendorId = 0, productId = 0;
  const bool known = delegate.getDeviceInfo(nullptr, &driveType, &vendorId, &productId);
  delegate.gDeviceType = delegate.chekcDeviceType();
  const bool qualifies =
      qualifiesForTakeOver(known, driveType, vendorId, productId, kDriveVendorId);
  std::string driveText =
      std::to_string(delegate.gDeviceType) + " (" + driveTypeName(delegate.gDeviceType) + ")";
  report.add(kDecision, "drive type", Level::kInfo, driveText);
  report.add(kDecision, "vendor/product", Level::kInfo,
             known && driveType == 1 ? hex4(vendorId) + "/" + hex4(productId)
                                     : std::string("none (not a USB drive)"));
  report.add(kDecision, "take-over drive", Level::kInfo,
             std::string(qualifies ? "yes" : "no") + ": the maker's drives are vendor " +
                 hex4(kDriveVendorId) + " with products 0xE005, 0xE007, 0xE008, 0xE009");
  report.add(kDecision, "QuickHop", Level::kInfo, quickHop ? "running" : "not running");
  report.add(kDecision, "Corvane", Level::kInfo, corvane ? "running" : "not running");

  std::optional<std::string> readyFlag = delegate.getCvnFlagPath();
  std::optional<std::string> handOverFlag = delegate.getQuickHopFlagPath();
  std::string start;
  bool goesOn = true;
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
    start =
        "asks the running Corvane's backend for its type (check does not ask): type 3 "
        "leaves it and quits; any other asks it to quit, then goes on";
  } else {
    start = "goes on: splash, agent, application, readiness watch";
  }
  report.add(kDecision, "start-up", Level::kInfo, start);
  report.add(kDecision, "ready flag", Level::kInfo, orNull(readyFlag));
  report.add(kDecision, "hand-over flag", Level::kInfo, orNull(handOverFlag));
  {
    std::optional<std::string> name = value(delegate.isZhCN ? "initImg_CN" : "initImg");
    report.add(kDecision, "splash", Level::kInfo,
               (name && imageType ? *name + "." + *imageType : std::string("none")) + " (" +
                   (delegate.isZhCN ? "zh-Hans" : "not zh-Hans") + " user)");
  }

  if (goesOn && deploysAgent(model, delegate.gDeviceType)) {
    std::string home = system.homeDirectory();
    std::optional<std::string> appPathSetting = value("mountWatchAppPath");
    std::optional<std::string> infoPathSetting = value("mountWatchInfoPath");
    std::string agentText;
    if (!appPathSetting || !infoPathSetting || !agentName || !listName) {
      agentText = "not deployed: a setting is missing or refused";
    } else {
      std::string installedList = stringByAppendingPathComponent(
          stringByAppendingPathComponent(home, *infoPathSetting), *listName);
      std::string installedAgent = stringByAppendingPathComponent(
          stringByAppendingPathComponent(home, *appPathSetting), *agentName);
      bool listThere = host::files::exists(installedList);
      bool agentThere = host::files::exists(installedAgent);
      bool newer = listThere && delegate.compareVersion(*listName, installedList);
      std::string listAction = !listThere ? "installed" : newer ? "updated" : "left";
      std::string agentAction = !agentThere ? "installed and started"
                                : newer     ? "replaced and restarted"
                                            : "left";
      agentText = "property list " + listAction + " (" + installedList + "), agent " + agentAction +
                  " (" + installedAgent + ")";
    }
    report.add(kDecision, "agent", Level::kInfo, agentText);
    if (recordSetting && devicePath) {
      report.add(kDecision, "record", Level::kInfo,
                 stringByAppendingPathComponent(*devicePath, *recordSetting) + " gets \"" +
                     fs::path(*bundlePath).filename().string() + "\"");
    }
  } else if (goesOn) {
    report.add(kDecision, "agent", Level::kInfo, "not deployed by this model on this drive");
  }
  if (goesOn) {
    delegate.launchCVN2();
    const auto& arguments = opener.arguments();
    if (!arguments) {
      report.add(kDecision, "application", Level::kInfo, "none: nothing would be started");
    } else {
      std::vector<std::string> quotedArgs;
      for (size_t i = 1; i < arguments->size(); ++i) {
        if ((*arguments)[i] != "--args") quotedArgs.push_back("\"" + (*arguments)[i] + "\"");
      }
      report.add(kDecision, "application", Level::kInfo, joined(quotedArgs, " "));
    }
  }
  if (launcherLog) *launcherLog = log.text();
}

}  // namespace cvn::drive
