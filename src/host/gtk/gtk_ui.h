#pragma once

#include <memory>

#include "host/host.h"

namespace host {

// The GTK user interface: the main window loaded from the bundle's window
// description (MainWindow.ui: a GtkWindow "window" holding a GtkFixed
// "customView"), shown at once. Starts GTK with GDK_GL=disable unless the
// user set GDK_GL, on X11 where it can. nullptr when there is no display
// (then the launcher runs headless).
std::unique_ptr<Ui> makeGtkUi(int* argc, char*** argv, Bundle& bundle, Log& log);

}  // namespace host
