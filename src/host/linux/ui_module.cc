#include "host/linux/ui_module.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "host/elf_file.h"
#include "host/headless/headless_ui.h"
#include "host/linux/display_probe.h"

namespace host {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// The name shown in the lines about the window: the display GTK would try
// first.
std::string displayName() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

// The module's entry, once the module is whole and mapped; nullptr with
// `reason` naming the file that is missing or damaged.
GtkModuleEntry* openModule(Bundle& bundle, std::string* reason) {
  std::optional<std::string> exe = bundle.executablePath();
  if (!exe) {
    *reason = "no executable path";
    return nullptr;
  }
  // The loader maps the module's segments trusting the headers: a module
  // cut short (copied to a full drive) or damaged inside would end the
  // process with SIGBUS or SIGSEGV inside dlopen, or the loader's own
  // assertion. It is checked first, with the rules the loader relies on.
  const std::string path = gtkModulePath(*exe);
  std::string why;
  std::optional<elf::ElfFile> file = elf::readElfFile(path, &why, /*followLinks=*/true);
  if (!file || !elf::isLoadable(*file, &why)) {
    *reason = path + ": " + why;
    return nullptr;
  }
  // The module's libraries (GTK and what it needs) are loaded first, as a
  // program linked against GTK loads them: bound lazily, and seen by the whole
  // process. Binding every call of the GTK stack at once took about a
  // millisecond of the window's start; GtkBuilder finds a class by looking its
  // get_type function up among the process's symbols and, when it cannot,
  // registers every GTK class first. The module itself is still bound whole
  // below, so a GTK without a call it makes is found here and not when the call
  // is made. A library named with a path or searched along the module's own run
  // path, or one that cannot be loaded, is left to the module's dlopen, which
  // names the one that is missing.
  if (!file->runpath && !file->rpath) {
    for (const std::string& name : file->needed) {
      if (name.find('/') == std::string::npos) ::dlopen(name.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    }
  }
  // Never closed: the window and its loop live until the process ends.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    *reason = ::dlerror();
    return nullptr;
  }
  auto* entry = reinterpret_cast<GtkModuleEntry*>(::dlsym(module, kGtkModuleEntry));
  if (!entry) *reason = path + ": no entry " + kGtkModuleEntry;
  return entry;
}

// What the window's thread and the launcher's threads share. The thread
// keeps it alive, so the launcher may stop waiting for it at any point.
struct WindowState {
  std::mutex mutex;
  std::condition_variable changed;
  enum class Stage { kComing, kUp, kNone } stage = Stage::kComing;
  Ui* window = nullptr;  // the module's interface, used on the window's thread only
  // The window's thread runs this queue from GTK's loop once the window is up.
  MainDispatch queue{nullptr};
  // The last time the window's thread ran an item of `queue`.
  std::atomic<SteadyClock::rep> lastAnswer{0};
  // The process's arguments, for GTK to take its own from.
  std::vector<std::string> arguments;
};

// The window's thread: maps the module while the display is being asked,
// starts GTK once the display answered whole, then runs GTK's loop for good.
// Whatever GTK blocks on here, the launcher's own threads go on.
void runWindowThread(std::shared_ptr<WindowState> state, const std::shared_ptr<DisplayProbe>& probe,
                     Bundle& bundle, Log& log) {
  // `why`: a line for the log, said only while the launcher still waits.
  auto finish = [&](WindowState::Stage stage, Ui* window, const std::string& why = {}) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A window later than its bound stays unused: the launcher went on without it.
    if (state->stage != WindowState::Stage::kComing) return;
    if (!why.empty()) log.nslog(why);
    state->stage = stage;
    state->window = window;
    state->changed.notify_all();
  };
  std::string reason;
  GtkModuleEntry* entry = openModule(bundle, &reason);
  // GTK would wait for ever on a display that never answers.
  if (std::optional<std::string> silent = probe->silentDisplay()) {
    log.nslog("no window: the display " + *silent + " did not answer within " +
              std::to_string(kDisplayAnswerBound.count()) + " s");
    return finish(WindowState::Stage::kNone, nullptr);
  }
  if (!entry) {
    log.nslog("no window: cannot open the GTK module: " + reason);
    return finish(WindowState::Stage::kNone, nullptr);
  }
  std::vector<char*> pointers;
  for (std::string& argument : state->arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  int argc = static_cast<int>(state->arguments.size());
  char** argv = pointers.data();
  Ui* window = entry(&argc, &argv, &bundle, &log, &state->queue);
  // An X server that refuses the connection (no authorisation, say) has
  // answered the probe whole; GTK then cannot open it.
  if (!window) {
    return finish(WindowState::Stage::kNone, nullptr,
                  "no window: GTK cannot open the display " + displayName());
  }
  finish(WindowState::Stage::kUp, window);
  state->queue.run();
}

// The launcher's side of the window: every request is handed to the
// window's thread, and only the alert waits for it. Until the window is up
// a request waits for it, within kWindowBound; without a window the
// requests go to the headless interface.
class WindowThreadUi : public Ui {
 public:
  WindowThreadUi(std::shared_ptr<WindowState> state, Log& log, SteadyClock::time_point deadline)
      : state_(std::move(state)),
        log_(log),
        deadline_(deadline),
        headless_(log),
        window_(std::make_shared<LevelRequests>(*this)),
        view_(std::make_shared<ViewRequests>(*this)) {}

