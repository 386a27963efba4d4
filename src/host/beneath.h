// Part of host_common (see paths.h): reading and writing below a folder held
// open, never leaving it. Every path here is relative to a descriptor of that
// folder and is resolved by the kernel with no link followed and no way out
// (the platform's own call where it has one, beneath_kernel.h; otherwise, or
// where a filter forbids that call, one component at a time with O_NOFOLLOW). A link planted on the
// way while we work makes the call fail; it never redirects it.
//
// AtomicFile is the project's one atomic file writer: a temporary file
// created with O_EXCL in the target's own folder, filled, then renamed over
// the target on the same folder descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "host/scoped_fd.h"

namespace host::beneath {

// Opens the folder `rel` below the folder `dirFd` ("" or "." is that folder
// itself) for use as a base of *at calls. -1 with errno set: ELOOP or EXDEV
// for a link or a way out on the path, ENOTDIR for a file on the way, ENOENT.
int openFolder(int dirFd, const std::string& rel);

// Opens the file `rel` below `dirFd` to read it: O_RDONLY | O_NONBLOCK, no
// link followed, not even as its last component. -1 with errno set.
int openForReading(int dirFd, const std::string& rel);

// What an item that is no regular file is, for messages: "a link", "a
// folder", "a FIFO", "a device", "a socket".
std::string kindOf(mode_t mode);

// Reads the regular file open at `fd` (opened O_NONBLOCK): all of it, or
// with `prefixOnly` its first `maxBytes` bytes. nullopt, with `why` (may be
// null) saying so, for anything but a regular file, a read error, or (not
// `prefixOnly`) a file longer than `maxBytes`. Never blocks on a FIFO or a
// device, never reads more than `maxBytes` + 1 bytes.
std::optional<std::string> readRegular(int fd, size_t maxBytes, bool prefixOnly, std::string* why);

// readRegular of the file `rel` below `dirFd`, opened by openForReading (a
// link, even as the last component, is refused as "a link").
std::optional<std::string> readRegularFile(int dirFd, const std::string& rel, size_t maxBytes,
                                           std::string* why, bool prefixOnly = false);

// Splits "a/b/c" into its folder "a/b" ("" for a top-level name) and name "c".
void splitParent(const std::string& rel, std::string* folder, std::string* name);

// The temporary name AtomicFile uses for `name` when asked for a fixed one:
// always the same for the same name, so a writer that was cut off can find
// and remove what it left.
std::string fixedTemporaryName(const std::string& name);

// The target a random temporary name of AtomicFile's stands for:
// "." + the target's name (its first kMaxTemporaryStem bytes) + "." + six
// letters or digits. nullopt for any other name.
inline constexpr size_t kMaxTemporaryStem = 200;
std::optional<std::string> temporaryTarget(const std::string& name);

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file for `name` in the folder `dirFd` (which must
  // stay open until commit) with `mode` (kept best effort where the file
  // system has no modes). `fixedTemporary`: use fixedTemporaryName(name),
  // removing a plain file of that name first; else a random one.
  bool create(int dirFd, const std::string& name, mode_t mode, bool fixedTemporary = false);
  // Appends bytes. false on a failed write.
  bool write(const char* data, size_t size);
  // Flushes (fsync when `durable`), closes and renames the temporary file to
  // its name. A link or file at the name is replaced, never followed.
  bool commit(bool durable = true);

  int fd() const { return fd_.get(); }
  // errno of the step that failed, and what that step was ("create a
  // temporary file", "write", "flush", "rename into place").
  int error() const { return error_; }
  const char* failedStep() const { return step_; }

 private:
  bool fail(const char* step, int err);

  int dirFd_ = -1;
  std::string name_;
  std::string temporary_;
  ScopedFd fd_;
  int error_ = 0;
  const char* step_ = "";
};

struct WriteOptions {
  bool durable = true;          // fsync before the rename
  bool fixedTemporary = false;  // see AtomicFile::create
};

// A whole file written through AtomicFile. On failure `error` (may be null)
// gets "cannot write \"<shownAs>\": <reason>".
bool writeFile(int dirFd, const std::string& name, const std::string& bytes, mode_t mode,
               const std::string& shownAs, std::string* error, WriteOptions options = {});

}  // namespace host::beneath
