// What every checker of `cvn-drive check` works on: the bundle under test,
// the launcher's own delegate on a look-only host pointed at it, what the
// settings say, and the report the rows go to. Each checker is a function
// over one context; check.cc runs them in order.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive/check.h"
#include "drive/file_system.h"
#include "drive/report.h"
#include "host/files.h"
#include "host/look_only_host.h"
#include "host/plist.h"
#include "launcher/app_delegate.h"

namespace cvn::drive {

struct CheckContext {
  CheckContext(const CheckOptions& options, Report& report) : options(options), report(report) {}

  const CheckOptions& options;
  Report& report;
  std::string bundlePath;
  // The launcher's program in it (programOf); empty when it names none.
  std::string program;
  std::unique_ptr<host::LookOnlyHost> look;
  std::unique_ptr<AppDelegate> delegate;

  // The drive's file system; kind kUnknown when it cannot be told.
  std::optional<FileSystem> fileSystem;
  FsKind kind = FsKind::kUnknown;
  // Who the rows about running and writing are judged for.
  Runner runner;
  // Why the decision rows describe the home folder they do.
  std::string homeWhy;
  // The settings could be read: checkers that need them run.
  bool settingsRead = false;
  int32_t model = 0;
  // The folder on the drive that holds the bundle (getDevicePath).
  std::optional<std::string> devicePath;

  // A setting as the launcher's dictionary holds it.
  std::optional<std::string> value(const std::string& key) const;
  // A setting as the launcher takes it (a refused file name counts as
  // missing).
  std::optional<std::string> accepted(const std::string& key) const;
  // The drive's agent list (mountWatchInfoName in the bundle), read once
  // with the launcher's bound for it: `bytes` nullopt with `why` when it
  // cannot be read, `document` nullopt when it is no property list.
  struct AgentList {
    std::optional<std::string> bytes;
    std::string why;
    std::optional<host::plist::Document> document;
  };
  const AgentList& agentList(const std::string& path);

  // Whether the model reads `key`.
  bool modelReads(const std::string& key) const;
  std::string home() const;

  std::optional<std::pair<std::string, AgentList>> agentList_;  // path and what it holds

  void add(std::string section, std::string item, Level level, std::string detail) {
    report.add(std::move(section), std::move(item), level, std::move(detail));
  }
};

using Checker = void (*)(CheckContext&);

// The checkers, in the order they run.
void checkFileSystem(CheckContext& context);
void checkSettings(CheckContext& context);
void checkApplication(CheckContext& context);
void checkAgent(CheckContext& context);
// The agent's XDG autostart entry (check_login_entry.cc).
void checkLoginEntry(CheckContext& context);
void checkPictures(CheckContext& context);
void checkStrings(CheckContext& context);
void checkRecordFolder(CheckContext& context);
void checkBundleFiles(CheckContext& context);
void checkDecisions(CheckContext& context);

// --- small helpers shared by the checkers --------------------------------------

std::optional<struct stat> statOf(const std::string& path);
std::string octal(mode_t mode);
std::string userName(uid_t uid);
std::string ownerText(const struct stat& st);
std::string runnerText(const Runner& runner);
std::string joined(const std::vector<std::string>& words, const std::string& glue);
const char* modelName(int32_t model);
// The program of a folder bundle, as the opener runs it; empty when the
// bundle names none.
std::string programOf(const std::string& bundlePath);
// A file of the drive as the launcher reads it (links followed), but
// without waiting, a regular file only, and no further than `maxBytes`
// (`headOnly`: its first bytes; else a larger file is refused). nullopt
// with `why` ("a FIFO, not a plain file", "larger than N bytes", ...).
std::optional<std::string> readDriveFile(const std::string& path, size_t maxBytes, bool headOnly,
                                         std::string* why);

}  // namespace cvn::drive
