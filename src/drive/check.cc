/*
 * Builds the report for one drive: it finds the launcher bundle, settles which user and home
 * folder to judge for, then runs a fixed table of checkers that add rows. The checkers share one
 * CheckContext, in which earlier ones leave what later ones read: the file-system kind first, then
 * the dictionary, model and device path that checkSettings takes from cvn.ini. Questions about
 * settings go through the context to the launcher's own AppDelegate, built on a look-only host.
 * The small stat, text and reading helpers serve the bundle checkers as well.
 */
#include "drive/check.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "drive/check_context.h"
#include "drive/ini_check.h"
#include "drive/manifest.h"
#include "host/files.h"
#include "host/paths.h"
#include "launcher/decisions.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace cvn::drive {

// --- the context -----------------------------------------------------------------

std::optional<std::string> CheckContext::value(const std::string& key) const {
  // Looks in the delegate's dictionary, so the delegate must exist, and the answer is empty for
  // every key that checkSettings has not loaded. A key that is present with an empty value still
  // comes back as a value, not as nullopt.
  const Dictionary& settings = delegate->dictionary;
  auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  return found->second;
}

// Applies the key table's rule to the raw value. Callers compare the two: value() set but
// accepted() empty means the setting is there and the launcher refuses it.
std::optional<std::string> CheckContext::accepted(const std::string& key) const {
  return keys::accepted(key, value(key));
}

// The row's models field is a bit set tested against the current model, so the answer is
// meaningful only after checkSettings has set `model`. A key without a row in the table counts as
// not read.
bool CheckContext::modelReads(const std::string& key) const {
  const keys::SettingKey* row = keys::find(key);
  return row && (row->models & keys::modelBit(model));
}

// Keeps the last list read, keyed by its path, so checkers asking for the same file share one read
// and one parse. A different path replaces the entry, which ends the life of the reference
// returned before. A failed read is kept too: `bytes` stays empty and `why` holds the reason.
const CheckContext::AgentList& CheckContext::agentList(const std::string& path) {
  if (!agentList_ || agentList_->first != path) {
    AgentList list;
    const host::plist::Bounds& bounds = host::plist::kOwnListBounds;
    list.bytes = readDriveFile(path, bounds.maxBytes, false, &list.why);
    if (list.bytes) list.document = host::plist::Document::parse(*list.bytes, bounds);
    agentList_.emplace(path, std::move(list));
  }
  return agentList_->second;
}

std::string CheckContext::home() const { return look->host().system->homeDirectory(); }

// --- helpers ---------------------------------------------------------------------

