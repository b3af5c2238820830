/*
 * Tests Event and WaitAny, one thread at a time with zero time-outs and across threads where a Set
 * races a wait. The cross-thread tests bound their waits at 300 ms, so a waiter that is not
 * released returns false and the test does not hang.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event event(/*manualReset=*/true);
  // A zero time-out only tests the state and never blocks.
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0)) << "a manual-reset event must not be consumed by a wait";
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutoResetReleasesOneWaitOnly) {
  Event event(/*manualReset=*/false, /*initiallySet=*/true);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.IsSet()) << "IsSet must not consume the signal";
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, WaitTimesOutWhenNotSet) {
  Event event(/*manualReset=*/true);
  EXPECT_FALSE(event.Wait(20));
}

TEST(EventTest, SetWakesWaiterOnAnotherThread) {
  Event event(/*manualReset=*/false);
  std::thread setter([&] { event.Set(); });
  // The setter may run before or after the wait starts; either way the wait sees m_bSet and
  // returns true.
  EXPECT_TRUE(event.Wait(kInfinite));
  setter.join();
}

TEST(EventTest, AutoResetSetWakesExactlyOneOfTwoWaiters) {
  Event event(/*manualReset=*/false);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (event.Wait(300)) ++woken;
  };
  std::thread first(waiter);
  std::thread second(waiter);
  // Set may come before either thread waits. The signal lasts until one wait consumes it, and the
  // other thread times out after 300 ms.
  event.Set();
  first.join();
  second.join();
  EXPECT_EQ(woken, 1);
}

TEST(WaitAnyTest, ReturnsIndexOfSignalledEvent) {
  struct Case {
    const char* name;
    bool setFirst;
    bool setSecond;
    int expected;
  };
  const Case cases[] = {
      {"only the second", false, true, 1},
      {"only the first", true, false, 0},
      {"both: the lowest index", true, true, 0},
  };
  for (const Case& c : cases) {
    Event first(/*manualReset=*/true, c.setFirst);
    Event second(/*manualReset=*/true, c.setSecond);
    // Both events are manual-reset, so the lowest signalled index comes back and neither event is
    // cleared.
    EXPECT_EQ(WaitAny({&first, &second}, 0), c.expected) << c.name;
  }
}

TEST(WaitAnyTest, TimesOutWhenNothingIsSet) {
  Event first(/*manualReset=*/true);
  Event second(/*manualReset=*/false);
  EXPECT_EQ(WaitAny({&first, &second}, 20), kWaitTimeout);
  // An empty list finds nothing to consume, and with a time-out of 0 it returns kWaitTimeout at
  // once.
  EXPECT_EQ(WaitAny({}, 0), kWaitTimeout);
}

TEST(WaitAnyTest, ConsumesOnlyTheReturnedAutoResetEvent) {
  Event first(/*manualReset=*/false, /*initiallySet=*/true);
  Event second(/*manualReset=*/false, /*initiallySet=*/true);
  EXPECT_EQ(WaitAny({&first, &second}, 0), 0);
  EXPECT_FALSE(first.IsSet()) << "the returned auto-reset event is consumed";
  EXPECT_TRUE(second.IsSet()) << "an event that was not returned keeps its signal";
  // The first event is now clear, so this call returns 1, and the next call finds both clear.
  EXPECT_EQ(WaitAny({&first, &second}, 0), 1);
  EXPECT_EQ(WaitAny({&first, &second}, 0), kWaitTimeout);
}

TEST(WaitAnyTest, WakesWhenAnotherThreadSetsTheEvent) {
  Event first(/*manualReset=*/false);
  Event second(/*manualReset=*/false);
  std::thread setter([&] { second.Set(); });
  EXPECT_EQ(WaitAny({&first, &second}, kInfinite), 1);
  setter.join();
  // WaitAny consumed the auto-reset signal of the event it returned.
  EXPECT_FALSE(second.IsSet());
}

TEST(WaitAnyTest, OneAutoResetSignalReleasesOneOfTwoWaiters) {
  Event shared(/*manualReset=*/false);
  Event other(/*manualReset=*/true);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    // Only index 1, the shared auto-reset event, is ever set, so a count of 1 means exactly one
    // thread consumed its signal.
    if (WaitAny({&other, &shared}, 300) == 1) ++woken;
  };
  std::thread first(waiter);
  std::thread second(waiter);
  shared.Set();
  first.join();
  second.join();
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace platform
