#pragma once

#include <memory>

#include "host/linux/dispatch.h"

namespace host {

// The main queue driven from GLib's default main context, which GTK's loop
// iterates too: each queued item adds one idle callback that runs one item,
// so items keep their order (one API only: g_main_context_invoke could run
// an item on the calling thread, and sources of different priorities
// overtake each other).
std::unique_ptr<MainLoop> makeGLibMainLoop(MainDispatch& queue);

}  // namespace host
