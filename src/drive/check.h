// `cvn-drive check PATH`: everything the launcher would read and decide for
// the drive at PATH (a drive root or a Start.app), found by the launcher's
// own code, without starting, ending or writing anything.
#pragma once

#include <optional>
#include <string>

#include "drive/file_system.h"
#include "drive/report.h"

namespace cvn::drive {

struct CheckOptions {
  // Who will start the launcher. Unset: the user the drive was laid out for
  // (assemble --user, in its manifest), else under sudo the user who ran
  // sudo (SUDO_USER), else any ordinary user.
  Runner runner;
  // The home folder whose agent and flags the decision rows describe. Empty:
  // the home of the user given as `runner`, else under sudo that of the user
  // who ran sudo, else this user's own.
  std::string home;
  // Where /proc and /sys are found (tests use fixture trees); empty: "/".
  std::string sysRoot;
};

// The launcher bundle for PATH: PATH itself when it is an X.app folder, else
// PATH/Start.app, else the one X.app at PATH's top that holds a cvn.ini.
std::optional<std::string> findLauncherBundle(const std::string& path, std::string* why);

// Runs every check and fills `report`; `launcherLog` (may be null) receives
// the lines the launcher's own operations wrote on the way.
void checkDrive(const std::string& path, const CheckOptions& options, Report& report,
                std::string* launcherLog = nullptr);

}  // namespace cvn::drive
