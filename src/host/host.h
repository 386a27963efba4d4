// The operating-system services the launcher relies on. The launcher's own
// logic (src/launcher) sees the system only through these interfaces and
// through host_common, the small library beside them (files.h, plist.h,
// paths.h, bundle_layout.h, text.h, scoped_fd.h) that every layer links; the
// real implementations live in src/host/linux, src/host/headless and
// src/host/gtk. Every method says what it gives on failure; none throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Every place the system has a fixed idea of. The defaults are the real
// places; the launcher binary always uses them, tests point them elsewhere.
struct Paths {
  std::string procRoot = "/proc";
  // Prefix for "/proc/self/mountinfo" and "/sys" when classifying drives,
  // as util-linux `lsblk --sysroot` does. Empty: the real root.
  std::string sysRoot;
  // Empty: $HOME, else the password database.
  std::string home;
  std::string socketPath = "/tmp/cvn_backend_server_control_channel";
  // Empty: the file mapped for the running program (what /proc/self/exe
  // names when it was started directly, not through its loader).
  std::string executablePath;
};

// --- log -------------------------------------------------------------------

class Log {
 public:
  virtual ~Log() = default;
  // One line of the system log (NSLog). A text ending in "\n" gets no second
  // line end.
  virtual void nslog(std::string_view text) = 0;
  // Bytes written to standard output or standard error exactly as given.
  virtual void out(std::string_view bytes) = 0;
  virtual void err(std::string_view bytes) = 0;
};

// --- main bundle -----------------------------------------------------------

class Bundle {
 public:
  virtual ~Bundle() = default;
  // Full path of the running executable; nullopt when it cannot be found.
  virtual std::optional<std::string> executablePath() = 0;
  // The X.app folder that holds Contents/MacOS/<exe>, else the executable's
  // folder.
  virtual std::string bundlePath() = 0;
  // Contents/Resources/<name>.<type>; without a type the name carries its
  // extension. nullopt when nothing is there or the name is empty.
  virtual std::optional<std::string> pathForResource(const std::string& name,
                                                     const std::optional<std::string>& type) = 0;
  // A value of Contents/Info.plist, localised through
  // <lang>.lproj/InfoPlist.strings when `localized`; nullopt when absent.
  virtual std::optional<std::string> infoValue(const std::string& key, bool localized) = 0;
  // The name a file manager shows for a path (a bundle without ".app").
  virtual std::string displayNameAtPath(const std::string& path) = 0;
  // localizedStringForKey:value:table: with the default table. A key the
  // table lacks gives `value`, or the key itself when `value` is empty.
  virtual std::string localizedString(const std::string& key, const std::string& value) = 0;
};

// --- user environment ------------------------------------------------------

class System {
 public:
  virtual ~System() = default;
  // The home folder, no trailing "/".
  virtual std::string homeDirectory() = 0;
  // Preferred languages as tags ("en", "zh-Hans"), most preferred first;
  // may be empty.
  virtual std::vector<std::string> preferredLanguages() = 0;
  // An environment variable of the user's session; nullopt when unset.
  virtual std::optional<std::string> environmentVariable(const std::string& name) = 0;
  // The user's own folder for run-time files such as locks (on Linux
  // $XDG_RUNTIME_DIR), no trailing "/"; nullopt when there is none that is
  // safe to use: it must be an absolute path to a folder owned by the user
  // that neither group nor others can write.
  virtual std::optional<std::string> runtimeDirectory() = 0;
};

// --- files -------------------------------------------------------------------

class Clock;

// A lock taken through Files::lock; released when the object goes, and by
// the system should the process end while holding it.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

enum class LockOutcome { Taken, TimedOut, Failed };

