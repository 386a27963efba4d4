#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

extern char** environ;

namespace testing_support {

TempDir::TempDir(const std::string& base) {
  fs::path folder = base.empty() ? fs::temp_directory_path() : fs::path(base);
  // mkdtemp replaces the X's in place, so it needs a writable string, and the real name is known
  // only after the call.
  std::string tmpl = (folder / "cvn-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Output goes to an already unlinked file rather than a pipe, so a program that writes a lot can't
// block on a full pipe while this side only waits. argv must not be empty, and argv[0] must be a
// path, since posix_spawn does not search PATH. An empty `environment` gives the child no
// variables at all.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds limit) {
  ProgramResult result;
  char outTemplate[] = "/tmp/cvn-program-XXXXXX";
  int out = ::mkstemp(outTemplate);
  if (out < 0) return result;
  ::unlink(outTemplate);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  // Both descriptors share one file offset, so the two streams land in the order written instead
  // of overwriting each other. The parent's descriptor shares it too, hence the seek to the start
  // before reading.
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(out);
    // posix_spawn returns the error number itself, so errno is not consulted. The status keeps its
    // initial -1.
    result.output = "cannot start " + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  int status = 0;
  // WNOHANG makes waitpid give 0 while the child runs and its pid once it has ended, which also
  // reaps it. Only after a time-out is the kill and a second, blocking wait needed.
  bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    // As in a shell: exit code 3 gives 3, an end by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::lseek(out, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out, buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  ::close(out);
  return result;
}

// The condition is asked before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep. A `done` that blocks is not interrupted, so the limit holds only
// between calls.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void writeFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string withoutAnyTargetNote(const std::string& output) {
  std::string kept;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // The newline stays with its line, so kept text is unchanged byte for byte. For "a\nb" the
    // pieces are "a\n" and "b"; the last needs no newline.
    end = end == std::string::npos ? output.size() : end + 1;
    std::string_view line(output.data() + start, end - start);
    if (line.find("; laying it out as --any-target asks") == std::string_view::npos) {
      kept.append(line);
    }
    start = end;
  }
  return kept;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void RecordingLog::nslog(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({Channel::NSLog, std::string(text)});
}

void RecordingLog::out(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({Channel::Out, std::string(bytes)});
}

void RecordingLog::err(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({Channel::Err, std::string(bytes)});
}

std::vector<LogRecord> RecordingLog::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

// One entry per call, not per text line: a single write holding two newlines stays one entry.
std::vector<std::string> RecordingLog::lines(Channel channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& record : records_) {
    if (record.channel == channel) texts.push_back(record.text);
  }
  return texts;
}

// Takes no lock itself: countOf locks the mutex, which is not recursive, so locking here too would
// deadlock.
bool RecordingLog::has(const std::string& text) const { return countOf(text) > 0; }

int RecordingLog::countOf(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& record : records_) {
    if (record.channel == Channel::NSLog && record.text == text) ++n;
  }
  return n;
}

void RecordingLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void FakeClock::sleepFor(std::chrono::nanoseconds duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  slept_ += duration;
}

// Starts one hour after the clock's epoch; after sleeps of 2 s and 3 s it reads one hour and 5 s.
std::chrono::steady_clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + slept_;
}

std::chrono::nanoseconds FakeClock::slept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slept_;
}

// Owned jointly by the RecordingUi and the callbacks of its window and view, so a window kept
// longer than the RecordingUi still records into live memory. It points back to neither, so no
// ownership cycle forms.
struct RecordingUi::State {
  mutable std::mutex mutex;
  std::vector<host::WindowLevel> levels;
  std::vector<ImageView> imageViews;
  std::vector<host::Alert> alerts;
};

namespace {

class RecordingWindow : public host::Window {
 public:
  explicit RecordingWindow(std::shared_ptr<void> state) : state_(std::move(state)) {}
  void setLevel(host::WindowLevel level) override { onLevel(level); }
  // Must be set before setLevel is called, as an empty std::function throws. State is private to
  // RecordingUi, so this class can't name it and leaves the recording to a callback.
  std::function<void(host::WindowLevel)> onLevel;

 private:
  std::shared_ptr<void> state_;
};

class RecordingView : public host::View {
 public:
  void addImageView(const host::Rect& frame, const std::optional<std::string>& path) override {
    onImage(frame, path);
  }
  std::function<void(const host::Rect&, const std::optional<std::string>&)> onImage;
};

}  // namespace

RecordingUi::RecordingUi() : state_(std::make_shared<State>()) {
  auto window = std::make_shared<RecordingWindow>(state_);
  // Captures the shared pointer, not `this`, so the callback does not depend on the RecordingUi's
  // lifetime.
  window->onLevel = [state = state_](host::WindowLevel level) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->levels.push_back(level);
  };
  auto view = std::make_shared<RecordingView>();
  view->onImage = [state = state_](const host::Rect& frame,
                                   const std::optional<std::string>& path) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->imageViews.push_back({frame, path});
  };
  window_ = window;
  view_ = view;
}

std::shared_ptr<host::Window> RecordingUi::mainWindow() { return window_; }
std::shared_ptr<host::View> RecordingUi::customView() { return view_; }

// Returns at once after recording, so code that shows an alert is not held up waiting for an
// answer.
void RecordingUi::runModal(const host::Alert& alert) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->alerts.push_back(alert);
}

std::vector<host::WindowLevel> RecordingUi::levels() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->levels;
}

std::vector<RecordingUi::ImageView> RecordingUi::imageViews() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->imageViews;
}

std::vector<host::Alert> RecordingUi::alerts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->alerts;
}

// Both strings are inserted as they are, so they must already be valid XML text.
std::string infoPlist(const std::string& bundleIdentifier, const std::string& executable) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  if (!bundleIdentifier.empty()) {
    xml += "\t<key>CFBundleIdentifier</key>\n\t<string>" + bundleIdentifier + "</string>\n";
  }
  xml += "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n";
  xml += "</dict>\n</plist>\n";
  return xml;
}

// `name` serves as folder, executable and CFBundleExecutable: root "/t" and name "Foo" give
// /t/Foo.app/Contents/MacOS/Foo. A second call with the same name overwrites those files but
// leaves other resources in place.
std::string makeBundle(const std::string& root, const std::string& name,
                       const std::string& bundleIdentifier, const std::string& program,
                       const std::vector<std::pair<std::string, std::string>>& resources) {
  std::string bundle = root + "/" + name + ".app";
  std::string exe = bundle + "/Contents/MacOS/" + name;
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources");
  if (!program.empty()) {
    fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
  } else {
    writeFile(exe, "");
  }
  ::chmod(exe.c_str(), 0755);
  writeFile(bundle + "/Contents/Info.plist", infoPlist(bundleIdentifier, name));
  for (const auto& [relative, contents] : resources) {
    // writeFile makes missing folders, so `relative` may contain subfolders.
    writeFile(bundle + "/Contents/Resources/" + relative, contents);
  }
  return bundle;
}

std::string buildScratchDir() {
  std::string folder = buildDir() + "/test-scratch";
  std::error_code ec;
  // An existing folder is no error, and a failure is not reported here: the path is returned
  // either way.
  fs::create_directories(folder, ec);
  return folder;
}

// Both folders are fixed when the tests are compiled, so the program paths below don't depend on
// the working directory.
std::string buildDir() { return CVN_BUILD_DIR; }
std::string sourceDir() { return CVN_SOURCE_DIR; }
std::string fakeAppProgram() { return buildDir() + "/fakeapp"; }
std::string launcherProgram() { return buildDir() + "/Start"; }

}  // namespace testing_support
