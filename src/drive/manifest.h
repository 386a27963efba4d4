// The manifest `.cvn-drive-manifest` at a drive root: what `cvn-drive
// assemble` made there, so a later run replaces and removes those items and
// nothing else, and `check --verify` can read every file back.
//
// Format (version 2), UTF-8 text, lines ending in LF:
//   cvn-drive manifest 2
//   # comment lines
//   state complete              or "state unfinished": a journal written
//                               before the files it names
//   user 1000 alice             the --user the drive was laid out for
//   folder NAME
//   file SIZE SHA256 NAME       SHA256 as 64 lower-case hex digits
//   file - - NAME               a file not written yet (journal)
// NAME is the rest of the line, relative to the drive root, with "\\" for a
// backslash and "\xHH" for each byte below 0x20 and 0x7f. One escaped name a
// line (rather than NUL-separated names) keeps the manifest a text a maker
// can read and diff, lets a line carry the size and hash beside its name, and
// lets a cut-short last line be told (it has no LF) and dropped.
//
// Version 1, written before: an optional "#" line, then one name a line,
// unescaped. A name holding a line feed was split there, so a version 1
// manifest is read with care (see parseManifest).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "drive/file_system.h"

namespace cvn::drive {

inline constexpr const char* kManifestName = ".cvn-drive-manifest";
inline constexpr int kManifestVersion = 2;

struct ManifestEntry {
  bool folder = false;
  // Files whose content is known (version 2, written to the end).
  std::optional<uint64_t> size;
  std::string sha256;  // 64 hex digits, or empty
};

struct ManifestUser {
  uid_t uid = 0;
  std::string name;
};

struct Manifest {
  int version = kManifestVersion;
  bool complete = true;  // false: a journal of a run that did not finish
  std::optional<ManifestUser> user;
  std::map<std::string, ManifestEntry> entries;  // relative path -> entry
};

// Whether `name` can be written into a manifest line and laid out: no byte
// below 0x20 and no 0x7f.
bool holdsControlCharacter(const std::string& name);

// `name` as a manifest line holds it: "\\" for a backslash, "\xHH" for a
// control character. Also how messages show names.
std::string escapeName(const std::string& name);

// A relative path that stays below the drive root, in its plain form ("a/b",
// no ".", "..", empty part or trailing slash); nullopt otherwise.
std::optional<std::string> safeRelative(const std::string& text);

std::string formatManifest(const Manifest& manifest);

// The line (with its LF) that holds `entry` for `name` in a manifest; a
// journal gets one appended for each file as it is written, and a later
// line for a name stands over an earlier one.
std::string manifestLine(const std::string& name, const ManifestEntry& entry);

// Reads either version; entries whose names leave the drive root are left
// out. Of a version 1 manifest only what an unsplit name gives is kept: a
// file at the top level only when it is autorun.sh, any other file only when
// the folder holding it is listed too (a name split at a line feed gives a
// top-level piece, which is never taken for ours). nullopt for text that is
// no manifest of either kind (a version line of an unknown version).
// Without `withEntries` only the version, the state and the user are read
// (`entries` stays empty).
std::optional<Manifest> parseManifest(const std::string& text, bool withEntries = true);

// The manifest at `driveRoot`, read without following a link and no further
// than a manifest can be long; nullopt when there is none or it cannot be
// read.
std::optional<Manifest> readManifestAt(const std::string& driveRoot);

// The user the drive at `driveRoot` was laid out for (assemble --user), when
// its manifest names one.
std::optional<ManifestUser> manifestUser(const std::string& driveRoot);

// Why the manifest found at the drive root open at `rootFd` (`manifest` its
// own fstat) cannot be believed: someone but the maker could have written
// it. It is believed only when its owner is root, the user running now,
// `driveUser` (whom the drive is laid out or judged for) or, on FAT and
// exFAT, which keep no owners, the user the drive is mounted for (uid=);
// and neither it nor the drive root is writable by group or others. Empty
// when it can be believed. assemble and check both ask this.
std::string manifestDistrust(int rootFd, const struct stat& manifest,
                             const std::optional<FileSystem>& fileSystem,
                             std::optional<uid_t> driveUser);

struct DriveManifest {
  std::optional<Manifest> manifest;  // nullopt: none, or it cannot be read
  std::string distrust;              // why it is not believed; empty: it is
};

// The manifest at `driveRoot`, as readManifestAt reads it, and whether it
// can be believed (manifestDistrust); `withEntries` as for parseManifest.
DriveManifest readDriveManifest(const std::string& driveRoot, std::optional<uid_t> driveUser,
                                bool withEntries = true);

}  // namespace cvn::drive
