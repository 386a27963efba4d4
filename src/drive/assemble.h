// `cvn-drive assemble --from FOLDER --to DRIVE_ROOT`: lays out a drive from a
// maker's folder, writes autorun.sh, creates the launch-path record folder
// for the user who will start the launcher, and checks the result.
//
// The maker's folder:
//   Start.app/                     the launcher as built (required)
//   cvn.ini                        the settings (required)
//   apps/<name>.app                the application bundle(s) cvn.ini names
//   agent/<bundle> agent/<list>    the MountWatch agent and its property list
//   pictures/*                     splash pictures (and Warning_128x128.png)
//   strings/<lang>.lproj/*         string tables
// Everything but Start.app goes into Start.app/Contents/Resources; with no
// model and a cvnAppPath, the applications also go to <cvnAppPath>/ on the
// drive, where the launcher looks for them on a USB drive.
//
// It never writes outside DRIVE_ROOT (no link on the way is followed) and
// replaces only files it made itself (listed in DRIVE_ROOT/.cvn-drive-manifest)
// unless forced.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "drive/file_system.h"
#include "drive/manifest.h"
#include "drive/report.h"

namespace cvn::drive {

inline constexpr const char* kAutorunName = "autorun.sh";

struct AssembleOptions {
  std::string from;
  std::string to;
  bool force = false;
  // Who will start the launcher. Given: the record folder is made theirs.
  // Unset: it is made writable by everyone (mode 0777, no sticky bit).
  Runner runner;
  // Show progress of long copies on `out` (a terminal).
  bool showProgress = false;
  // Tests only: called before each file is written, with its path on the
  // drive; false stops the run there, as a pulled drive or a kill would.
  std::function<bool(const std::string& rel)> beforeFile;
  // Tests only: called between the layout and its reading back.
  std::function<void()> beforeReadBack;
};

// The text of autorun.sh for a launcher bundle named `bundleName`.
std::string autorunScript(const std::string& bundleName);

// Returns the exit status (0 fit, 1 unfit or refused); says what it does on
// `out`, why it refuses on `err`. `report` receives the final check.
int assembleDrive(const AssembleOptions& options, std::ostream& out, std::ostream& err,
                  Report& report);

}  // namespace cvn::drive
