// Part of host_common (see paths.h): file-system operations with the
// behaviour the launcher expects of its host: existence only, recursive
// removal and copy, atomic writes. Failures are returned with a reason text;
// nothing throws. A path holding a NUL byte names nothing: it does not exist
// and every operation on it fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace host::files {

// fileExistsAtPath: anything at all (a dangling link counts as nothing).
bool exists(const std::string& path);
// fileExistsAtPath:isDirectory:
bool isDirectory(const std::string& path);
// createDirectoryAtPath:withIntermediateDirectories:YES. true when the folder
// exists afterwards.
bool createDirectory(const std::string& path, std::string* error);
// createFileAtPath:contents:nil: an empty file (replacing one that is there).
bool createEmptyFile(const std::string& path, std::string* error);
// removeItemAtPath:error: the item, a folder with all it holds; a link
// itself, never what it points to. Fails when nothing is there.
bool removeItem(const std::string& path, std::string* error);
// Removes a plain file or a symbolic link; refuses folders.
bool removeFileOrLink(const std::string& path, std::string* error);
// copyItemAtPath:toPath:error: a file or a whole folder, modes kept, links
// copied as links. Fails when something already lies at `to`.
bool copyItem(const std::string& from, const std::string& to, std::string* error);
// The whole file; nullopt when it cannot be read, is not a regular file (a
// FIFO, a device, a socket, a folder: opened without waiting, never read) or
// holds more than `maxBytes` bytes (read no further than that).
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// --- reading from trees we do not own (a drive, a maker's folder) ----------
//
// Whatever lies at the path is opened without waiting (O_NONBLOCK: a FIFO
// does not block the open), checked to be a regular file with fstat, and
// read no further than asked, so a FIFO, a link to /dev/zero or a sparse
// file of gigabytes costs no more time or memory than a small file.

struct ReadLimits {
  // At most this many bytes are read.
  size_t maxBytes = 1 << 20;
  // true: only the first maxBytes are wanted (a picture's header); false:
  // the whole file is wanted, and one larger than maxBytes is refused.
  bool headOnly = false;
  // false: a link in the last place of the path is refused (O_NOFOLLOW).
  bool followLinks = true;
};

struct FileRead {
  enum class Status {
    kOk,          // `bytes` holds the file (or its head)
    kMissing,     // nothing there (ENOENT, ENOTDIR)
    kLink,        // a link, and links were not wanted
    kNotRegular,  // a FIFO, a device, a socket or a folder
    kTooLarge,    // larger than maxBytes while the whole file was wanted
    kFailed,      // could not be opened or read (`error`)
  };
  Status status = Status::kFailed;
  std::string bytes;
  uint64_t size = 0;  // the size fstat gave (regular files)
  mode_t mode = 0;    // the st_mode fstat gave
  int error = 0;      // errno for kMissing and kFailed

  bool ok() const { return status == Status::kOk; }
  // Why it was not read, for a message: "missing", "a FIFO, not a file",
  // "a link", "larger than 1048576 bytes", "Permission denied".
  std::string why() const;
};

// Reads `path`, resolved from the folder descriptor `dirFd` (AT_FDCWD: from
// the working folder, so an absolute path is read as it stands).
FileRead readRegularFileAt(int dirFd, const std::string& path, const ReadLimits& limits);
FileRead readRegularFile(const std::string& path, const ReadLimits& limits);
// What a file type is called in messages: "a FIFO", "a character device",
// "a folder", ...
std::string fileTypeName(mode_t mode);
// Writes through a temporary file in the same folder that takes the mode of
// the file it replaces (0666 less the umask for a new one), fsync, rename.
// The target is never removed first.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error);
// chmod(2): 0 or -1.
int changeMode(const std::string& path, unsigned mode);
// Gives an installed tree modes that no one but its owner can write through,
// whatever the drive it came from showed (exFAT shows 0777 everywhere):
// folders 0755, `executable` 0755, every other file 0644, each less the
// umask. Links are left as they are. false when a mode could not be set.
bool setInstalledModes(const std::string& root, const std::string& executable);
// Makes the owner able to run a file (after a copy off a FAT drive).
bool makeOwnerExecutable(const std::string& path);

}  // namespace host::files