std::optional<struct stat> statOf(const std::string& path) {
  // stat follows symbolic links, so owner, mode and type are those of the target; a dangling link
  // gives nullopt just like a missing file.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string octal(mode_t mode) {
  // The mask leaves at most four octal digits, so eight bytes always suffice. The sticky bit stays
  // visible: 01777 prints as "1777", 0755 as "0755".
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

std::string userName(uid_t uid) {
  // An id without an account on this machine is shown as its number, which is common for files on
  // a drive laid out elsewhere.
  if (struct passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

// Gives text such as "owner root (0), mode 0755".
std::string ownerText(const struct stat& st) {
  return "owner " + userName(st.st_uid) + " (" + std::to_string(st.st_uid) + "), mode " +
         octal(st.st_mode);
}

std::string runnerText(const Runner& runner) {
  return runner.uid ? "user " + runner.name : std::string("an ordinary user");
}

// Glue goes in only once `out` holds something: {"a", "b"} with ", " gives "a, b", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& words, const std::string& glue) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : glue) + w;
  return out;
}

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

std::optional<std::string> readDriveFile(const std::string& path, size_t maxBytes, bool headOnly,
                                         std::string* why) {
  return host::files::readRegularFile(path, maxBytes, why, headOnly, /*followLinks=*/true);
}

// --- the file system -------------------------------------------------------------

void checkFileSystem(CheckContext& c) {
  c.fileSystem = fileSystemOf(c.bundlePath, c.options.sysRoot);
  // Stored before any return below, because the program checks and checkRecordFolder later use the
  // kind to decide whether modes on the drive mean anything.
  c.kind = c.fileSystem ? c.fileSystem->kind : FsKind::kUnknown;
  const std::string kFs = "file system";
  if (!c.fileSystem) {
    c.add(kFs, c.bundlePath, Level::kWarning, "no mount found for it");
    return;
  }
  const FileSystem& f = *c.fileSystem;
  std::string where = f.name + " (" + f.type + " from " + f.source + " on " + f.mountPoint +
                      (f.toldBy == "mount type" ? "" : "; format told by " + f.toldBy) + ")";
  struct statvfs vfs;
  // Tested before the format, since "noexec" makes the drive unfit whatever the format is. When
  // statvfs itself fails, the flag counts as unset and the rows by format follow.
  if (::statvfs(c.bundlePath.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC)) {
    c.add(kFs, f.name, Level::kUnfit,
          where +
              ": mounted \"noexec\": no program on it can be started, not even through the "
              "system's loader; mount it without \"noexec\" (desktops do)");
    return;
  }
  switch (c.kind) {
    case FsKind::kFat:
      if (f.showexec) {
        c.add(kFs, f.name, Level::kOk,
              where +
                  ": mounted with \"showexec\", as desktops mount FAT: no file has an execute "
                  "bit, so the launcher starts through the system's loader (autorun.sh starts it "
                  "so); FAT holds no file of 4 GiB or more");
      } else {
        c.add(
            kFs, f.name, Level::kOk,
            where + ": every file runs as it is mounted here; FAT holds no file of 4 GiB or more");
      }
      break;
    case FsKind::kExFat:
      c.add(kFs, f.name, Level::kOk,
            where +
                ": every file runs; owner and modes come from the mount (the user who plugs "
                "the drive in)");
      break;
    case FsKind::kPosix:
      c.add(kFs, f.name, Level::kOk,
            where +
                ": owners and modes are kept on the drive and must suit the user who starts the "
                "launcher");
      break;
    case FsKind::kUnknown:
      c.add(kFs, f.name, Level::kWarning,
            where + ": its format cannot be told without reading " + f.source);
      break;
  }
}

// --- cvn.ini and the settings the model needs ------------------------------------

namespace {

// The launcher reads cvn.ini whole; a settings file is a few hundred bytes.
constexpr size_t kMaxSettingsBytes = 1 << 20;

void checkModelKeys(CheckContext& c) {
  std::optional<std::string> raw = c.value(keys::kModelType);
  std::string detail = modelName(c.model);
  Level level = Level::kOk;
  // Only a value that is present yet selects no model is warned about here; with the key absent
  // the row just says that no model is named.
  if (raw && c.model == 0) {
    detail += "; \"" + *raw + "\" is neither tapKey nor driveCarry (letter case and blanks count)";
    level = Level::kWarning;
  }
  c.add("model", keys::kModelType, level, detail);

  for (const keys::SettingKey& key : keys::kSettingKeys) {
    // Three outcomes for a key this model requires: absent is unfit, present but refused by
    // accepted() is unfit with the value quoted, and otherwise the value is shown as fine.
    if (!key.required || !c.modelReads(key.name)) continue;
    std::optional<std::string> v = c.value(key.name);
    if (!v) {
      c.add("model", key.name, Level::kUnfit, std::string("missing: ") + key.ifMissing);
    } else if (!c.accepted(key.name)) {
      c.add("model", key.name, Level::kUnfit,
            "\"" + *v +
                "\" is not one file name (empty, \".\", \"..\" or holding \"/\"): the launcher "
                "refuses it, so " +
                key.ifMissing);
    } else {
      c.add("model", key.name, Level::kOk, "\"" + *v + "\"");
    }
  }
  // The reverse look: settings that are in cvn.ini but that this model ignores. They get only a
  // note, as they do no harm to the run.
  for (const keys::SettingKey& key : keys::kSettingKeys) {
    if (c.value(key.name) && !c.modelReads(key.name)) {
      c.add("model", key.name, Level::kNote,
            std::string("not used by the model ") + modelName(c.model));
    }
  }
}

}  // namespace

void checkSettings(CheckContext& c) {
  // Goes through the launcher's own resource lookup rather than a path joined here, so the file
  // judged is the one the launcher would find.
  std::optional<std::string> iniPath =
      c.look->host().bundle->pathForResource("cvn", std::string("ini"));
  if (!iniPath) {
    c.add("settings", "cvn.ini", Level::kUnfit,
          "no Contents/Resources/cvn.ini: the launcher shows the failure alert and quits");
    return;
  }
  std::string why;
  std::optional<std::string> bytes = readDriveFile(*iniPath, kMaxSettingsBytes, false, &why);
  if (!bytes) {
    c.add("settings", "cvn.ini", Level::kUnfit,
          *iniPath + ": " + why +
              ": the launcher reads no setting, shows the failure alert and quits");
    return;
  }
  // checkIni adds its own rows to the report; the entries it returns become the dictionary only
  // when the bytes are UTF-8. Otherwise the dictionary stays as it was, and the checkers that need
  // settings still run against it.
  IniResult ini = checkIni(*bytes, c.report);
  // The launcher's own reading of the same bytes: the dictionary every later
  // answer comes from. (Read once: the file is not opened a second time.)
  if (ini.utf8) c.delegate->dictionary = ini.entries;
  // The order matters: the model is read from the dictionary just filled, the delegate is given it
  // before it is asked for the device path, and checkModelKeys needs the model to tell which keys
  // count.
  c.model = modelTypeFromSetting(c.delegate->getAttrValue(keys::kModelType));
  c.delegate->_gp_cvnModelType = c.model;
  c.devicePath = c.delegate->getDevicePath();
  c.settingsRead = true;
  checkModelKeys(c);
}

// --- the record folder on the drive ---------------------------------------------

void checkRecordFolder(CheckContext& c) {
  std::optional<std::string> recordFolderSetting = c.value(keys::kUsbConfigPath);
  std::optional<std::string> recordSetting = c.value(keys::kLauncherConfigFilePath);
  // Nothing is reported when the model does not use the folder, a setting is absent or no device
  // path is known: without all of them there is no path to judge.
  if (!c.modelReads(keys::kUsbConfigPath) || !recordFolderSetting || !recordSetting ||
      !c.devicePath) {
    return;
  }
  std::string folder = stringByAppendingPathComponent(*c.devicePath, *recordFolderSetting);
  std::string record = stringByAppendingPathComponent(*c.devicePath, *recordSetting);
  const Runner& runner = c.runner;
  if (c.kind == FsKind::kFat || c.kind == FsKind::kExFat) {
    c.add("record", folder, Level::kInfo,
          "owner and modes come from the mount: writable by the user the desktop mounts the "
          "drive for");
  } else if (auto st = statOf(folder)) {
    // In the mode tests here 3 is write plus search (2 + 1): putting a new entry into a folder
    // takes both, so a folder with write permission alone would not do.
    if (!S_ISDIR(st->st_mode)) {
      c.add("record", folder, Level::kUnfit, "not a folder: the record cannot be written");
    } else if (!permits(runner, st->st_uid, st->st_gid, st->st_mode, 3)) {
      c.add("record", folder, Level::kUnfit,
            "not writable by " + runnerText(runner) + " (" + ownerText(*st) +
                "): the launch path cannot be recorded; make it the user's, or mode 0777");
    } else if (st->st_mode & S_ISVTX) {
      // In a sticky folder an entry can be replaced only by the owner of the entry or of the
      // folder. With folder owner 0, mode 1777, a record owned by 1000 and a runner with uid 1000,
      // ownsRecord is true and the row is a warning. A runner without a uid owns neither, so the
      // row is unfit.
      auto file = statOf(record);
      bool ownsFolder = runner.uid && *runner.uid == st->st_uid;
      bool ownsRecord = runner.uid && file && *runner.uid == file->st_uid;
      if (!ownsFolder && !ownsRecord) {
        c.add("record", folder, Level::kUnfit,
              "sticky bit (" + ownerText(*st) +
                  "): replacing the record fails for anyone but its owner; clear it (chmod -t)");
      } else {
        c.add("record", folder, Level::kWarning,
              "sticky bit (" + ownerText(*st) + "): only its owner can replace the record");
      }
    } else {
      c.add("record", folder, Level::kOk, ownerText(*st) + ", writable by " + runnerText(runner));
    }
  } else {
    // The launcher creates the folder in the one that holds the bundle.
    auto parent = statOf(fs::path(folder).parent_path().string());
    // The folder does not exist yet, so what counts is whether the runner can make an entry in its
    // parent. A parent that cannot be read by stat is treated like one that is not writable.
    if (!parent || !permits(runner, parent->st_uid, parent->st_gid, parent->st_mode, 3)) {
      c.add("record", folder, Level::kUnfit,
            "missing, and its parent cannot be written by " + runnerText(runner) +
                (parent ? " (" + ownerText(*parent) + ")" : std::string()) +
                ": create it for the user (cvn-drive assemble does)");
    } else {
      c.add("record", folder, Level::kOk, "missing; the launcher creates it");
    }
  }
}

// --- the bundle and the run -------------------------------------------------------

std::optional<std::string> findLauncherBundle(const std::string& path, std::string* why) {
  // Callers must pass a valid `why`; it is written only when no bundle is returned.
  std::error_code ec;
  fs::path given = fs::absolute(path, ec);
  if (ec || !fs::is_directory(given, ec)) {
    *why = "not a folder: " + path;
    return std::nullopt;
  }
  // Makes the suffix test below work on any spelling: "/media/usb/./Start.app/" becomes
  // "/media/usb/Start.app". The root "/" is kept as it is.
  given = given.lexically_normal();
  std::string text = given.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto isBundle = [](const fs::path& p) {
    std::error_code e;
    return fs::is_directory(p / "Contents", e);
  };
  // A folder named X.app without Contents is not taken as a bundle; the search goes on inside it
  // as if it were a drive root.
  if (text.size() > 4 && text.compare(text.size() - 4, 4, ".app") == 0 && isBundle(text)) {
    return text;
  }
  // Start.app wins outright, even with other bundles beside it; only without it are the others
  // counted.
  if (isBundle(text + "/Start.app")) return text + "/Start.app";
  std::vector<std::string> candidates;
  for (const auto& entry : fs::directory_iterator(text, ec)) {
    std::string name = entry.path().filename().string();
    // The length test leaves out an entry named just ".app". The cvn.ini test keeps ordinary
    // applications on the drive from being taken for launchers.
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

namespace {

struct Account {
  Runner runner;
  std::string home;
};

// Copies what is needed out of the record at once: getpwnam and getpwuid return storage that a
// later lookup may overwrite, and chooseWho does several. A null record, meaning no such account,
// becomes nullopt.
std::optional<Account> accountOf(struct passwd* pw) {
  if (!pw) return std::nullopt;
  Account account;
  account.runner.uid = pw->pw_uid;
  account.runner.gid = pw->pw_gid;
  account.runner.name = pw->pw_name;
  account.home = pw->pw_dir ? pw->pw_dir : "";
  return account;
}

// Whom the rows are judged for, and whose home the decision rows describe,
// with a row saying each and why.
void chooseWho(CheckContext& c, host::Paths& paths, const std::optional<ManifestUser>& laidOutFor) {
  const CheckOptions& o = c.options;
  std::optional<Account> sudoer;
  // SUDO_USER is looked at only when running as root, since an ordinary process may carry any
  // value in its environment. A name without an account leaves `sudoer` empty.
  if (::geteuid() == 0) {
    if (const char* name = std::getenv("SUDO_USER"); name && *name && std::string(name) != "root") {
      sudoer = accountOf(::getpwnam(name));
    }
  }
  std::string runnerWhy;
  if (o.runner.uid) {
    c.runner = o.runner;
    runnerWhy = "--user";
  } else if (laidOutFor) {
    // The drive says whom it was laid out for: judge for them, as assemble
    // did.
    if (auto account = accountOf(::getpwuid(laidOutFor->uid))) {
      c.runner = account->runner;
    } else {
      // No account with that uid exists here, so the uid alone is judged. The group is set to the
      // reserved id -1, so that no file's real group matches it, and a missing name is replaced by
      // the number.
      c.runner.uid = laidOutFor->uid;
      c.runner.gid = static_cast<gid_t>(-1);
      c.runner.name = laidOutFor->name.empty() ? std::to_string(laidOutFor->uid) : laidOutFor->name;
    }
    runnerWhy = "the drive was laid out for them (assemble --user)";
  } else if (sudoer) {
    c.runner = sudoer->runner;
    runnerWhy = "the user who ran sudo";
  }
  c.add("who", "judged for", Level::kInfo,
        runnerText(c.runner) + (runnerWhy.empty() ? "" : " (" + runnerWhy + ")"));

  // The home is chosen apart from the runner: the manifest's user does not enter into it. So a
  // drive laid out for one user can be judged for them while the decision rows describe another's
  // home.
  std::string homeWhy;
  paths.home = o.home;
  if (!o.home.empty()) {
    homeWhy = "--home";
  } else if (o.runner.uid) {
    if (auto account = accountOf(::getpwuid(*o.runner.uid)); account && !account->home.empty()) {
      paths.home = account->home;
      homeWhy = "the home of " + o.runner.name + " (--user)";
    }
  } else if (sudoer && !sudoer->home.empty()) {
    paths.home = sudoer->home;
    homeWhy = "the home of " + sudoer->runner.name + ", who ran sudo";
  }
  // Reached without a reason when nobody was named, or when the --user account is unknown or has
  // no home; paths.home is then still empty.
  if (homeWhy.empty()) homeWhy = "your own";
  c.homeWhy = homeWhy;
}

// A row of the checker table. Its order is more than layout: checkFileSystem must come before the
// checks that use the kind, and checkSettings before every entry that needs settings.
struct CheckerEntry {
  Checker run;
  bool needsSettings;  // skipped when cvn.ini could not be read
};

// The checkers in the order their rows appear.
constexpr CheckerEntry kCheckers[] = {
    {checkFileSystem, false}, {checkBundleFiles, false}, {checkSettings, false},
    {checkApplication, true}, {checkAgent, true},        {checkLoginEntry, true},
    {checkPictures, true},    {checkStrings, true},      {checkRecordFolder, true},
    {checkDecisions, true},
};

}  // namespace

void checkDrive(const std::string& path, const CheckOptions& options, Report& report,
                std::string* launcherLog) {
  std::string why;
  std::optional<std::string> bundlePath = findLauncherBundle(path, &why);
  if (!bundlePath) {
    // An early end: no other check runs, and `launcherLog` is left untouched.
    report.add("launcher", "Start.app", Level::kUnfit, why);
    return;
  }
  CheckContext context(options, report);
  context.bundlePath = *bundlePath;
  // Provisional; chooseWho may replace it with the manifest's user or the one who ran sudo.
  context.runner = options.runner;

  // The manifest speaks for the drive only when no one but the maker could
  // have written it. A layout cut short explains whatever it did not write
  // yet: said first.
  DriveManifest found =
      readDriveManifest(fs::path(*bundlePath).parent_path().string(), options.runner.uid,
                        /*withEntries=*/false);
  std::optional<ManifestUser> laidOutFor;
  // A manifest with a reason for distrust gives a warning and leaves `laidOutFor` empty, so its
  // user has no say in chooseWho. A drive without a manifest passes here without a row.
  if (found.manifest && !found.distrust.empty()) {
    context.add("drive", kManifestName, Level::kWarning,
                "not believed: " + found.distrust +
                    "; neither the files it lists nor the user it names are taken for "
                    "cvn-drive's");
  } else if (found.manifest) {
    laidOutFor = found.manifest->user;
    if (!found.manifest->complete) {
      context.add("drive", kManifestName, Level::kUnfit,
                  "the last cvn-drive assemble on this drive did not finish: run it again (rows "
                  "below may name what it had not written yet)");
    }
  }

  // The launcher's own services, pointed at the bundle under test as if its
  // program were running from there. Without a program name the bundle's
  // services still need a place inside the bundle to start from.
  host::Paths paths;
  context.program = programOf(*bundlePath);
  paths.executablePath = context.program;
  if (paths.executablePath.empty()) paths.executablePath = *bundlePath + "/Contents/MacOS/Start";
  paths.sysRoot = options.sysRoot;
  if (!options.sysRoot.empty()) paths.procRoot = options.sysRoot + "/proc";
  // Must come before the host is created, because it fills in paths.home, and the host in turn
  // before the delegate that is built on it.
  chooseWho(context, paths, laidOutFor);
  context.look = host::LookOnlyHost::create(paths);
  context.add("who", "home", Level::kInfo, context.home() + " (" + context.homeWhy + ")");
  context.delegate = std::make_unique<AppDelegate>(context.look->host());

  for (const CheckerEntry& checker : kCheckers) {
    // Tested on each turn, not once before the loop, because checkSettings sets the flag while the
    // loop runs.
    if (checker.needsSettings && !context.settingsRead) continue;
    checker.run(context);
  }
  // Taken after the last checker so that the log holds the lines of all of them.
  if (launcherLog) *launcherLog = context.look->logText();
}

}  // namespace cvn::drive
