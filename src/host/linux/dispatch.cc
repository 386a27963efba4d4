#include "host/linux/dispatch.h"

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

namespace host {
namespace {

class ThreadSerialQueue : public SerialQueue {
 public:
  explicit ThreadSerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    std::thread worker([state = state_] { run(state); });
    worker.detach();
  }

  ~ThreadSerialQueue() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_one();
  }

  const std::string& label() const override { return state_->label; }

  void async(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->items.push_back(std::move(work));
    state_->wake.notify_one();
  }

 private:
  struct State {
    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool closing = false;
  };

  // The thread keeps the state alive, so dropping the last reference to the
  // queue while an item runs is safe; the thread ends once it is drained.
  static void run(std::shared_ptr<State> state) {
    std::string name = state->label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->wake.wait(lock, [&] { return state->closing || !state->items.empty(); });
        if (state->items.empty()) return;
        work = std::move(state->items.front());
        state->items.pop_front();
      }
      work();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<SerialQueue> makeThreadSerialQueue(const std::string& label) {
  return std::make_shared<ThreadSerialQueue>(label);
}

GLibDispatch::GLibDispatch(std::function<void()> onTerminate)
    : onTerminate_(std::move(onTerminate)), loop_(g_main_loop_new(nullptr, FALSE)) {}

GLibDispatch::~GLibDispatch() {
  // Items still queued would call into a dispatch that is gone.
  std::lock_guard<std::mutex> lock(mutex_);
  while (g_idle_remove_by_data(this)) {
  }
  g_main_loop_unref(loop_);
}

void GLibDispatch::asyncMain(std::function<void()> work) {
  // The idle source is added under the lock too, so a dispatch being torn
  // down (which removes its sources under the same lock) never leaves one
  // behind that points at it.
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(work));
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GLibDispatch::drainOne, this, nullptr);
}

int GLibDispatch::drainOne(void* self) {
  auto* dispatch = static_cast<GLibDispatch*>(self);
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lock(dispatch->mutex_);
    if (dispatch->items_.empty()) return G_SOURCE_REMOVE;
    work = std::move(dispatch->items_.front());
    dispatch->items_.pop_front();
  }
  work();
  return G_SOURCE_REMOVE;
}

std::shared_ptr<SerialQueue> GLibDispatch::createSerialQueue(const std::string& label) {
  return makeThreadSerialQueue(label);
}

void GLibDispatch::terminateAfterDelay0() {
  // Like a request performed after a delay of 0: it runs on a later pass of
  // the loop, after the work item that asked for it.
  asyncMain([this] {
    if (onTerminate_) onTerminate_();
  });
}

void GLibDispatch::run() { g_main_loop_run(loop_); }

void GLibDispatch::quit() { g_main_loop_quit(loop_); }

void GLibDispatch::exitProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

void RealClock::sleepFor(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::chrono::steady_clock::time_point RealClock::now() { return std::chrono::steady_clock::now(); }

}  // namespace host
