// Reading a laid-out drive back against its manifest, as flash tools do:
// every file the manifest lists is flushed, dropped from the page cache so
// the read comes from the drive itself, read whole and compared by size and
// SHA-256.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drive/manifest.h"
#include "drive/progress.h"
#include "drive/report.h"

namespace cvn::drive {

struct ReadBack {
  size_t files = 0;                                             // files read back
  uint64_t bytes = 0;                                           // bytes read back
  std::vector<std::pair<std::string, std::string>> mismatches;  // name, what differs
  // Set when the drive went away during the read-back (what the system
  // said); the files after it were not read.
  std::string gone;
};

// Reads back every file of `manifest` that carries a size and hash, below
// the drive root open at `rootFd`. A file whose size on the drive differs
// from the recorded one is a mismatch at once, without reading it.
ReadBack readBack(int rootFd, const Manifest& manifest, Progress* progress = nullptr);

// `check --verify`: rows in section "verify" for the drive at `path` (its
// root, or the Start.app on it); progress on `terminal` when not null. A
// manifest that is not believed (manifestDistrust, `driveUser` the --user
// given) is nothing to read the drive back against.
void verifyDrive(const std::string& path, Report& report, std::ostream* terminal = nullptr,
                 std::optional<uid_t> driveUser = std::nullopt);

}  // namespace cvn::drive
