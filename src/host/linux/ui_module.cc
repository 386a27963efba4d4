#include "host/linux/ui_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "host/elf_file.h"
#include "host/headless/headless_ui.h"
#include "host/linux/display_probe.h"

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
    // GTK would wait for ever on a display that never answers.
    if (std::optional<std::string> silent = silentDisplay(&::getenv)) {
      log.nslog("no window: the display " + *silent + " did not answer within " +
                std::to_string(kDisplayAnswerBound.count()) + " s");
      return std::make_unique<HeadlessUi>(log);
    }
    std::optional<std::string> exe = bundle.executablePath();
    std::string reason = exe ? std::string() : "no executable path";
    void* module = nullptr;
    if (exe) {
      // The loader maps the module's segments without checking that the file
      // holds them: a module cut short (copied to a full drive) would end the
      // process with SIGBUS inside dlopen. It is checked first.
      const std::string path = gtkModulePath(*exe);
      std::string why;
      std::optional<elf::ElfFile> file = elf::readElfFile(path, &why, /*followLinks=*/true);
      if (file && elf::isLoadable(*file, &why)) {
        // Never closed: the window and the queue's loop live until the process ends.
        module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) reason = ::dlerror();
      } else {
        reason = path + ": " + why;
      }
    }
    auto* entry =
        module ? reinterpret_cast<GtkModuleEntry*>(::dlsym(module, kGtkModuleEntry)) : nullptr;
    if (module && !entry) reason = gtkModulePath(*exe) + ": no entry " + kGtkModuleEntry;
    if (entry) {
      if (Ui* ui = entry(argc, argv, &bundle, &log, &mainQueue)) return std::unique_ptr<Ui>(ui);
    } else {
      // The reason names the file that is missing or damaged.
      log.nslog("no window: cannot open the GTK module: " + reason);
    }
  }
  return std::make_unique<HeadlessUi>(log);
}

}  // namespace host
