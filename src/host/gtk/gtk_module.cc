// The entry of the GTK module (StartGtk.so), the one symbol it exports.
#include <gtk/gtk.h>

#include <type_traits>

#include "host/gtk/glib_loop.h"
#include "host/gtk/gtk_ui.h"
#include "host/linux/ui_module.h"

extern "C" __attribute__((visibility("default"))) host::Ui* cvnGtkModuleMakeUi(
    int* argc, char*** argv, host::Bundle* bundle, host::Log* log,
    host::MainDispatch* windowQueue) {
  // The launcher set the locale before its threads started; GTK setting it
  // again here would race with them.
  gtk_disable_setlocale();
  std::unique_ptr<host::Ui> ui = host::makeGtkUi(argc, argv, *bundle, *log);
  if (!ui) return nullptr;
  windowQueue->setLoop(host::makeGLibMainLoop(*windowQueue));
  return ui.release();
}

// The loader looks the entry up by name: its type must be the one it casts to.
static_assert(std::is_same_v<decltype(cvnGtkModuleMakeUi), host::GtkModuleEntry>);
