/*
 * Tests the recursive lock and the two thread objects, CThread and CSysPoolThread, whose shared
 * behaviour runs as one typed suite for both types. Each procedure finds a Probe through GetParam,
 * records what it saw and either returns at once or blocks until the stop event or the probe's
 * release event is set. The tests drive Start, Wait, SetStop, destruction and WaitPumping and
 * check three states: running, finished but not yet collected, and idle. A run counts as collected
 * only when a Wait returns true, and only then does Wait(0) return false. Platform hooks make
 * thread creation fail or the pool refuse work so the failure paths can run.
 */
#include "support/thread_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/main_loop.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/thread_pool.h"

namespace {

using platform::kInfinite;

// One thread holds the lock twice, then a second thread must stay blocked until the outer guard
// goes out of scope.
TEST(CLockTest, IsRecursiveAndExcludesOtherThreads) {
  CLock lock;
  std::atomic<bool> entered{false};
  std::thread other;
  {
    CLockRerav outer(lock);
    {
      CLockRerav inner(lock);  // the holder enters again
    }
    // Leaving the inner guard must not release the outer hold.
    other = std::thread([&] {
      CLockRerav guard(lock);
      entered = true;
    });
    // The pause gives the other thread time to try the lock; a pass only shows it did not get in
    // within 30 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered) << "another thread entered a held lock";
  }
  // Joined after the outer guard's scope ends, so the other thread has been able to take the lock.
  other.join();
  EXPECT_TRUE(entered);
}

// What a procedure sees and the switches that let a test drive it.
struct Probe {
  ThreadUtil::CEvent release;  // a procedure that waits returns when this or the stop event is set
  std::atomic<int> runs{0};
  // These start at -1 so that a value of -1 shows the procedure never got that far; otherwise they
  // hold 0 or 1.
  std::atomic<int> stopFlagAtStart{-1};
  std::atomic<int> stopEventSetAtStart{-1};
  std::atomic<int> stopFlagAtEnd{-1};
  std::atomic<void*> param{nullptr};
};

// Records the parameter, stop flag and stop event as seen at start, counts the run, then blocks.
template <typename T>
unsigned WaitingProc(T* pThread) {
  Probe* probe = static_cast<Probe*>(pThread->GetParam());
  probe->param = pThread->GetParam();
  probe->stopFlagAtStart = pThread->GetStopFlag();
  probe->stopEventSetAtStart = pThread->GetStopEvent().IsSet() ? 1 : 0;
  ++probe->runs;
  // With kInfinite only the stop event or probe.release ends the wait, so the test decides when
  // the procedure returns.
  platform::WaitAny({&pThread->GetStopEvent(), &probe->release.GetHandle()}, kInfinite);
  probe->stopFlagAtEnd = pThread->GetStopFlag();
  return 0;
}

// Counts the run and returns at once, so the object finishes without any help from the test.
template <typename T>
unsigned QuickProc(T* pThread) {
  ++static_cast<Probe*>(pThread->GetParam())->runs;
  return 0;
}

// Waits, within a generous bound, until the procedure has returned.
template <typename T>
bool AwaitFinished(T& thread) {
  // Gives up after 1000 rounds of 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && thread.IsRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !thread.IsRunning();
}

// An empty fixture; TYPED_TEST_SUITE runs each test once for each type in ThreadObjects.
template <typename T>
class ThreadObjectTest : public ::testing::Test {};

using ThreadObjects = ::testing::Types<ThreadUtil::CThread, ThreadUtil::CSysPoolThread>;
TYPED_TEST_SUITE(ThreadObjectTest, ThreadObjects);

// While the procedure blocks, a second Start and every timed Wait must fail without changing the
// running state.
TYPED_TEST(ThreadObjectTest, RunningObjectRefusesStartAndTimedWait) {
  Probe probe;
  TypeParam thread(&WaitingProc<TypeParam>, &probe);
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.Start()) << "a second Start while running";
  EXPECT_FALSE(thread.Wait(0)) << "Wait(0) on a running object";
  EXPECT_FALSE(thread.Wait(20));
  EXPECT_TRUE(thread.IsRunning()) << "a timed-out Wait must leave the object running";