// The file-system operations the launcher's logic uses. Paths are plain
// strings; a path holding a NUL byte names nothing. Failures come back as
// false, nullopt or -1, with a reason in `error` where one is asked for.
class Files {
 public:
  virtual ~Files() = default;
  // fileExistsAtPath: anything at all (a dangling link counts as nothing).
  virtual bool exists(const std::string& path) = 0;
  // fileExistsAtPath:isDirectory:
  virtual bool isDirectory(const std::string& path) = 0;
  // Whether a symbolic link itself lies at `path`.
  virtual bool isSymbolicLink(const std::string& path) = 0;
  // The path made absolute, "." and ".." resolved and links followed as far
  // as it exists, no trailing "/": two spellings of one place compare equal.
  virtual std::string comparablePath(const std::string& path) = 0;
  // The process's working folder; nullopt when it cannot be told.
  virtual std::optional<std::string> currentDirectory() = 0;
  // Whether `path` is a plain file (not a link) of the process's own user
  // that neither group nor others can write: one no one else can have
  // written.
  virtual bool isPrivateFile(const std::string& path) = 0;
  // The names in a folder ("." and ".." left out), in no set order; empty
  // when it cannot be read.
  virtual std::vector<std::string> listFolder(const std::string& path) = 0;
  // createDirectoryAtPath:withIntermediateDirectories:YES. true when the
  // folder exists afterwards.
  virtual bool createDirectory(const std::string& path, std::string* error) = 0;
  // createFileAtPath:contents:nil: an empty file (replacing one that is there).
  virtual bool createEmptyFile(const std::string& path, std::string* error) = 0;
  // Makes the missing folders of `rel` (relative, no "..") below the folder
  // `base`, each new one with exactly `mode`, walking from a descriptor of
  // `base`: no link on the way is followed and nothing outside `base` is
  // made. `made` (may be null) gets the paths of the folders made, outermost
  // first. false, with the reason in `error`, when one cannot be made or
  // something else (a link, a file) stands on the way.
  virtual bool createFoldersBeneath(const std::string& base, const std::string& rel, unsigned mode,
                                    std::vector<std::string>* made, std::string* error) = 0;
  // A fresh folder (mode 0700) or empty file (mode 0600) beside `target`, in
  // the same folder, named "." + target's name + `tag` + six letters or
  // digits; its path, or nullopt.
  virtual std::optional<std::string> makeTemporaryFolder(const std::string& target,
                                                         std::string_view tag,
                                                         std::string* error) = 0;
  virtual std::optional<std::string> makeTemporaryFile(const std::string& target,
                                                       std::string_view tag,
                                                       std::string* error) = 0;
  // Whether `name` is one that makeTemporaryFolder or makeTemporaryFile
  // gives a temporary item made beside the item named `target` with `tag`.
  virtual bool isTemporaryName(std::string_view name, std::string_view target,
                               std::string_view tag) = 0;
  // Whether `name`, an item in `folder`, is a temporary file of the atomic
  // writer's (writeFileAtomically, either form) that a write cut off left
  // there, for a target in that folder whose name `isTarget` accepts (a name
  // too long for the temporary's own is handed over as far as it keeps it).
  // Only a plain file of the process's own user named as the writer names
  // its temporaries is one; a folder, a link or another user's file never
  // is, whatever its name. The write it belonged to never took effect, so
  // removing it loses nothing.
  virtual bool isWriteLeftover(const std::string& folder, const std::string& name,
                               const std::function<bool(std::string_view target)>& isTarget) = 0;
  // rename(2): replaces a file or an empty folder at `to`, within one file
  // system.
  virtual bool rename(const std::string& from, const std::string& to, std::string* error) = 0;
  // removeItemAtPath:error: the item, a folder with all it holds; a link
  // itself, never what it points to. Fails when nothing is there.
  virtual bool removeItem(const std::string& path, std::string* error) = 0;
  // Removes a plain file or a symbolic link; refuses folders.
  virtual bool removeFileOrLink(const std::string& path, std::string* error) = 0;
  // Removes a folder only when it is empty.
  virtual bool removeEmptyFolder(const std::string& path, std::string* error) = 0;
  // copyItemAtPath:toPath:error: a file or a whole folder, modes kept, links
  // copied as links. Fails when something already lies at `to`.
  virtual bool copyItem(const std::string& from, const std::string& to, std::string* error) = 0;
  // The whole file (a link followed); nullopt when it cannot be read, is no
  // regular file (never waited on) or holds more than `maxBytes` bytes, with
  // the reason in `why` (may be null): "larger than N bytes", "a folder", or
  // the system's reason.
  virtual std::optional<std::string> readFile(const std::string& path, size_t maxBytes,
                                              std::string* why) = 0;
  // Whether nothing at all lies at `path`, not even a dangling link: true
  // only when the system says so. Something there, or a path that cannot be
  // looked at (a folder on the way that cannot be searched), is not absent:
  // a file that cannot be read is never taken for one that is not there.
  virtual bool isAbsent(const std::string& path) = 0;
  // Writes through a temporary file in the same folder that takes the mode
  // of the file it replaces (0666 less the umask for a new one), flushed,
  // then renamed over the target, which is never removed first.
  virtual bool writeFileAtomically(const std::string& path, const std::string& bytes,
                                   std::string* error) = 0;
  // The same with the file's mode given: exactly `mode` (no umask), and a
  // file system that cannot set it fails the write.
  virtual bool writeFileAtomicallyWithMode(const std::string& path, const std::string& bytes,
                                           unsigned mode, std::string* error) = 0;
  // chmod(2): 0 or -1.
  virtual int changeMode(const std::string& path, unsigned mode) = 0;
  // An installed tree no one but its owner can write through: folders and
  // `executable` 0755, other files 0644, less the umask; links left alone.
  virtual bool setInstalledModes(const std::string& root, const std::string& executable) = 0;
  // Makes the owner able to run a plain file.
  virtual bool makeOwnerExecutable(const std::string& path) = 0;
  // An exclusive lock on the file at `path` (created, mode 0600, when
  // missing; a link there is refused), waited for up to `limit` on `clock`,
  // looking again after each `pause`. Taken: `*lock` holds it, and the file
  // is removed again when it is released. TimedOut: another holder kept it
  // all that time. Failed: the file could not be opened or locked, with the
  // reason in `error`.
  virtual LockOutcome lock(const std::string& path, std::chrono::milliseconds limit,
                           std::chrono::milliseconds pause, Clock& clock,
                           std::unique_ptr<FileLock>* lock, std::string* error) = 0;
};

