#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync.h"

namespace platform {
namespace {

// Long items that each wait until all of them have started can only finish
// when the pool runs every one of them at once.
TEST(ThreadPoolTest, RunsLongItemsSideBySideBeyondItsIdleThreads) {
  constexpr int kItems = 16;
  // Shared with the items, so that a failing run can't leave them on a dead stack.
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
  };
  auto state = std::make_shared<Rendezvous>();
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(QueueLongWorkItem([state] {
      std::unique_lock<std::mutex> lock(state->mutex);
      ++state->started;
      state->cv.notify_all();
      // Bounded so that a pool that runs the items one by one fails instead of hanging.
      if (state->cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return state->started == kItems; })) {
        ++state->finished;
        state->cv.notify_all();
      }
    })) << "item "
        << i;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state->finished == kItems; });
  EXPECT_EQ(state->started, kItems);
  EXPECT_EQ(state->finished, kItems);
}

TEST(ThreadPoolTest, IdleThreadsEnd) {
  SetPoolIdleTimeoutForTesting(100);
  for (int i = 0; i < 3; ++i) {
    Event done(/*manualReset=*/true);
    ASSERT_TRUE(QueueLongWorkItem([&] { done.Set(); })) << "item " << i;
    ASSERT_TRUE(done.Wait(10000)) << "item " << i;
  }
  // Threads left idle by earlier tests end too; none stays for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PoolThreadCountForTesting() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(PoolThreadCountForTesting(), 0);
  SetPoolIdleTimeoutForTesting(30000);
}

TEST(ThreadPoolTest, RefusesWorkWhileTheHookIsSet) {
  std::atomic<bool> ran{false};
  SetPoolRefusesWorkForTesting(true);
  EXPECT_FALSE(QueueLongWorkItem([&] { ran = true; }));
  SetPoolRefusesWorkForTesting(false);

  Event done(/*manualReset=*/true);
  EXPECT_TRUE(QueueLongWorkItem([&] { done.Set(); }));
  EXPECT_TRUE(done.Wait(10000));
  EXPECT_FALSE(ran) << "a refused item must never run";
}

// A waiter that is itself a pool thread runs the item in place; any other
// waiter gets it run on a pool thread. A refusing pool runs it nowhere.
TEST(ThreadPoolTest, ItemForAWaiterRunsOnAPoolThread) {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id ranOn;
  Event ran(/*manualReset=*/true);
  ASSERT_TRUE(RunLongWorkItemForWaiter([&] {
    ranOn = std::this_thread::get_id();
    ran.Set();
  }));
  ASSERT_TRUE(ran.Wait(10000));
  EXPECT_NE(ranOn, self) << "a waiter outside the pool never runs the item itself";

  Event done(/*manualReset=*/true);
  std::thread::id outer, inner;
  bool innerQueued = false;
  bool refused = true;
  ASSERT_TRUE(QueueLongWorkItem([&] {
    outer = std::this_thread::get_id();
    innerQueued = RunLongWorkItemForWaiter([&] { inner = std::this_thread::get_id(); });
    SetPoolRefusesWorkForTesting(true);
    refused = !RunLongWorkItemForWaiter([&] { inner = std::thread::id(); });
    SetPoolRefusesWorkForTesting(false);
    done.Set();
  }));
  ASSERT_TRUE(done.Wait(10000));
  EXPECT_TRUE(innerQueued);
  EXPECT_EQ(inner, outer) << "a pool thread that only waits takes the item itself";
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace platform
