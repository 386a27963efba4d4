#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "host/host.h"

typedef struct _GMainLoop GMainLoop;

namespace host {

// The main queue on GLib's default main context: a mutex-guarded deque of
// work items, drained on the thread that runs the loop, one item per idle
// callback so items keep their order. GTK's loop iterates the same context,
// so the queue works with a window and without one.
class GLibDispatch : public Dispatch {
 public:
  // `onTerminate` runs on the main thread when a termination comes due. The
  // launcher passes one that flushes the streams and ends the process with
  // status 0; tests pass one that records it and stops the loop.
  explicit GLibDispatch(std::function<void()> onTerminate);
  ~GLibDispatch() override;

  void asyncMain(std::function<void()> work) override;
  std::shared_ptr<SerialQueue> createSerialQueue(const std::string& label) override;
  void terminateAfterDelay0() override;

  // Runs the default main context until quit() (or until a GTK main loop
  // that iterates the same context returns).
  void run();
  void quit();

  // Ends the process the way the launcher does: flush stdout and stderr,
  // then _exit(0), so no destructor runs under a queue's busy thread.
  static void exitProcess();

 private:
  static int drainOne(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  std::function<void()> onTerminate_;
  GMainLoop* loop_ = nullptr;
};

class RealClock : public Clock {
 public:
  void sleepFor(std::chrono::nanoseconds duration) override;
  std::chrono::steady_clock::time_point now() override;
};

// A private serial queue: one thread of its own, named after the label,
// running work items in the order they were queued.
std::shared_ptr<SerialQueue> makeThreadSerialQueue(const std::string& label);

}  // namespace host
