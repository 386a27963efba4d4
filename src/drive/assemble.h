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
// replaces or removes only files it made itself (listed in
// DRIVE_ROOT/.cvn-drive-manifest, written by no one else, and still as
// recorded) unless forced.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "drive/file_system.h"
#include "drive/manifest.h"
#include "drive/report.h"

namespace host::beneath {
class AtomicFile;
}

namespace cvn::drive {

// What assemble writes the layout's files and flushes the drive through.
// The one it uses by default writes below the drive root with
// host::beneath; tests put one in front of it to meet what a maker's drive
// meets (a pulled drive, a full one, a link planted on the way).
class DriveWriter {
 public:
  virtual ~DriveWriter() = default;
  // Starts `file` for the drive's `rel`, the name `name` in the folder open
  // at `dirFd`; 0, or the errno that stopped it.
  virtual int createFile(host::beneath::AtomicFile& file, int dirFd, const std::string& name,
                         mode_t mode, const std::string& rel);
  // Puts everything written on the drive itself (syncfs); 0 or errno.
  virtual int flushDrive(int rootFd);
};

inline constexpr const char* kAutorunName = "autorun.sh";

// One folder or file of a layout, at its path on the drive.
struct PlannedItem {
  bool folder = false;
  std::string source;  // a file in the maker's folder (no link left in it); empty: `content`
  std::string content;
  uint64_t size = 0;
  mode_t mode = 0644;
  bool recordFolder = false;
  // SHA-256 of `source` as it was planned, when the plan holds digests. The
  // copy then takes it as read: it refuses a source whose identity and
  // change time (`planned`) are not those planned, and the read-back
  // against this digest catches whatever that cannot see.
  std::string sha256;
  struct stat planned {};
};

// The maker's folder, read and planned once: what every drive of a run is
// laid out from. Nothing in it depends on a drive.
struct MakerPlan {
  std::filesystem::path from;    // the maker's folder, without links
  std::filesystem::path bundle;  // the Start.app laid out: the maker's, or the one installed
  std::string ini;               // cvn.ini as read, once
  std::map<std::string, std::string> settings;
  int32_t model = 0;
  std::map<std::string, PlannedItem> items;  // path on the drive -> item; parents sort first
};

struct AssembleOptions {
  std::string from;
  std::string to;
  bool force = false;
  // Who will start the launcher. Given: the record folder is made theirs.
  // Unset: it is made writable by everyone (mode 0777, no sticky bit).
  Runner runner;
  // Show progress of long copies on `out` (a terminal).
  bool showProgress = false;
  // What the files are written through; null: the drive itself.
  DriveWriter* writer = nullptr;
  // The maker's folder as planned before; null: `from` is read and planned
  // by this run.
  const MakerPlan* plan = nullptr;
};

// Reads and plans the maker's folder at `from`: every file it walks is
// opened (one that cannot be read is refused by name), and with `digests`
// read whole for its SHA-256. 0, or the exit status with the reasons said on
// `err` (2 for what the maker's folder holds); says on `out` which Start.app
// it lays out when the folder holds none.
int planMakerFolder(const std::string& from, bool digests, std::ostream& out, std::ostream& err,
                    MakerPlan* plan);

// Returns the exit status (0 fit, 1 unfit or refused, 2 a problem with the
// maker's folder); says what it does on
// `out`, why it refuses on `err`. `report` receives the final check.
int assembleDrive(const AssembleOptions& options, std::ostream& out, std::ostream& err,
                  Report& report);

}  // namespace cvn::drive
