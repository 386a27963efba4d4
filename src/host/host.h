// The operating-system services the launcher relies on. The launcher's own
// logic (src/launcher) sees the system only through these interfaces and
// through host_common, the small library beside them (files.h, plist.h,
// paths.h, bundle_layout.h, text.h, scoped_fd.h) that every layer links; the
// real implementations live in src/host/linux, src/host/headless and
// src/host/gtk. Every method says what it gives on failure; none throws.
#pragma once

#include <chrono>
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
  // Empty: readlink("/proc/self/exe").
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