// --- running applications and the process table ----------------------------

struct RunningApplication {
  std::optional<std::string> bundleIdentifier;
  int32_t processIdentifier = 0;
};

struct ProcessEntry {
  int32_t pid = 0;
  std::string comm;  // the short command name (at most 15 bytes on Linux)
};

class Processes {
 public:
  virtual ~Processes() = default;
  // A snapshot of the current user's running applications, ascending pid.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // The running applications whose identifier equals `bundleIdentifier`.
  virtual std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& bundleIdentifier) = 0;
  // Ends the process at once (SIGKILL); does not wait. false on failure.
  virtual bool forceTerminate(int32_t pid) = 0;
  // Every live process of the current user (same real uid; zombies left
  // out), in table order. Empty on failure.
  virtual std::vector<ProcessEntry> processTable() = 0;
  // kill(2): 0 or -1; on -1 `*error` (when given) receives errno.
  virtual int kill(int32_t pid, int signal, int* error) = 0;
};

// --- drives ----------------------------------------------------------------

// The file system that holds a path: the device it is mounted from, that
// device's numbers and the mount point. Empty and zero when unknown, like a
// zero-filled statfs record after a failed call.
struct MountedFrom {
  std::string deviceName;  // "/dev/sdb1"
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mountPoint;
};

struct DiskDescription {
  std::optional<std::string> volumePath;      // the mount point
  std::optional<std::string> deviceProtocol;  // "USB", "SATA", ...
  std::optional<std::string> mediaBSDName;    // "sdb1"
};

class Disks {
 public:
  virtual ~Disks() = default;
  // The file system holding `path` (any length); empty when the path cannot
  // be examined or no mount matches it.
  virtual MountedFrom mountedFrom(const std::string& path) = 0;
  // Whether the disk service makes a disk object for that device: only a
  // block device has one.
  virtual bool diskExists(const MountedFrom& device) = 0;
  // The disk's description; nullopt when it gives none.
  virtual std::optional<DiskDescription> copyDescription(const MountedFrom& device) = 0;
  // Whether a matching dictionary can be made for a BSD name.
  virtual bool bsdNameMatching(const std::string& bsdName) = 0;
  // Whether the device registry has an entry for a BSD name.
  virtual bool registryHasEntry(const std::string& bsdName) = 0;
  // The nearest "idVendor"/"idProduct" at or above the entry; nullopt when
  // none holds it.
  virtual std::optional<int32_t> searchRegistryProperty(const std::string& bsdName,
                                                        const std::string& key) = 0;
};

