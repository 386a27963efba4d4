/*
 * Passes file operations on to another file layer and makes chosen ones go wrong. A call first
 * goes through enter, which records changing operations, runs down the countdowns and then throws
 * CutShort, tells the method to report failure, or lets it go on. After the inner call a changing
 * operation goes through leave, which throws if the run was to end just after the change. The
 * countdowns, the record and the unreadable paths are shared by all calls under one mutex, which
 * is not held while the inner layer works.
 */
#include "support/failing_files.h"

#include <algorithm>

namespace testing_support {

namespace {
constexpr const char* kFailure = "Input/output error";
}

// These strings are what changesMade returns, so altering one alters the record. The switch has no
// default, which lets a compiler warn about an operation without a name; "?" is only reached by a
// value outside the enumeration.
const char* nameOf(FileOp op) {
  switch (op) {
    case FileOp::Exists:
      return "exists";
    case FileOp::IsDirectory:
      return "isDirectory";
    case FileOp::IsSymbolicLink:
      return "isSymbolicLink";
    case FileOp::IsPrivateFile:
      return "isPrivateFile";
    case FileOp::ListFolder:
      return "listFolder";
    case FileOp::ReadFile:
      return "readFile";
    case FileOp::IsAbsent:
      return "isAbsent";
    case FileOp::IsWriteLeftover:
      return "isWriteLeftover";
    case FileOp::CreateDirectory:
      return "createDirectory";
    case FileOp::CreateEmptyFile:
      return "createEmptyFile";
    case FileOp::CreateFoldersBeneath:
      return "createFoldersBeneath";
    case FileOp::MakeTemporaryFolder:
      return "makeTemporaryFolder";
    case FileOp::MakeTemporaryFile:
      return "makeTemporaryFile";
    case FileOp::Rename:
      return "rename";
    case FileOp::RemoveItem:
      return "removeItem";
    case FileOp::RemoveFileOrLink:
      return "removeFileOrLink";
    case FileOp::RemoveEmptyFolder:
      return "removeEmptyFolder";
    case FileOp::CopyItem:
      return "copyItem";
    case FileOp::WriteFileAtomically:
      return "writeFileAtomically";
    case FileOp::ChangeMode:
      return "changeMode";
    case FileOp::SetInstalledModes:
      return "setInstalledModes";
    case FileOp::MakeOwnerExecutable:
      return "makeOwnerExecutable";
    case FileOp::Lock:
      return "lock";
  }
  return "?";
}

// Queries are listed by name and the rest counts as changing, Lock included. A new query must be
// added to the list, or it would enter the record and use up a step of cutAtChange.
bool changes(FileOp op) {
  switch (op) {
    case FileOp::Exists:
    case FileOp::IsDirectory:
    case FileOp::IsSymbolicLink:
    case FileOp::IsPrivateFile:
    case FileOp::ListFolder:
    case FileOp::ReadFile:
    case FileOp::IsAbsent:
    case FileOp::IsWriteLeftover:
      return false;
    default:
      return true;
  }
}

// One such fault can be armed at a time, a second call replacing the first. With Rename and 2, the
// next rename goes through, the one after it fails, and later ones work again; 0 arms nothing.
void FailingFiles::failCall(FileOp op, int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  failOp_ = op;
  failIn_ = n;
}

// Paths add up until clear and are compared as exact strings, so another spelling of the same file
// is not matched.
void FailingFiles::failReadsOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  unreadable_.push_back(path);
}

// Uses a countdown of its own, apart from the one failCall sets, and counts changing operations of
// whatever kind.
void FailingFiles::cutAtChange(int n, When when) {
  std::lock_guard<std::mutex> lock(mutex_);
  cutIn_ = n;
  cutWhen_ = when;
}

// Empties the record of changes as well, so changesMade has to be read before this. failOp_ and
// cutWhen_ keep their values, which mean nothing while the counts are 0.
void FailingFiles::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  failIn_ = 0;
  cutIn_ = 0;
  cutPending_ = false;
  changes_.clear();
  unreadable_.clear();
}

std::vector<std::string> FailingFiles::changesMade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

