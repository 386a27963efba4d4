/*
 * Runs queued closures one at a time, oldest first: each serial queue on a detached thread of its
 * own, the main queue on the thread that runs it. Both guard a deque with a mutex and release it
 * before calling an item, so an item may queue more work. The main queue drains in one of two
 * ways: runUntil() waits on the condition variable, or a loop given to setLoop() gets a wake() per
 * item and answers with drainOne(). runUntil() picks the way once, at its start, so setLoop() has
 * to come first.
 */
#include "host/linux/dispatch.h"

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
    // Detached because an item may drop the last reference to its own queue: the destructor then
    // runs on this thread, which cannot join itself.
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
    // Linux takes at most 15 bytes and a terminator; a longer name makes the call fail and leaves
    // the thread unnamed.
    std::string name = state->label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->wake.wait(lock, [&] { return state->closing || !state->items.empty(); });
        // Empty after the wait means closing is set. With three items left at closing, all three
        // run and the fourth pass returns.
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

MainDispatch::MainDispatch(std::function<void()> onTerminate)
    : onTerminate_(std::move(onTerminate)) {}

MainDispatch::~MainDispatch() {
  // A toolkit's loop drops its pending wake-ups, which point at this queue.
  std::lock_guard<std::mutex> lock(mutex_);
  loop_.reset();
}

void MainDispatch::asyncMain(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(work));
  if (loop_) {
    // Called with mutex_ held, so wake() must not run drainOne() itself: that would lock the mutex
    // twice.
    loop_->wake();
  } else {
    wake_.notify_one();
  }
}

void MainDispatch::setLoop(std::unique_ptr<MainLoop> loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  loop_ = std::move(loop);
  if (loop_) {
    // One wake() per item, since drainOne() takes a single one: three waiting items need three.
    for (size_t i = 0; i < items_.size(); ++i) loop_->wake();
  }
}

bool MainDispatch::drainOne() {
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    work = std::move(items_.front());
    items_.pop_front();
  }
  work();
  return true;
}

std::shared_ptr<SerialQueue> MainDispatch::createSerialQueue(const std::string& label) {
  return makeThreadSerialQueue(label);
}

void MainDispatch::terminateAfterDelay0() {
  // Like a request performed after a delay of 0: it runs on a later pass of
  // the loop, after the work item that asked for it.
  asyncMain([this] {
    if (onTerminate_) onTerminate_();
  });
}

void MainDispatch::run() { runUntil(std::chrono::steady_clock::time_point::max()); }

bool MainDispatch::runUntil(std::chrono::steady_clock::time_point deadline) {
  MainLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that loop->run() holds no lock, which drainOne() needs; the loop must not be
    // replaced while it runs.
    loop = loop_.get();
  }
  if (loop) {
    loop->run();
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (quitting_) {
      // Uses up the request, so a later run() starts afresh. Items still queued stay for it.
      quitting_ = false;
      return true;
    }
    if (items_.empty()) {
      // The deadline counts only while the queue is empty: with a past deadline and two queued
      // items, both run before false is returned.
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        wake_.wait(lock, [this] { return quitting_ || !items_.empty(); });
      } else if (!wake_.wait_until(lock, deadline,
                                   [this] { return quitting_ || !items_.empty(); })) {
        return false;
      }
      continue;
    }
    std::function<void()> work = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void MainDispatch::quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loop_) {
    loop_->quit();
    return;
  }
  quitting_ = true;
  wake_.notify_one();
}

void MainDispatch::exitProcess() {
  // _exit() does not flush stdio, so buffered text would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

void RealClock::sleepFor(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::chrono::steady_clock::time_point RealClock::now() { return std::chrono::steady_clock::now(); }

}  // namespace host
