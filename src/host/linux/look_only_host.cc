/*
 * Gives a caller a Host that reads the real machine but changes nothing on it. Reads of files,
 * processes and disks pass through to the real services, while file changes and signals are
 * refused, a request to open something is recorded, and queued work runs at once on the calling
 * thread. One object owns the services and points the Host at them. The caller works through that
 * Host, then reads back the collected log text and the recorded start request.
 */
#include "host/look_only_host.h"

#include <cerrno>
#include <map>

#include "host/files.h"
#include "host/linux/bundle.h"
#include "host/linux/disks.h"
#include "host/linux/processes.h"
#include "host/linux/strings_table.h"
#include "host/linux/system.h"

namespace host {
namespace {

// Keeps the three kinds of output in one string, in the order of the calls. It has no lock, so
// calls must not overlap.
class MemoryLog : public Log {
 public:
  void nslog(std::string_view text) override {
    text_.append(text);
    // Ends the line unless the text already does; an empty text gives an empty line.
    if (text.empty() || text.back() != '\n') text_ += '\n';
  }
  void out(std::string_view bytes) override { text_.append(bytes); }
  void err(std::string_view bytes) override { text_.append(bytes); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Starts nothing but reports success, so the caller carries on as after a real start. A later
// request replaces the earlier one, and no value means that nothing was asked for.
class RecordingOpener : public Opener {
 public:
  bool open(const std::vector<std::string>& arguments) override {
    arguments_ = arguments;
    return true;
  }
  const std::optional<std::vector<std::string>>& arguments() const { return arguments_; }

 private:
  std::optional<std::vector<std::string>> arguments_;
};

// The work has finished by the time async() returns. Work that queues more work runs it nested,
// before its own remaining steps, and a caller must not hold a plain mutex that the work also
// takes.
class InlineQueue : public SerialQueue {
 public:
  explicit InlineQueue(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void async(std::function<void()> work) override { work(); }

 private:
  std::string label_;
};

class InlineDispatch : public Dispatch {
 public:
  void asyncMain(std::function<void()> work) override { work(); }
  std::shared_ptr<SerialQueue> createSerialQueue(const std::string& label) override {
    return std::make_shared<InlineQueue>(label);
  }
  // The termination request is dropped, so the process that is looking goes on.
  void terminateAfterDelay0() override {}
};

// Listings come from the real process table; the two calls that would end or signal a process fail
// without reaching it.
class LookOnlyProcesses : public Processes {
 public:
  explicit LookOnlyProcesses(const std::string& procRoot) : real_(procRoot) {}
  std::vector<RunningApplication> runningApplications() override {
    return real_.runningApplications();
  }
  std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& id) override {
    return real_.runningApplicationsWithBundleIdentifier(id);
  }
  bool forceTerminate(int32_t) override { return false; }
  std::vector<ProcessEntry> processTable() override { return real_.processTable(); }
  int kill(int32_t, int, int* error) override {
    // Fails as the kernel does for a process one may not signal: -1, with the reason in `error`
    // (which may be null) and not in errno.
    if (error) *error = EPERM;
    return -1;
  }

 private:
  ProcProcesses real_;
};

// The drive walk, done once for each path and device: check asks for the
// device type and for the device information of the same bundle, and each
// would read mountinfo and walk sysfs again. A look sees the drive as it is
// at one moment, so each answer is kept for the look's life; the lines the
// walk logged are logged again with every answer, as a second walk would.
class OnceWalkedDisks : public Disks {
 public:
  // The real walk gets walkLog_ in place of the caller's log, so its lines can be kept with the
  // answer. `log` may be null, and then they are not passed on.
  OnceWalkedDisks(const Paths& paths, Log* log) : real_(paths, &walkLog_), log_(log) {}

  MountedFrom mountedFrom(const std::string& path) override {
    auto found = mounts_.find(path);
    // The key is the path as spelled, so two spellings of one folder are looked up separately.
    if (found == mounts_.end()) found = mounts_.emplace(path, real_.mountedFrom(path)).first;
    return found->second;
  }
  bool diskExists(const MountedFrom& device) override { return real_.diskExists(device); }
  std::optional<DiskDescription> copyDescription(const MountedFrom& device) override {
    // The NULs keep neighbouring fields from running together, as a Linux path cannot contain one.
    // Device "sdb1", 8:17, on "/media/a" gives "sdb1", NUL, "8:17", NUL, "/media/a".
    std::string key = device.deviceName + '\0' + std::to_string(device.major) + ':' +
                      std::to_string(device.minor) + '\0' + device.mountPoint;
    auto found = descriptions_.find(key);
    if (found == descriptions_.end()) {
      // Emptied first, so that the text kept below belongs to this walk alone.
      walkLog_.text.clear();
      // Braces evaluate their items from left to right: the walk runs first, and the text is
      // copied after the walk has filled it. A call with parentheses would not promise that order.
      Described described{real_.copyDescription(device), walkLog_.text};
      found = descriptions_.emplace(std::move(key), std::move(described)).first;
    }
    // Passed on with out(), which adds no line end, so the bytes arrive just as the walk wrote
    // them.
    if (log_ && !found->second.logged.empty()) log_->out(found->second.logged);
    return found->second.description;
  }
  bool bsdNameMatching(const std::string& bsdName) override {
    return real_.bsdNameMatching(bsdName);
  }
  bool registryHasEntry(const std::string& bsdName) override {
    return real_.registryHasEntry(bsdName);
  }
  std::optional<int32_t> searchRegistryProperty(const std::string& bsdName,
                                                const std::string& key) override {
    return real_.searchRegistryProperty(bsdName, key);
  }

 private:
  // What the real walk logs (it writes with out() alone), to be passed on.
  struct WalkLog : public Log {
    void nslog(std::string_view line) override { text.append(line); }
    void out(std::string_view bytes) override { text.append(bytes); }
    void err(std::string_view bytes) override { text.append(bytes); }
    std::string text;
  };
  // One kept answer. A walk that found no description is kept too, so it is not repeated.
  struct Described {
    std::optional<DiskDescription> description;
    std::string logged;
  };

  // Must stay declared before real_, which is given its address: members are built in this order
  // and destroyed in reverse.
  WalkLog walkLog_;
  LinuxDisks real_;
  Log* log_;
  std::map<std::string, MountedFrom> mounts_;
  std::map<std::string, Described> descriptions_;
};

// The real file system to read; every change is refused and nothing is
// written.
class LookOnlyFiles : public RealFiles {
 public:
  // What is not overridden here reaches RealFiles and acts for real, so a new method there that
  // changes something needs its refusal in this class.
  bool createDirectory(const std::string&, std::string* error) override { return refuse(error); }
  bool createEmptyFile(const std::string&, std::string* error) override { return refuse(error); }
  bool createFoldersBeneath(const std::string&, const std::string&, unsigned,
                            std::vector<std::string>*, std::string* error) override {
    return refuse(error);
  }
  std::optional<std::string> makeTemporaryFolder(const std::string&, std::string_view,
                                                 std::string* error) override {
    // Called for the message alone; the empty optional is what tells the caller of the failure.
    refuse(error);
    return std::nullopt;
  }
  std::optional<std::string> makeTemporaryFile(const std::string&, std::string_view,
                                               std::string* error) override {
    refuse(error);
    return std::nullopt;
  }
  bool rename(const std::string&, const std::string&, std::string* error) override {
    return refuse(error);
  }
  bool removeItem(const std::string&, std::string* error) override { return refuse(error); }
  bool removeFileOrLink(const std::string&, std::string* error) override { return refuse(error); }
  bool removeEmptyFolder(const std::string&, std::string* error) override { return refuse(error); }
  bool copyItem(const std::string&, const std::string&, std::string* error) override {
    return refuse(error);
  }
  bool writeFileAtomically(const std::string&, const std::string&, std::string* error) override {
    return refuse(error);
  }
  bool writeFileAtomicallyWithMode(const std::string&, const std::string&, unsigned,
                                   std::string* error) override {
    return refuse(error);
  }
  int changeMode(const std::string&, unsigned) override {
    // There is no error string to fill here, so errno carries the reason, the one a read-only file
    // system gives.
    errno = EROFS;
    return -1;
  }
  bool setInstalledModes(const std::string&, const std::string&) override { return false; }
  bool makeOwnerExecutable(const std::string&) override { return false; }
  LockOutcome lock(const std::string&, std::chrono::milliseconds, std::chrono::milliseconds, Clock&,
                   std::unique_ptr<FileLock>*, std::string* error) override {
    // Refused at once: neither waiting time is used, and the caller's lock pointer is left as it
    // was.
    refuse(error);
    return LockOutcome::Failed;
  }

 private:
  // Returns false so that a bool method can refuse and return in one statement. `error` may be
  // null.
  static bool refuse(std::string* error) {
    if (error) *error = "looking only: nothing is written";
    return false;
  }
};

// host_ holds plain pointers to the other members, so the object must stay at one address;
// create() builds it on the heap and hands out the pointer.
class LinuxLookOnlyHost : public LookOnlyHost {
 public:
  explicit LinuxLookOnlyHost(const Paths& paths)
      : system_(paths.home),
        bundle_(paths.executablePath, system_.preferredLanguages()),
        processes_(paths.procRoot),
        disks_(host_.paths, &log_) {
    // disks_ was given a reference to host_.paths while that was still empty. This fills the same
    // object, so the real paths are seen through that reference from here on.
    host_.paths = paths;
    host_.log = &log_;
    host_.bundle = &bundle_;
    host_.files = &files_;
    host_.system = &system_;
    host_.processes = &processes_;
    host_.disks = &disks_;
    host_.opener = &opener_;
    host_.dispatch = &dispatch_;
  }
  Host& host() override { return host_; }
  const std::string& logText() const override { return log_.text(); }
  const std::optional<std::vector<std::string>>& requestedStart() const override {
    return opener_.arguments();
  }
  std::optional<std::map<std::string, std::string>> stringsTable(const std::string& path) override {
    return readStringsTable(path);
  }

 private:
  // The order of these members matters: bundle_ is built from system_'s languages, and disks_
  // takes references to host_.paths and log_, so those three come first.
  Host host_;
  MemoryLog log_;
  LinuxSystem system_;
  FolderBundle bundle_;
  LookOnlyFiles files_;
  LookOnlyProcesses processes_;
  OnceWalkedDisks disks_;  // reads host_.paths, which lives as long as it does
  RecordingOpener opener_;
  InlineDispatch dispatch_;
};

}  // namespace

std::unique_ptr<LookOnlyHost> LookOnlyHost::create(const Paths& paths) {
  return std::make_unique<LinuxLookOnlyHost>(paths);
}

}  // namespace host