bool FailingFiles::enter(FileOp op, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (changes(op)) {
    // Recorded before the outcome is decided, so a call that is then failed or cut short is in the
    // list too.
    changes_.push_back(nameOf(op));
    // Armed with 3, the count goes to 2 and 1 on the first two changing calls and fires at 0 on
    // the third. The test for > 0 keeps it from firing again.
    if (cutIn_ > 0 && --cutIn_ == 0) {
      if (cutWhen_ == When::Before) throw CutShort{op};
      // The change has to happen first, so the throw is left to leave.
      cutPending_ = true;
    }
  }
  // The operation is compared before the count is lowered, so calls of other operations do not use
  // it up.
  if (failIn_ > 0 && op == failOp_ && --failIn_ == 0) {
    // Operations without an error parameter pass null here.
    if (error) *error = kFailure;
    return true;
  }
  return false;
}

// Runs whether the inner call succeeded or not. When it throws, the inner result is lost to the
// caller, as it would be to a killed process; `op` only labels the exception.
void FailingFiles::leave(FileOp op) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cutPending_) {
    // Cleared before the throw, so one armed cut ends one call only.
    cutPending_ = false;
    throw CutShort{op};
  }
}

// Queries have no call to leave, because enter sets a pending cut for changing operations only. A
// failed query answers false, here the same as for a path that does not exist.
bool FailingFiles::exists(const std::string& path) {
  if (enter(FileOp::Exists, nullptr)) return false;
  return inner_.exists(path);
}

bool FailingFiles::isDirectory(const std::string& path) {
  if (enter(FileOp::IsDirectory, nullptr)) return false;
  return inner_.isDirectory(path);
}

bool FailingFiles::isSymbolicLink(const std::string& path) {
  if (enter(FileOp::IsSymbolicLink, nullptr)) return false;
  return inner_.isSymbolicLink(path);
}

bool FailingFiles::isPrivateFile(const std::string& path) {
  if (enter(FileOp::IsPrivateFile, nullptr)) return false;
  return inner_.isPrivateFile(path);
}

// A failure looks like an empty folder to the caller, since there is no way to report an error.
std::vector<std::string> FailingFiles::listFolder(const std::string& path) {
  if (enter(FileOp::ListFolder, nullptr)) return {};
  return inner_.listFolder(path);
}

bool FailingFiles::isWriteLeftover(const std::string& folder, const std::string& name,
                                   const std::function<bool(std::string_view target)>& isTarget) {
  // Failing, it cannot tell: not a leftover, so nothing is removed.
  if (enter(FileOp::IsWriteLeftover, nullptr)) return false;
  return inner_.isWriteLeftover(folder, name, isTarget);
}

// The changing calls below share this shape: enter, the inner call, leave, then the result. The
// result is held in a variable because leave must come after the change and before the return.
bool FailingFiles::createDirectory(const std::string& path, std::string* error) {
  if (enter(FileOp::CreateDirectory, error)) return false;
  bool done = inner_.createDirectory(path, error);
  leave(FileOp::CreateDirectory);
  return done;
}

bool FailingFiles::createEmptyFile(const std::string& path, std::string* error) {
  if (enter(FileOp::CreateEmptyFile, error)) return false;
  bool done = inner_.createEmptyFile(path, error);
  leave(FileOp::CreateEmptyFile);
  return done;
}

// An injected failure returns before `made` is touched.
bool FailingFiles::createFoldersBeneath(const std::string& base, const std::string& rel,
                                        unsigned mode, std::vector<std::string>* made,
                                        std::string* error) {
  if (enter(FileOp::CreateFoldersBeneath, error)) return false;
  bool done = inner_.createFoldersBeneath(base, rel, mode, made, error);
  leave(FileOp::CreateFoldersBeneath);
  return done;
}

// Cut short after the call, the folder may exist while its name is lost with the exception, so the
// caller cannot remove it by name.
std::optional<std::string> FailingFiles::makeTemporaryFolder(const std::string& target,
                                                             std::string_view tag,
                                                             std::string* error) {
  if (enter(FileOp::MakeTemporaryFolder, error)) return std::nullopt;
  auto made = inner_.makeTemporaryFolder(target, tag, error);
  leave(FileOp::MakeTemporaryFolder);
  return made;
}

std::optional<std::string> FailingFiles::makeTemporaryFile(const std::string& target,
                                                           std::string_view tag,
                                                           std::string* error) {
  if (enter(FileOp::MakeTemporaryFile, error)) return std::nullopt;
  auto made = inner_.makeTemporaryFile(target, tag, error);
  leave(FileOp::MakeTemporaryFile);
  return made;
}

