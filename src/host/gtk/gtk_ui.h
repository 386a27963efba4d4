#pragma once

#include <memory>

#include "host/host.h"

namespace host {

// The GTK user interface: the main window loaded from the bundle's window
// description, with `customView` in it. nullptr when there is no display
// (then the launcher runs headless).
std::unique_ptr<Ui> makeGtkUi(int* argc, char*** argv, Bundle& bundle, Log& log);

}  // namespace host
