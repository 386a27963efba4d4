#include "host/linux/ui_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "host/headless/headless_ui.h"

namespace host {
namespace {

bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

std::string gtkModulePath(const std::string& executablePath) {
  namespace fs = std::filesystem;
  return (fs::path(executablePath).parent_path().parent_path() / kGtkModuleFolder / kGtkModuleFile)
      .string();
}

std::unique_ptr<Ui> makeUi(int* argc, char*** argv, Bundle& bundle, Log& log,
                           MainDispatch& mainQueue) {
  if (displayNamed()) {
    std::optional<std::string> exe = bundle.executablePath();
    // Never closed: the window and the queue's loop live until the process ends.
    void* module = exe ? ::dlopen(gtkModulePath(*exe).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto* entry =
        module ? reinterpret_cast<GtkModuleEntry*>(::dlsym(module, kGtkModuleEntry)) : nullptr;
    if (entry) {
      if (Ui* ui = entry(argc, argv, &bundle, &log, &mainQueue)) return std::unique_ptr<Ui>(ui);
    } else {
      const char* reason = exe ? ::dlerror() : "no executable path";
      // The reason names the file that is missing or damaged.
      log.nslog(std::string("no window: cannot open the GTK module: ") +
                (reason ? reason : "no entry"));
    }
  }
  return std::make_unique<HeadlessUi>(log);
}

}  // namespace host
