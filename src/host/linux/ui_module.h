#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "host/linux/dispatch.h"

namespace host {

// The GTK window, splash and alert live in a module of their own inside the
// bundle, so a run without a display maps no GTK or GLib library at all and
// the bundle still starts on a machine that has no GTK.
inline constexpr char kGtkModuleFolder[] = "Frameworks";
inline constexpr char kGtkModuleFile[] = "StartGtk.so";

// The module's one entry: starts GTK, shows the main window, hands the main
// queue to GLib's loop and returns the user interface (owned by the caller);
// nullptr when GTK cannot reach the display.
inline constexpr char kGtkModuleEntry[] = "cvnGtkModuleMakeUi";
using GtkModuleEntry = Ui*(int* argc, char*** argv, Bundle* bundle, Log* log,
                           MainDispatch* mainQueue);

// The module's path for an executable at <bundle>/Contents/MacOS/<exe>:
// <bundle>/Contents/Frameworks/StartGtk.so.
std::string gtkModulePath(const std::string& executablePath);

// The user interface of this run: the GTK module's when DISPLAY or
// WAYLAND_DISPLAY names a display and the module opens and reaches it,
// otherwise the headless one. A display that does not answer within
// kDisplayAnswerBound (display_probe.h) gets one log line and the module is
// not opened. A module that cannot be opened (GTK missing on the machine, a
// file cut short or built for another machine: it is checked as an ELF file
// before the loader maps it) gets one log line; the launcher goes on without
// a window.
std::unique_ptr<Ui> makeUi(int* argc, char*** argv, Bundle& bundle, Log& log,
                           MainDispatch& mainQueue);

}  // namespace host