  std::shared_ptr<Window> mainWindow() override { return window_; }
  std::shared_ptr<View> customView() override { return view_; }

  void runModal(const Alert& alert) override {
    Ui* window = up();
    if (!window) return headless_.runModal(alert);
    auto done = std::make_shared<bool>(false);
    state_->queue.asyncMain([state = state_, window, alert, done] {
      window->runModal(alert);
      std::lock_guard<std::mutex> lock(state->mutex);
      *done = true;
      state->changed.notify_all();
    });
    // The user may take any time to answer; a display that stopped
    // answering shows as a loop that no longer runs our items.
    markAnswer();
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
      if (state_->changed.wait_for(lock, std::chrono::milliseconds(250), [&] { return *done; })) {
        return;
      }
      SteadyClock::time_point last{SteadyClock::duration(state_->lastAnswer.load())};
      if (SteadyClock::now() - last > kWindowBound) break;
      state_->queue.asyncMain([state = state_] { markAnswer(*state); });
    }
    lock.unlock();
    log_.nslog("no window: the display " + displayName() +
               " stopped answering; the alert goes to " + "the log");
    headless_.runModal(alert);
  }

 private:
  class LevelRequests : public Window {
   public:
    explicit LevelRequests(WindowThreadUi& ui) : ui_(ui) {}
    void setLevel(WindowLevel level) override {
      if (Ui* window = ui_.up()) {
        ui_.state_->queue.asyncMain([window, level] { window->mainWindow()->setLevel(level); });
      } else {
        ui_.headless_.mainWindow()->setLevel(level);
      }
    }

   private:
    WindowThreadUi& ui_;
  };

  class ViewRequests : public View {
   public:
    explicit ViewRequests(WindowThreadUi& ui) : ui_(ui) {}
    void addImageView(const Rect& frame, const std::optional<std::string>& imagePath) override {
      if (Ui* window = ui_.up()) {
        ui_.state_->queue.asyncMain(
            [window, frame, imagePath] { window->customView()->addImageView(frame, imagePath); });
      } else {
        ui_.headless_.customView()->addImageView(frame, imagePath);
      }
    }

   private:
    WindowThreadUi& ui_;
  };

  static void markAnswer(WindowState& state) {
    state.lastAnswer.store(SteadyClock::now().time_since_epoch().count());
  }
  void markAnswer() { markAnswer(*state_); }

  // The window once it is up; nullptr when there is none, or when it did
  // not come up in time (said once in the log).
  Ui* up() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline_,
                                    [&] { return state_->stage != WindowState::Stage::kComing; })) {
      state_->stage = WindowState::Stage::kNone;
      lock.unlock();
      log_.nslog("no window: the window did not come up on the display " + displayName() +
                 " within " + std::to_string(kWindowBound.count()) + " s");
      return nullptr;
    }
    return state_->stage == WindowState::Stage::kUp ? state_->window : nullptr;
  }

  std::shared_ptr<WindowState> state_;
  Log& log_;
  SteadyClock::time_point deadline_;
  HeadlessUi headless_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<View> view_;
};

}  // namespace

std::string gtkModulePath(const std::string& executablePath) {
  namespace fs = std::filesystem;
  return (fs::path(executablePath).parent_path().parent_path() / kGtkModuleFolder / kGtkModuleFile)
      .string();
}

std::unique_ptr<Ui> makeUi(int* argc, char*** argv, Bundle& bundle, Log& log) {
  if (!displayNamed()) return std::make_unique<HeadlessUi>(log);
  // What GTK would change in the process as it starts is done here, before
  // any other thread runs: the environment and the locale are not safe to
  // change beside threads that read them.
  ::setenv("GDK_GL", "disable", 0);
  std::setlocale(LC_ALL, "");
  // GTK's start makes a few megabytes of small allocations on the window's
  // thread. A thread's own heap is grown a page or two at a time, one
  // mprotect call each (some 640 calls in a start with the window); the
  // process's one heap grows 128 KiB per brk. The launcher's threads seldom
  // allocate at the same moment, so they all share it.
  ::mallopt(M_ARENA_MAX, 1);
  const SteadyClock::time_point deadline = SteadyClock::now() + kDisplayAnswerBound + kWindowBound;
  // The display is asked while the module and GTK's libraries are mapped.
  auto probe = std::make_shared<DisplayProbe>(&::getenv);
  auto state = std::make_shared<WindowState>();
  for (int i = 0; i < *argc; ++i) state->arguments.emplace_back((*argv)[i]);
  try {
    std::thread(runWindowThread, state, probe, std::ref(bundle), std::ref(log)).detach();
  } catch (const std::system_error&) {
    log.nslog("no window: no thread for it");
    return std::make_unique<HeadlessUi>(log);
  }
  return std::make_unique<WindowThreadUi>(state, log, deadline);
}

}  // namespace host
