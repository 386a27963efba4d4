// Part of host_common (see paths.h): file-system operations with the
// behaviour the launcher expects of its host: existence only, recursive
// removal and copy, atomic writes. Failures are returned with a reason text;
// nothing throws. A path holding a NUL byte names nothing: it does not exist
// and every operation on it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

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
// A file to be read as far as needed and never waited on: opened with
// O_NONBLOCK (and, unless `followLinks`, O_NOFOLLOW: a link as its last
// component is refused),
// checked to be a regular file, then read as host::beneath::readRegular
// does. nullopt with `why` (may be null): "a FIFO, not a plain file", "a
// link", "larger than N bytes", or the system's reason.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes,
                                           std::string* why = nullptr, bool prefixOnly = false,
                                           bool followLinks = false);
// Writes through a temporary file in the same folder that takes the mode of
// the file it replaces (0666 less the umask for a new one), fsync, rename.
// The target is never removed first.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error);
// The same with the file's mode given: exactly `mode` (no umask), and a file
// system that cannot set it fails the write.
bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode,
                         std::string* error);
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

namespace host {

// The Files of the real file system: host::files above, and POSIX's
// temporary names, renames and advisory locks. It keeps no state; one
// object serves every thread.
class RealFiles : public Files {
 public:
  bool exists(const std::string& path) override;
  bool isDirectory(const std::string& path) override;
  bool isSymbolicLink(const std::string& path) override;
  std::string comparablePath(const std::string& path) override;
  std::optional<std::string> currentDirectory() override;
  bool isPrivateFile(const std::string& path) override;
  std::vector<std::string> listFolder(const std::string& path) override;
  bool createDirectory(const std::string& path, std::string* error) override;
  bool createEmptyFile(const std::string& path, std::string* error) override;
  bool createFoldersBeneath(const std::string& base, const std::string& rel, unsigned mode,
                            std::vector<std::string>* made, std::string* error) override;
  std::optional<std::string> makeTemporaryFolder(const std::string& target, std::string_view tag,
                                                 std::string* error) override;
  std::optional<std::string> makeTemporaryFile(const std::string& target, std::string_view tag,
                                               std::string* error) override;
  bool isTemporaryName(std::string_view name, std::string_view target,
                       std::string_view tag) override;
  bool isWriteLeftover(const std::string& folder, const std::string& name,
                       const std::function<bool(std::string_view target)>& isTarget) override;
  bool rename(const std::string& from, const std::string& to, std::string* error) override;
  bool removeItem(const std::string& path, std::string* error) override;
  bool removeFileOrLink(const std::string& path, std::string* error) override;
  bool removeEmptyFolder(const std::string& path, std::string* error) override;
  bool copyItem(const std::string& from, const std::string& to, std::string* error) override;
  std::optional<std::string> readFile(const std::string& path, size_t maxBytes,
                                      std::string* why) override;
  bool isAbsent(const std::string& path) override;
  bool writeFileAtomically(const std::string& path, const std::string& bytes,
                           std::string* error) override;
  bool writeFileAtomicallyWithMode(const std::string& path, const std::string& bytes, unsigned mode,
                                   std::string* error) override;
  int changeMode(const std::string& path, unsigned mode) override;
  bool setInstalledModes(const std::string& root, const std::string& executable) override;
  bool makeOwnerExecutable(const std::string& path) override;
  LockOutcome lock(const std::string& path, std::chrono::milliseconds limit,
                   std::chrono::milliseconds pause, Clock& clock, std::unique_ptr<FileLock>* lock,
                   std::string* error) override;
};

}  // namespace host