bool FailingFiles::rename(const std::string& from, const std::string& to, std::string* error) {
  if (enter(FileOp::Rename, error)) return false;
  bool done = inner_.rename(from, to, error);
  leave(FileOp::Rename);
  return done;
}

bool FailingFiles::removeItem(const std::string& path, std::string* error) {
  if (enter(FileOp::RemoveItem, error)) return false;
  bool done = inner_.removeItem(path, error);
  leave(FileOp::RemoveItem);
  return done;
}

bool FailingFiles::removeFileOrLink(const std::string& path, std::string* error) {
  if (enter(FileOp::RemoveFileOrLink, error)) return false;
  bool done = inner_.removeFileOrLink(path, error);
  leave(FileOp::RemoveFileOrLink);
  return done;
}

bool FailingFiles::removeEmptyFolder(const std::string& path, std::string* error) {
  if (enter(FileOp::RemoveEmptyFolder, error)) return false;
  bool done = inner_.removeEmptyFolder(path, error);
  leave(FileOp::RemoveEmptyFolder);
  return done;
}

bool FailingFiles::copyItem(const std::string& from, const std::string& to, std::string* error) {
  if (enter(FileOp::CopyItem, error)) return false;
  bool done = inner_.copyItem(from, to, error);
  leave(FileOp::CopyItem);
  return done;
}

// Two faults can apply: the countdown from failCall, then the list from failReadsOf. A read of a
// listed path still uses up a step of the countdown.
std::optional<std::string> FailingFiles::readFile(const std::string& path, size_t maxBytes,
                                                  std::string* why) {
  if (enter(FileOp::ReadFile, why)) return std::nullopt;
  {
    // enter has given the mutex up again, so it is taken anew for the list; the block ends before
    // the inner read, which runs without it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(unreadable_.begin(), unreadable_.end(), path) != unreadable_.end()) {
      if (why) *why = kFailure;
      return std::nullopt;
    }
  }
  return inner_.readFile(path, maxBytes, why);
}

bool FailingFiles::isAbsent(const std::string& path) {
  // Failing, it cannot tell: not absent.
  if (enter(FileOp::IsAbsent, nullptr)) return false;
  return inner_.isAbsent(path);
}

bool FailingFiles::writeFileAtomically(const std::string& path, const std::string& bytes,
                                       std::string* error) {
  if (enter(FileOp::WriteFileAtomically, error)) return false;
  bool done = inner_.writeFileAtomically(path, bytes, error);
  leave(FileOp::WriteFileAtomically);
  return done;
}

// Counts as the same operation as writeFileAtomically. With failCall set to 2, one plain write
// followed by one with a mode makes this one fail.
bool FailingFiles::writeFileAtomicallyWithMode(const std::string& path, const std::string& bytes,
                                               unsigned mode, std::string* error) {
  if (enter(FileOp::WriteFileAtomically, error)) return false;
  bool done = inner_.writeFileAtomicallyWithMode(path, bytes, mode, error);
  leave(FileOp::WriteFileAtomically);
  return done;
}

int FailingFiles::changeMode(const std::string& path, unsigned mode) {
  if (enter(FileOp::ChangeMode, nullptr)) return -1;
  int result = inner_.changeMode(path, mode);
  leave(FileOp::ChangeMode);
  return result;
}

// There is no error parameter, so an injected failure shows only as false.
bool FailingFiles::setInstalledModes(const std::string& root, const std::string& executable) {
  if (enter(FileOp::SetInstalledModes, nullptr)) return false;
  bool done = inner_.setInstalledModes(root, executable);
  leave(FileOp::SetInstalledModes);
  return done;
}

bool FailingFiles::makeOwnerExecutable(const std::string& path) {
  if (enter(FileOp::MakeOwnerExecutable, nullptr)) return false;
  bool done = inner_.makeOwnerExecutable(path);
  leave(FileOp::MakeOwnerExecutable);
  return done;
}

// Taking the lock is a step in cutAtChange and in the record. An injected failure returns at once,
// without waiting for `limit`, and leaves `*lock` as it was.
host::LockOutcome FailingFiles::lock(const std::string& path, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds pause, host::Clock& clock,
                                     std::unique_ptr<host::FileLock>* lock, std::string* error) {
  if (enter(FileOp::Lock, error)) return host::LockOutcome::Failed;
  host::LockOutcome outcome = inner_.lock(path, limit, pause, clock, lock, error);
  leave(FileOp::Lock);
  return outcome;
}

}  // namespace testing_support
