// `cvn-drive assemble` onto several drives at once (`--to A --to B ...`,
// `--all-usb`): one worker process each, so a stick that fails, is pulled or
// brings its worker down stops nothing else; each drive is laid out, read
// back and checked on its own, and the run ends with one table.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "drive/assemble.h"
#include "drive/target.h"

namespace cvn::drive {

struct FleetTarget {
  Target target;
  std::string serial;  // the USB stick's serial number; empty when it has none
};

struct FleetResult {
  FleetTarget drive;
  // "FIT", "UNFIT" (the final check found problems) or "failed" (the layout
  // did not get that far).
  std::string result;
  std::string why;              // for UNFIT and failed: the check's last line, the failure
  uint64_t bytes = 0;           // laid out, as the drive's manifest records
  double seconds = 0;           // from the start of its worker to its end
  std::string manifestSha256;   // of the manifest file itself, when there is one
  std::string launcherVersion;  // the laid-out Start.app's
  std::string output;           // what its worker said (standard output and error)
};

struct FleetOptions {
  AssembleOptions assemble;  // `to` is set for each drive
  std::vector<FleetTarget> drives;
  std::string record;     // --record FILE; empty: none
  bool terminal = false;  // one progress line per drive on `out`
};

// The serial number of the USB disk that holds `device` (a volume's block
// device), as `cvn-drive list` shows it; empty when it has none.
std::string serialOf(const std::string& device, const std::string& sysRoot = "");

// Every mounted USB volume that is empty or holds a layout of ours, for
// --all-usb; `skipped` gets one line for each other mounted USB volume.
std::vector<FleetTarget> allUsbTargets(const std::string& sysRoot,
                                       std::vector<std::string>* skipped);

// Reads and plans the maker's folder once, then lays out every drive side
// by side from that plan; `results` gets one result a drive, in the order
// given. Says on `out` what each worker does (on a terminal: one line a
// drive, rewritten in place). 0, or the exit status of a maker's folder
// refused before any drive was written (said on `err`).
int assembleFleet(const FleetOptions& options, std::ostream& out, std::ostream& err,
                  std::vector<FleetResult>* results);

// The closing table: drive, device, serial, result and why, bytes, time.
std::string fleetTable(const std::vector<FleetResult>& results);

// One JSON object a drive, as --record appends it (without the line end).
std::string recordLine(const FleetResult& result, const std::string& date);

// Appends one line a result to `path` at once (a single write under an
// exclusive lock, so concurrent runs never interleave their lines). false
// with `why` when it cannot.
bool appendRecord(const std::string& path, const std::vector<FleetResult>& results,
                  std::string* why);

// Lines of the record at `path` that name `serial`, for the warning that a
// stick is laid out again; empty when none (or no record).
std::vector<std::string> recordedBefore(const std::string& path, const std::string& serial);

}  // namespace cvn::drive
