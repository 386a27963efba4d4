#pragma once

#include <chrono>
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

// The module's one entry, called on the window's thread: starts GTK, shows
// the main window, hands `windowQueue` (the requests for the window) to
// GLib's loop and returns the user interface (owned by the caller); nullptr
// when GTK cannot reach the display.
inline constexpr char kGtkModuleEntry[] = "cvnGtkModuleMakeUi";
using GtkModuleEntry = Ui*(int* argc, char*** argv, Bundle* bundle, Log* log,
                           MainDispatch* windowQueue);

// How long the window may take to come up once the display answered the
// probe; and, while the alert is shown, how long the window's loop may go
// without running a request before the display counts as stalled.
inline constexpr std::chrono::seconds kWindowBound{10};

// The module's path for an executable at <bundle>/Contents/MacOS/<exe>:
// <bundle>/Contents/Frameworks/StartGtk.so.
std::string gtkModulePath(const std::string& executablePath);

// The user interface of this run: the GTK module's when DISPLAY or
// WAYLAND_DISPLAY names a display and the module opens and reaches it,
// otherwise the headless one. GTK runs on a thread of its own, the window's
// thread, which maps the module while the display is asked
// (display_probe.h); the launcher's requests are handed to it, and only the
// alert waits for it. A display that does not answer whole within
// kDisplayAnswerBound, a module that cannot be opened (GTK missing on the
// machine, a file cut short, damaged or built for another machine: it is
// checked as an ELF file before the loader maps it) or a window that does
// not come up within kWindowBound after that (a display that stalled after
// its first answer) each get one log line, and the launcher goes on without
// a window, whatever the window's thread still waits for.
std::unique_ptr<Ui> makeUi(int* argc, char*** argv, Bundle& bundle, Log& log);

}  // namespace host
