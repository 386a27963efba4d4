// A file layer for tests: it hands every call to another Files (the real
// one, mostly) and makes a chosen call go wrong, either failing it as the
// system would, touching nothing, or cutting the run short there, as if the
// process had been killed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"

namespace testing_support {

enum class FileOp {
  Exists,
  IsDirectory,
  IsSymbolicLink,
  IsPrivateFile,
  ListFolder,
  ReadFile,
  IsAbsent,
  IsWriteLeftover,
  CreateDirectory,
  CreateEmptyFile,
  CreateFoldersBeneath,
  MakeTemporaryFolder,
  MakeTemporaryFile,
  Rename,
  RemoveItem,
  RemoveFileOrLink,
  RemoveEmptyFolder,
  CopyItem,
  WriteFileAtomically,  // with a mode given or not
  ChangeMode,
  SetInstalledModes,
  MakeOwnerExecutable,
  Lock,
};

const char* nameOf(FileOp op);
// Whether the operation may change the file system (the queries do not).
bool changes(FileOp op);

// Thrown out of the call where a run is cut short. Nothing after that call
// runs in the code under test, as in a killed process; what unwinding
// releases (the deployment lock) the system releases for a killed one too.
struct CutShort {
  FileOp op;
};

class FailingFiles : public host::Files {
 public:
  explicit FailingFiles(host::Files& inner) : inner_(inner) {}

  // The `n`-th call of `op` from now (1: the next one) fails without
  // reaching the file system: false, nullopt, -1 or LockOutcome::Failed,
  // with the error "Input/output error".
  void failCall(FileOp op, int n);
  // The run is cut short at the `n`-th call from now of any operation that
  // changes the file system: before it takes effect, or right after.
  enum class When { Before, After };
  void cutAtChange(int n, When when);
  // Every read of the file at `path` fails from now on, as failCall does.
  void failReadsOf(const std::string& path);
  // No more faults; the counts start again.
  void clear();
  // Every changing call so far, in order, by operation name.
  std::vector<std::string> changesMade() const;

  bool exists(const std::string& path) override;
  bool isDirectory(const std::string& path) override;
  bool isSymbolicLink(const std::string& path) override;
  std::string comparablePath(const std::string& path) override {
    return inner_.comparablePath(path);
  }
  std::optional<std::string> currentDirectory() override { return inner_.currentDirectory(); }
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
                       std::string_view tag) override {
    return inner_.isTemporaryName(name, target, tag);
  }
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
  host::LockOutcome lock(const std::string& path, std::chrono::milliseconds limit,
                         std::chrono::milliseconds pause, host::Clock& clock,
                         std::unique_ptr<host::FileLock>* lock, std::string* error) override;

 private:
  // Counts the call; true when it is to fail (the error is set), throws
  // CutShort when the run ends before it.
  bool enter(FileOp op, std::string* error);
  // Throws CutShort when the run ends right after the call just made.
  void leave(FileOp op);

  host::Files& inner_;
  mutable std::mutex mutex_;
  FileOp failOp_ = FileOp::Exists;
  int failIn_ = 0;  // calls of failOp_ to go; 0: none armed
  int cutIn_ = 0;   // changing calls to go; 0: none armed
  When cutWhen_ = When::Before;
  bool cutPending_ = false;
  std::vector<std::string> changes_;
  std::vector<std::string> unreadable_;
};

}  // namespace testing_support
