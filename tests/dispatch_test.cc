// The main queue on its own loop and on GLib's, and the private serial queues: order, the
// thread each item runs on, and when a termination comes due.
#include "host/linux/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>
#ifdef CVN_WITH_GTK
#include "host/gtk/glib_loop.h"
#endif

namespace host {
namespace {

using MakeLoop = std::unique_ptr<MainLoop> (*)(MainDispatch&);

struct LoopKind {
  const char* name;
  MakeLoop make;  // nullptr: the queue's own loop
  friend void PrintTo(const LoopKind& k, std::ostream* os) { *os << k.name; }
};

// Stops the loop when a termination comes due, and records where that fell.
struct MainQueue {
  explicit MainQueue(const LoopKind& kind) {
    if (kind.make) dispatch.setLoop(kind.make(dispatch));
  }
  std::vector<std::string> events;  // main thread only
  MainDispatch dispatch{[this] {
    events.push_back("terminate");
    dispatch.quit();
  }};
  // Runs the loop; a queue that never terminates fails the test instead of
  // hanging it.
  void run() {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 6000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) ADD_FAILURE() << "the main queue never terminated";
      if (!done) dispatch.terminateAfterDelay0();
    });
    dispatch.run();
    done = true;
    watchdog.join();
  }
};

// The same queue run by its own loop (no display) and by GLib's (the GTK
// module's, with a window).
class MainQueueLoops : public ::testing::TestWithParam<LoopKind> {};

TEST_P(MainQueueLoops, RunsItemsFromManyThreadsOnTheMainThreadInEachThreadsOrder) {
  MainQueue main(GetParam());
  const std::thread::id mainThread = std::this_thread::get_id();
  constexpr int kProducers = 4, kItems = 500;
  std::vector<std::vector<int>> seen(kProducers);
  int offMain = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        main.dispatch.asyncMain([&, p, i] {
          if (std::this_thread::get_id() != mainThread) ++offMain;
          seen[p].push_back(i);
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // Queued after everything else, so it comes due after everything else.
  main.dispatch.terminateAfterDelay0();
  main.run();

  EXPECT_EQ(offMain, 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kItems)) << "producer " << p;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

TEST_P(MainQueueLoops, TerminationComesDueAfterTheItemThatAskedForIt) {
  MainQueue main(GetParam());
  main.dispatch.asyncMain([&] {
    main.dispatch.terminateAfterDelay0();
    main.events.push_back("asker ends");
  });
  main.dispatch.asyncMain([&] { main.events.push_back("queued before"); });
  main.run();
  EXPECT_EQ(main.events, (std::vector<std::string>{"asker ends", "queued before", "terminate"}));
}

TEST_P(MainQueueLoops, ItemsQueuedBeforeTheLoopIsHandedOverStillRun) {
  MainQueue main(LoopKind{"own", nullptr});
  main.dispatch.asyncMain([&] { main.events.push_back("early"); });
  main.dispatch.terminateAfterDelay0();
  if (GetParam().make) main.dispatch.setLoop(GetParam().make(main.dispatch));
  main.run();
  EXPECT_EQ(main.events, (std::vector<std::string>{"early", "terminate"}));
}

std::vector<LoopKind> loopKinds() {
  std::vector<LoopKind> kinds{{"own", nullptr}};
#ifdef CVN_WITH_GTK
  kinds.push_back({"glib", &makeGLibMainLoop});
#endif
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Loops, MainQueueLoops, ::testing::ValuesIn(loopKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MainQueue, OwnLoopEndsAtItsDeadlineWhenNothingQuitsIt) {
  MainDispatch dispatch{[] {}};
  int ran = 0;
  dispatch.asyncMain([&] { ++ran; });
  EXPECT_FALSE(dispatch.runUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_EQ(ran, 1);
  // A quit asked for before the loop runs is kept for it.
  dispatch.quit();
  EXPECT_TRUE(dispatch.runUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueue, RunsItsItemsInOrderOnAThreadOfItsOwn) {
  auto queue = makeThreadSerialQueue("cvnQueue");
  EXPECT_EQ(queue->label(), "cvnQueue");
  std::vector<int> order;  // touched by the queue's items only, one at a time
  std::promise<std::pair<std::vector<int>, std::string>> result;
  for (int i = 0; i < 100; ++i) queue->async([&order, i] { order.push_back(i); });
  queue->async([&] { result.set_value({order, threadName()}); });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [values, name] = future.get();
  ASSERT_EQ(values.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(values[i], i);
  EXPECT_EQ(name, "cvnQueue");
}

TEST(SerialQueue, TwoQueuesWithOneLabelRunAtTheSameTime) {
  // The launch queue and the watch queue share their label but not their
  // thread: an item on one can wait for an item on the other.
  auto launch = makeThreadSerialQueue("cvnQueue");
  auto watch = makeThreadSerialQueue("cvnQueue");
  std::promise<void> launched;
  std::promise<bool> watched;
  launch->async([&] {
    watched.set_value(launched.get_future().wait_for(std::chrono::seconds(30)) ==
                      std::future_status::ready);
  });
  watch->async([&] { launched.set_value(); });
  auto result = watched.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace host