  probe.release.Set();
  EXPECT_TRUE(thread.Wait(kInfinite));
  EXPECT_FALSE(thread.IsRunning());
  // Wait returns true only when it collects a run, so an idle object answers false even with
  // kInfinite elided.
  EXPECT_FALSE(thread.Wait(0)) << "Wait on an idle object";
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.param.load(), &probe);
}

// Each finished run must be collected by exactly one Wait that returns true before the object
// counts as idle and the next Start is allowed.
TYPED_TEST(ThreadObjectTest, FinishedObjectIsCollectedByWaitAndStartsAgain) {
  Probe probe;
  TypeParam thread(&QuickProc<TypeParam>, &probe);
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(thread.Start()) << "run " << run;
    ASSERT_TRUE(AwaitFinished(thread)) << "run " << run;
    EXPECT_TRUE(thread.Wait(0)) << "run " << run << ": Wait(0) on a finished object";
    EXPECT_FALSE(thread.Wait(0)) << "run " << run << ": the object must be idle now";
    EXPECT_EQ(probe.runs, run);
  }
}

TYPED_TEST(ThreadObjectTest, ProcedureSeesStopFlagAndStopEvent) {
  Probe probe;
  TypeParam thread(&WaitingProc<TypeParam>, &probe);
  // The flag set before Start must not be seen by the procedure, whose stopFlagAtStart is expected
  // to be 0.
  thread.SetStop(true);  // left over from an earlier run: Start clears it
  ASSERT_TRUE(thread.Start());
  // Waits until the procedure has recorded its start state, so the next SetStop cannot reach it
  // before it reads the flag.
  for (int i = 0; i < 1000 && probe.runs == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Setting the stop also sets the stop event, which is the only thing that ends WaitingProc here.
  thread.SetStop(true);
  ASSERT_TRUE(thread.Wait(kInfinite));
  EXPECT_EQ(probe.stopFlagAtStart, 0);
  EXPECT_EQ(probe.stopEventSetAtStart, 0);
  EXPECT_EQ(probe.stopFlagAtEnd, 1);

  // Clearing the stop resets both the flag and the event.
  thread.SetStop(false);
  EXPECT_EQ(thread.GetStopFlag(), 0);
  EXPECT_FALSE(thread.GetStopEvent().IsSet());
}

// The destructor must neither block on an object that never ran nor return while a started
// procedure is still running.
TYPED_TEST(ThreadObjectTest, DestructionStopsAndCollectsTheProcedure) {
  Probe probe;
  {
    TypeParam idle(&WaitingProc<TypeParam>, &probe);  // never started: must not block
  }
  {
    TypeParam running(&WaitingProc<TypeParam>, &probe);
    ASSERT_TRUE(running.Start());
  }  // only the stop event ends the procedure
  // The idle object never ran, so the single counted run is the one the destructor stopped.
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.stopFlagAtEnd, 1);
}

// A default-built object has no procedure and refuses Start until SetThreadProc supplies one.
TYPED_TEST(ThreadObjectTest, ObjectWithoutProcedureDoesNotStart) {
  Probe probe;
  TypeParam thread;
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.IsRunning());
  thread.SetThreadProc(&QuickProc<TypeParam>);
  thread.SetParam(&probe);
  thread.SetName("worker");
  EXPECT_EQ(thread.GetName(), "worker");
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.Wait(kInfinite));
  EXPECT_EQ(probe.runs, 1);
}

TEST(CThreadTest, RunsWithAGivenStackSize) {
  Probe probe;
  // 256 * 1024 is 262144 bytes of stack.
  ThreadUtil::CThread thread(&QuickProc<ThreadUtil::CThread>, &probe,
                             ThreadUtil::CThread::kNormalPriority, /*nStackSize=*/256 * 1024);
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.Wait(kInfinite));
  EXPECT_EQ(probe.runs, 1);
}

