// The checkers of what the bundle carries: the launcher's own program, the
// application, the agent and its property list, the splash pictures and the
// string tables.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string_view>

#include "drive/check_context.h"
#include "drive/picture.h"
#include "host/bundle_layout.h"
#include "host/elf_file.h"
#include "host/files.h"
#include "host/plist.h"
#include "launcher/agent_plist.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn::drive {
namespace {

// The parts one after another, built in one buffer.
std::string textOf(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

// "dir/name", built in one buffer.
std::string pathIn(const std::string& dir, const std::string& name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append(1, '/').append(name);
  return path;
}

// One row about the program of the bundle at `bundlePath` (`program`, as
// programOf finds it): there, a file, runnable.
void checkProgram(CheckContext& c, const std::string& section, const std::string& item,
                  const std::string& bundlePath, const std::string& program) {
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
constexpr size_t kPictureHeadBytes = size_t{64} * 1024;

}  // namespace

std::string programOf(const std::string& bundlePath) {
  return host::bundle_layout::executablePath(bundlePath).value_or(std::string());
}

namespace {

// glibc's own libraries: every supported distribution has them.
bool isGlibc(const std::string& soname) {
  static const std::set<std::string> kGlibc = {
      "libc.so.6",  "libm.so.6",      "libpthread.so.0",     "libdl.so.2",
      "librt.so.1", "libresolv.so.2", "ld-linux-x86-64.so.2"};
  return kGlibc.count(soname) > 0;
}

// The desktop's toolkit, which only the window module needs and which every
// desktop that can show the window has.
bool isToolkit(const std::string& soname) {
  // GTK 3 and the libraries it brings: a build that does not link with
  // --as-needed (a debug build) names them in the module too.
  for (const char* stem :
       {"libgtk", "libgdk", "libglib", "libgobject", "libgio", "libgmodule", "libpango", "libcairo",
        "libatk", "libharfbuzz", "libfribidi", "libfontconfig", "libfreetype", "libepoxy",
        "libpixman", "libz.", "libX", "libxkbcommon", "libwayland"}) {
    if (soname.rfind(stem, 0) == 0) return true;
  }
  return false;
}

// A sanitizer build links its runtime dynamically. Such a build is never
// shipped; a tool built the same way checks it as it checks itself.
bool isOurSanitizerRuntime(const std::string& soname) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* stem : {"libasan.", "libubsan.", "libtsan.", "liblsan."}) {
    if (soname.rfind(stem, 0) == 0) return true;
  }
#else
  (void)soname;
#endif
  return false;
}

constexpr const char* kRunPath = "$ORIGIN/../Frameworks";
// How the launcher names a carried library by its place beside it.
constexpr std::string_view kCarriedPlace = "$ORIGIN/../Frameworks/";

// One ELF file of the bundle: readable as ELF, whole, for this machine, sound
// (host::elf::isSound), and every library it needs found. An UNFIT row names the file; nothing when
// it is sound.
// A file of the bundle as checkElf takes it: parsed, or why it cannot be.
struct ReadElf {
  std::optional<host::elf::ElfFile> elf;
  std::string why;
};

ReadElf readBundleElf(const std::string& path) {
  ReadElf read;
  read.elf = host::elf::readElfFile(path, &read.why, true);
  return read;
}

bool checkElf(CheckContext& c, const ReadElf& read, const std::string& name,
              const std::map<std::string, std::string>& carried, bool module, bool executable) {
  std::string why = read.why;
  const std::optional<host::elf::ElfFile>& elf = read.elf;
  if (!elf) {
    c.add("bundle", name, Level::kUnfit, "not a program or library the loader can map: " + why);
    return false;
  }
  if (!host::elf::isComplete(*elf, &why)) {
    c.add("bundle", name, Level::kUnfit,
          "cut short (" + why + "): the loader would map past its end and end with SIGBUS");
    return false;
  }
  if (!host::elf::isOurArchitecture(*elf, &why)) {
    c.add("bundle", name, Level::kUnfit, "built for another machine: " + why);
    return false;
  }
  // The launcher's own rule before it opens its window module: what the
  // loader would crash on (SIGSEGV, its assertion) is refused by name.
  if (!host::elf::isSound(*elf, &why)) {
    c.add("bundle", name, Level::kUnfit,
          "damaged (" + why + "): the loader would crash on it or refuse it");
    return false;
  }
  bool sound = true;
  // A carried library named by its bare name is found only through the run path.
  bool searched = false;
  for (const std::string& entry : elf->needed) {
    bool byPlace = executable && entry.rfind(kCarriedPlace, 0) == 0;
    const std::string needed = byPlace ? entry.substr(kCarriedPlace.size()) : entry;
    if (byPlace && carried.count(needed)) continue;
    if (!byPlace && carried.count(needed)) {
      searched = true;
      continue;
    }
    if (!byPlace &&
        (isGlibc(needed) || (module && isToolkit(needed)) || isOurSanitizerRuntime(needed))) {
      continue;
    }
    c.add("bundle", name, Level::kUnfit,
          "needs " + needed +
              ", which is neither carried in Contents/Frameworks nor part of glibc: the loader "
              "stops (exit 127)");
    sound = false;
  }
  if (executable && searched) {
    std::string runPath = elf->runpath.value_or(elf->rpath.value_or(""));
    if (runPath != kRunPath) {
      c.add("bundle", name, Level::kUnfit,
            "run path \"" + runPath + "\", not " + kRunPath +
                ": the carried libraries are not found");
      sound = false;
    }
  }
  return sound;
}

}  // namespace

