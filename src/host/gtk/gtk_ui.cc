// Not built yet: the GTK window, splash and alert. Until then the launcher
// always runs headless.
#include "host/gtk/gtk_ui.h"

namespace host {

std::unique_ptr<Ui> makeGtkUi(int*, char***, Bundle&, Log&) { return nullptr; }

}  // namespace host