// When thread creation fails, Start reports false and leaves nothing to collect, so Wait(0) is
// false at once.
TEST(CThreadTest, FailedThreadCreationLeavesTheObjectIdle) {
  Probe probe;
  ThreadUtil::CThread thread(&QuickProc<ThreadUtil::CThread>, &probe);
  platform::SetThreadCreationFailsForTesting(true);
  EXPECT_FALSE(thread.Start());
  platform::SetThreadCreationFailsForTesting(false);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.Wait(0));
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.Wait(kInfinite));
  EXPECT_EQ(probe.runs, 1);
}

// A refused pool work item, unlike a failed thread creation, leaves one run to collect: Wait(0) is
// true once and then false, and the procedure never ran.
TEST(CSysPoolThreadTest, RefusedWorkItemIsIdleAgainAfterTheNextWait) {
  Probe probe;
  ThreadUtil::CSysPoolThread thread(&QuickProc<ThreadUtil::CSysPoolThread>, &probe);
  platform::SetPoolRefusesWorkForTesting(true);
  EXPECT_FALSE(thread.Start()) << "a refused work item must not be reported as started";
  platform::SetPoolRefusesWorkForTesting(false);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.Wait(0));
  EXPECT_FALSE(thread.Wait(0)) << "the object must be idle now";
  EXPECT_EQ(probe.runs, 0);

  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.Wait(kInfinite));
  EXPECT_EQ(probe.runs, 1);
}

// The procedure sends to a window of the thread that waits for it; without
// pumping, the two would wait for each other for ever.
struct SendingProbe {
  // The window the procedure sends to, and the value that SendMessage returned to it.
  platform::HWND hwnd = nullptr;
  platform::LRESULT result = 0;
};

unsigned SendingProc(ThreadUtil::CSysPoolThread* pThread) {
  SendingProbe* probe = static_cast<SendingProbe*>(pThread->GetParam());
  // Sends WM_USER + 7 with wParam 2; the test window answers 2 * 10 = 20.
  probe->result = platform::SendMessage(probe->hwnd, platform::WM_USER + 7, 2, 0);
  return 0;
}

// WaitPumping on the thread that built the object must dispatch the sent message while it waits,
// so the handler runs on the test thread.
TEST(CSysPoolThreadTest, WaitPumpingOnTheOwnerThreadDeliversSentMessages) {
  std::thread::id handledOn;
  platform::Window window([&](platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) {
    handledOn = std::this_thread::get_id();
    return static_cast<platform::LRESULT>(msg == platform::WM_USER + 7 ? wParam * 10 : 0);
  });
  SendingProbe probe;
  probe.hwnd = &window;
  ThreadUtil::CSysPoolThread thread(&SendingProc, &probe);
  // With no run started, WaitPumping returns 0 at once.
  EXPECT_EQ(thread.WaitPumping(), 0) << "no run yet";

  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(thread.WaitPumping(), 0);
  EXPECT_EQ(probe.result, 20);
  EXPECT_EQ(handledOn, std::this_thread::get_id());
  EXPECT_FALSE(thread.IsRunning());
  // WaitPumping on the owner thread waits for the procedure but leaves its run for a later Wait to
  // collect.
  EXPECT_TRUE(thread.Wait(0)) << "on the owner thread the finished run stays to be collected";
}

// The object is built on another thread, so the test thread is not its owner when it calls
// WaitPumping.
TEST(CSysPoolThreadTest, WaitPumpingOnAnotherThreadCollectsTheRun) {
  Probe probe;
  std::unique_ptr<ThreadUtil::CSysPoolThread> thread;
  std::thread owner([&] {
    thread = std::make_unique<ThreadUtil::CSysPoolThread>(&WaitingProc<ThreadUtil::CSysPoolThread>,
                                                          &probe);
  });
  // Joined so that the object is fully built before the test thread uses it.
  owner.join();
  ASSERT_TRUE(thread->Start());
  probe.release.Set();
  EXPECT_EQ(thread->WaitPumping(), 0);
  EXPECT_FALSE(thread->Wait(0)) << "off the owner thread the run is collected";
  EXPECT_EQ(probe.runs, 1);
}

}  // namespace