// --- local sockets ---------------------------------------------------------

class LocalSocket {
 public:
  virtual ~LocalSocket() = default;  // closes the socket
  // Connects to a UNIX-domain stream socket and accepts the peer only when it
  // runs as our own user or as root. false on failure. `note` receives a
  // reason only for the failures that go beyond "no one listens there": a
  // peer of another user, no answer within the time limit, a path too long
  // for an address; it stays empty when there is no listener, no socket file
  // or the connection is refused.
  virtual bool connect(const std::string& path, std::string* note) = 0;
  // One send/recv call, each bounded by the time limit; the byte count or
  // -1. Sending never raises SIGPIPE.
  virtual long send(const uint8_t* data, size_t size) = 0;
  virtual long recv(uint8_t* data, size_t size) = 0;
};

class Sockets {
 public:
  virtual ~Sockets() = default;
  // A new AF_UNIX stream socket; nullptr when none can be created.
  virtual std::unique_ptr<LocalSocket> create() = 0;
};

// --- starting applications -------------------------------------------------

class Opener {
 public:
  virtual ~Opener() = default;
  // Takes the argument list of the system's `open` (-a PATH --args ...).
  // Returns once the start has been requested; false when it could not be.
  virtual bool open(const std::vector<std::string>& arguments) = 0;
};

// --- time --------------------------------------------------------------------

class Clock {
 public:
  virtual ~Clock() = default;
  // Blocks the calling thread.
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
  // A monotonic time, for time limits: every wait bounded by time reads it
  // here, so a test's clock decides when a limit is reached.
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// --- queues, the main queue and termination ---------------------------------

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(std::function<void()> work) = 0;
};

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // Queues work on the main queue, drained on the main thread in order.
  virtual void asyncMain(std::function<void()> work) = 0;
  // A private serial queue with default attributes; it lives as long as a
  // reference to it does.
  virtual std::shared_ptr<SerialQueue> createSerialQueue(const std::string& label) = 0;
  // `terminate:` performed after a delay of 0: runs after the current work
  // item and ends the process with status 0, with no clean-up of ours.
  virtual void terminateAfterDelay0() = 0;
};

// --- user interface ---------------------------------------------------------

enum class WindowLevel { Normal, Floating };

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  // Main thread only.
  virtual void setLevel(WindowLevel level) = 0;
};

class View {
 public:
  virtual ~View() = default;
  // Adds an image view at `frame`, the picture stretched on each axis
  // independently. A missing or unreadable picture leaves it empty.
  // Main thread only.
  virtual void addImageView(const Rect& frame, const std::optional<std::string>& imagePath) = 0;
};

struct Alert {
  std::string messageText;
  std::string informativeText;
  std::optional<std::string> iconPath;  // nullopt: the default icon
  std::vector<std::string> buttons;
};

class Ui {
 public:
  virtual ~Ui() = default;
  // The main window and its content view as loaded from the window resource.
  virtual std::shared_ptr<Window> mainWindow() = 0;
  virtual std::shared_ptr<View> customView() = 0;
  // Runs the alert modally; returns once the user dismissed it.
  virtual void runModal(const Alert& alert) = 0;
};

// --- everything together ------------------------------------------------------

struct Host {
  Paths paths;
  Log* log = nullptr;
  Bundle* bundle = nullptr;
  Files* files = nullptr;
  System* system = nullptr;
  Processes* processes = nullptr;
  Disks* disks = nullptr;
  Sockets* sockets = nullptr;
  Opener* opener = nullptr;
  Clock* clock = nullptr;
  Dispatch* dispatch = nullptr;
  Ui* ui = nullptr;
};

}  // namespace host
