#include "host/gtk/glib_loop.h"

#include <glib.h>

namespace host {
namespace {

class GLibMainLoop : public MainLoop {
 public:
  explicit GLibMainLoop(MainDispatch& queue)
      : queue_(queue), loop_(g_main_loop_new(nullptr, FALSE)) {}

  // The queue destroys its loop under its lock, so no wake-up is added
  // while the ones still pending are removed here.
  ~GLibMainLoop() override {
    while (g_idle_remove_by_data(this)) {
    }
    g_main_loop_unref(loop_);
  }

  void wake() override { g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &drainOne, this, nullptr); }
  void run() override { g_main_loop_run(loop_); }
  void quit() override { g_main_loop_quit(loop_); }

 private:
  static gboolean drainOne(gpointer self) {
    static_cast<GLibMainLoop*>(self)->queue_.drainOne();
    return G_SOURCE_REMOVE;
  }

  MainDispatch& queue_;
  GMainLoop* loop_;
};

}  // namespace

std::unique_ptr<MainLoop> makeGLibMainLoop(MainDispatch& queue) {
  return std::make_unique<GLibMainLoop>(queue);
}

}  // namespace host
