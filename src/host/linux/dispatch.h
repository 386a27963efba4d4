#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "host/host.h"

namespace host {

// What runs the main queue on the main thread when a toolkit owns that
// thread: its loop calls MainDispatch::drainOne() once for each wake().
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // An item was queued. Called from any thread, under the queue's lock.
  virtual void wake() = 0;
  // Runs the toolkit's loop on the calling (main) thread until quit().
  virtual void run() = 0;
  virtual void quit() = 0;
};

// The main queue: a mutex-guarded deque of work items drained in order on
// the thread that runs it. Without a display it runs its own loop (a
// condition variable, no toolkit in the process); with a window the GTK
// module hands it the toolkit's loop, which drains it from its callbacks.
class MainDispatch : public Dispatch {
 public:
  // `onTerminate` runs on the main thread when a termination comes due. The
  // launcher passes exitProcess; tests pass one that records it and stops
  // the loop.
  explicit MainDispatch(std::function<void()> onTerminate);
  ~MainDispatch() override;

  void asyncMain(std::function<void()> work) override;
  std::shared_ptr<SerialQueue> createSerialQueue(const std::string& label) override;
  void terminateAfterDelay0() override;

  // Virtual, so the GTK module reaches them through this object alone.
  // Hands the queue to a toolkit's loop; items already queued wake it.
  virtual void setLoop(std::unique_ptr<MainLoop> loop);
  // Runs the oldest queued item; false when there was none.
  virtual bool drainOne();

  // Runs the queue on the calling thread until quit().
  void run();
  // The same with an end: false when `deadline` passed before quit() (with
  // a toolkit's loop the deadline is not watched).
  bool runUntil(std::chrono::steady_clock::time_point deadline);
  // Stops run() after the current item; a quit() before run() makes the
  // next run() return at once.
  void quit();

  // Ends the process the way the launcher does: flush stdout and stderr,
  // then _exit(0), so no destructor runs under a queue's busy thread.
  static void exitProcess();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  bool quitting_ = false;
  std::unique_ptr<MainLoop> loop_;
  std::function<void()> onTerminate_;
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
