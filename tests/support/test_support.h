// Helpers shared by the tests: temporary folders, a log that records what
// was written where, recording and fixed stand-ins for the host's services.
// What needs Linux itself (child processes, a Host of the real Linux
// services) is in linux_test_host.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace testing_support {

// A fresh folder, removed with everything in it when the object goes; in the
// temporary folder, or below `base` when one is given.
class TempDir {
 public:
  explicit TempDir(const std::string& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Polls `done` until it gives true or `limit` passes; false on time-out. Tests
// wait for processes and files this way rather than with fixed sleeps.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// A short program run to its end: its exit status (-1 when it did not end
// within `limit` and was killed, or could not be started) and what it wrote
// to standard output and standard error together.
struct ProgramResult {
  int status = -1;
  std::string output;
};
// `environment` ("NAME=value" each) replaces the test's own; standard input
// is /dev/null.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// cvn-drive's output without the note an --any-target layout gives, so a
// test can count the lines that are about what it looks at.
std::string withoutAnyTargetNote(const std::string& output);

// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

enum class Channel { NSLog, Out, Err };

struct LogRecord {
  Channel channel;
  std::string text;
};

// Records every line and write, in order, from any thread.
class RecordingLog : public host::Log {
 public:
  void nslog(std::string_view text) override;
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;

  std::vector<LogRecord> records() const;
  // The texts of one channel, in order.
  std::vector<std::string> lines(Channel channel = Channel::NSLog) const;
  // Whether a line of the system log equals `text` exactly.
  bool has(const std::string& text) const;
  // How many system-log lines equal `text`.
  int countOf(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// A clock that does not sleep; it counts the time asked for. Its time
// moves only by what was slept, so no time limit runs out on its own.
class FakeClock : public host::Clock {
 public:
  void sleepFor(std::chrono::nanoseconds duration) override;
  std::chrono::steady_clock::time_point now() override;
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds slept_{0};
};

// Records what the UI was asked to do.
class RecordingUi : public host::Ui {
 public:
  struct ImageView {
    host::Rect frame;
    std::optional<std::string> imagePath;
  };
  RecordingUi();
  std::shared_ptr<host::Window> mainWindow() override;
  std::shared_ptr<host::View> customView() override;
  void runModal(const host::Alert& alert) override;

  std::vector<host::WindowLevel> levels() const;
  std::vector<ImageView> imageViews() const;
  std::vector<host::Alert> alerts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<host::Window> window_;
  std::shared_ptr<host::View> view_;
};

// Builds a minimal bundle folder: <root>/<name>.app/Contents/MacOS/<exe> (a
// copy of `program`, or an empty executable file when it is empty), an
// Info.plist with the given identifier (none when empty) and the given
// resource files (relative path -> contents).
std::string makeBundle(const std::string& root, const std::string& name,
                       const std::string& bundleIdentifier, const std::string& program = {},
                       const std::vector<std::pair<std::string, std::string>>& resources = {});

// An Info.plist in XML with CFBundleIdentifier (left out when empty) and
// CFBundleExecutable.
std::string infoPlist(const std::string& bundleIdentifier, const std::string& executable);

// A folder below the build folder, made when first asked for. Fixtures that
// need a file system on a block device go there: the temporary folder may
// be on tmpfs, which has none.
std::string buildScratchDir();

// The built programs.
std::string buildDir();
std::string sourceDir();
std::string fakeAppProgram();   // tools/fakeapp
std::string launcherProgram();  // the launcher binary (Start)

// A system with a fixed home folder and fixed preferred languages.
class FixedSystem : public host::System {
 public:
  std::string home;
  std::vector<std::string> languages{"en"};
  std::string homeDirectory() override { return home; }
  std::vector<std::string> preferredLanguages() override { return languages; }
  // None unless a test names one.
  std::optional<std::string> runtimeFolder;
  std::optional<std::string> runtimeDirectory() override { return runtimeFolder; }
  // The session's variables; none unless a test sets them.
  std::map<std::string, std::string> environment;
  std::optional<std::string> environmentVariable(const std::string& name) override {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace testing_support