void checkBundleFiles(CheckContext& c) {
  c.add("launcher", "Start.app", Level::kOk, c.bundlePath);
  checkProgram(c, "launcher", "program", c.bundlePath, c.program);

  // The carried libraries, by the name each answers to (its soname): a
  // file named libplist-2.0.so.3 that is another library does not count.
  namespace fs = std::filesystem;
  const std::string frameworks = c.bundlePath + "/Contents/Frameworks";
  std::map<std::string, std::string> carried;  // soname -> file name
  std::vector<std::string> libraries;
  // Each library is read once: for its soname here, and checked below.
  std::map<std::string, ReadElf> read;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(frameworks, ec)) {
    std::string fileName = entry.path().filename().string();
    if (fileName == "StartGtk.so" || fileName.find(".so") == std::string::npos) continue;
    libraries.push_back(fileName);
  }
  std::sort(libraries.begin(), libraries.end());
  for (const std::string& fileName : libraries) {
    const std::optional<host::elf::ElfFile>& elf =
        (read[fileName] = readBundleElf(pathIn(frameworks, fileName))).elf;
    if (elf && elf->soname && *elf->soname != fileName) {
      c.add("bundle", "Frameworks/" + fileName, Level::kUnfit,
            "is " + *elf->soname + ", not the library its name says: what needs " + fileName +
                " does not find it");
      continue;
    }
    carried[fileName] = fileName;
  }

  size_t sound = 0, looked = 0;
  const std::string& program = c.program;
  if (!program.empty() && host::files::exists(program)) {
    ++looked;
    sound += checkElf(c, readBundleElf(program), "MacOS/" + fs::path(program).filename().string(),
                      carried, false, true);
  }
  for (const std::string& fileName : libraries) {
    if (!carried.count(fileName)) continue;
    ++looked;
    sound += checkElf(c, read[fileName], "Frameworks/" + fileName, carried, false, false);
  }
  if (host::files::exists(frameworks + "/StartGtk.so")) {
    ++looked;
    sound += checkElf(c, readBundleElf(frameworks + "/StartGtk.so"), "Frameworks/StartGtk.so",
                      carried, true, false);
  }
  if (looked > 0 && sound == looked) {
    c.add("bundle", "programs and libraries", Level::kOk,
          std::to_string(looked) + " ELF files whole, built for " +
              host::elf::machineName(host::elf::ourMachine()) +
              ", their libraries carried or part of glibc");
  }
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
            textOf({"missing ", what, ": ", place,
                    optional ? "" : "; nothing is started, the launcher waits 46 s and quits"}));
      continue;
    }
    c.add("application", item, Level::kOk, textOf({what, ": ", place}));
    // Its Info.plist, read once: it names the program and the identifier.
    std::optional<host::plist::Document> info =
        host::plist::Document::readFile(host::bundle_layout::infoPlistPath(place));
    checkProgram(c, "application", "program", place,
                 host::bundle_layout::executablePath(place, info).value_or(std::string()));
    std::optional<std::string> id =
        info ? info->textValue("CFBundleIdentifier") : std::optional<std::string>();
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
      checkProgram(c, "agent", "program", *agent, programOf(*agent));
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
  // The drive's own agent list: read with the launcher's bound for it.
  const CheckContext::AgentList& read = c.agentList(*list);
  if (!read.bytes) {
    c.add("agent", *listName, Level::kUnfit,
          *list + ": " + read.why + ": the deployment stops before the agent");
    return;
  }
  const std::optional<host::plist::Document>& document = read.document;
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
      c.add("pictures", item, Level::kUnfit, textOf({file, ": ", why, ": the splash stays empty"}));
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
