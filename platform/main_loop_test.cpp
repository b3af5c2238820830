/*
 * Checks the message loop by building a Window on the test thread or on a worker, driving it with
 * posts, sends, timers, quits and destruction, and reading through a Recorder or a counter what
 * its handler saw and on which thread. Cross-thread cases start a std::thread that posts or sends
 * while the test thread runs RunMessageLoop, WaitForEventPumpingSent or SendMessage. Each such
 * thread is joined before the recorded vectors are read, so the checks never race with the
 * handler.
 */
#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace platform {
namespace {

// Message numbers above WM_USER, so they cannot be mistaken for WM_DESTROY, WM_QUIT or WM_TIMER,
// which the loop itself produces.
constexpr UINT kMsgA = WM_USER + 1;
constexpr UINT kMsgB = WM_USER + 2;

// Records what a window receives and on which thread.
struct Recorder {
  std::vector<UINT> messages;  // touched only on the window's thread
  std::vector<WPARAM> wParams;
  std::thread::id lastThread;

  // The handler appends each message and its wParam, notes the calling thread, then answers
  // `result`. It captures `this`, so the Recorder must outlive the window it is given to.
  Window::Handler Handler(LRESULT result = 0) {
    return [this, result](UINT msg, WPARAM wParam, LPARAM) {
      messages.push_back(msg);
      wParams.push_back(wParam);
      lastThread = std::this_thread::get_id();
      return result;
    };
  }
};

// WM_QUIT posted from another thread ends the loop with its wParam (7). The kMsgA posted after it
// stays queued, and the handler runs on the test thread, not on the poster.
TEST(MainLoopTest, PostedMessagesArriveInOrderAndQuitFromAnotherThreadEndsTheLoop) {
  Recorder recorder;
  Window window(recorder.Handler());
  std::thread poster([&] {
    EXPECT_TRUE(PostMessage(&window, kMsgA, 1, 0));
    EXPECT_TRUE(PostMessage(&window, kMsgB, 2, 0));
    EXPECT_TRUE(PostMessage(&window, WM_QUIT, 7, 0));
    EXPECT_TRUE(PostMessage(&window, kMsgA, 3, 0));
  });
  EXPECT_EQ(RunMessageLoop(), 7);
  poster.join();
  EXPECT_EQ(recorder.messages, (std::vector<UINT>{kMsgA, kMsgB}));
  EXPECT_EQ(recorder.wParams, (std::vector<WPARAM>{1, 2}));
  EXPECT_EQ(recorder.lastThread, std::this_thread::get_id());

  // What was posted behind WM_QUIT is delivered by the next loop.
  PostQuitMessage(3);
  EXPECT_EQ(RunMessageLoop(), 3);
  // Two messages from the first loop plus the kMsgA with wParam 3 that waited behind the first
  // WM_QUIT.
  EXPECT_EQ(recorder.messages.size(), 3u);
}

// The quit is queued behind kMsgA, so kMsgA is delivered before the loop returns; a negative code
// passes through unchanged.
TEST(MainLoopTest, PostQuitMessageWaitsForEarlierPosts) {
  Recorder recorder;
  Window window(recorder.Handler());
  ASSERT_TRUE(PostMessage(&window, kMsgA, 0, 0));
  PostQuitMessage(-2);
  EXPECT_EQ(RunMessageLoop(), -2);
  EXPECT_EQ(recorder.messages, (std::vector<UINT>{kMsgA}));
}

TEST(MainLoopTest, SendMessageRunsTheHandlerOnTheOwnerThread) {
  Recorder recorder;
  Window window(recorder.Handler(/*result=*/42));
  // On the owner thread the handler is called directly, without a loop.
  EXPECT_EQ(SendMessage(&window, kMsgA, 0, 0), 42);

  // Written by the sender thread and read only after join, which orders the two accesses.
  LRESULT fromOtherThread = 0;
  // The sender blocks in SendMessage until the loop below delivers kMsgB, and only then posts
  // WM_QUIT, so the loop cannot end before the send is answered.
  std::thread sender([&] {
    fromOtherThread = SendMessage(&window, kMsgB, 9, 0);
    PostMessage(&window, WM_QUIT, 0, 0);
  });
  EXPECT_EQ(RunMessageLoop(), 0);
  sender.join();
  EXPECT_EQ(fromOtherThread, 42);
  EXPECT_EQ(recorder.messages, (std::vector<UINT>{kMsgA, kMsgB}));
  EXPECT_EQ(recorder.lastThread, std::this_thread::get_id());
}

TEST(MainLoopTest, SentMessageIsDeliveredDuringThePumpingWait) {
  Recorder recorder;
  Window window(recorder.Handler(/*result=*/5));
  Event finished(/*manualReset=*/true);
  LRESULT result = 0;
  std::thread worker([&] {
    result = SendMessage(&window, kMsgA, 0, 0);
    finished.Set();
  });
  // No RunMessageLoop runs here: the pumping wait alone must deliver kMsgA, or the worker stays
  // blocked and never sets the event.
  EXPECT_EQ(WaitForEventPumpingSent(finished), 0);
  worker.join();
  EXPECT_EQ(result, 5);
  EXPECT_EQ(recorder.messages, (std::vector<UINT>{kMsgA}));
}

// A thread blocked in SendMessage delivers what is sent back to it, so two
// threads that send to each other do not deadlock.
TEST(MainLoopTest, SendersDeliverMessagesSentBackToThem) {
  Recorder mainRecorder;
  Window mainWindow(mainRecorder.Handler(/*result=*/11));
  // Created on the worker so that its messages are delivered there; the test thread reads the
  // pointer only after workerReady is set.
  std::unique_ptr<Window> workerWindow;
  Event workerReady(/*manualReset=*/true);
  Event workerMayEnd(/*manualReset=*/true);
  std::thread worker([&] {
    workerWindow = std::make_unique<Window>(
        [&](UINT, WPARAM, LPARAM) -> LRESULT { return SendMessage(&mainWindow, kMsgB, 0, 0) + 1; });
    workerReady.Set();
    WaitForEventPumpingSent(workerMayEnd);
    // Destroyed on its own thread, as ~Window requires.
    workerWindow.reset();
  });
  ASSERT_TRUE(workerReady.Wait(10000));
  // The worker's handler sends kMsgB back to this thread, which is blocked right here. This thread
  // delivers it while it waits (answer 11), and the worker answers 11 + 1 = 12.
  EXPECT_EQ(SendMessage(workerWindow.get(), kMsgA, 0, 0), 12);
  workerMayEnd.Set();
  worker.join();
  EXPECT_EQ(mainRecorder.messages, (std::vector<UINT>{kMsgB}));
}

TEST(MainLoopTest, TimerTicksUntilKilled) {
  constexpr UINT_PTR kTimerId = 4;
  int ticks = 0;
  std::unique_ptr<Window> window;
  // Held by pointer so that the handler can name its own window when it kills the timer.
  window = std::make_unique<Window>([&](UINT msg, WPARAM wParam, LPARAM) -> LRESULT {
    EXPECT_EQ(msg, WM_TIMER);
    EXPECT_EQ(wParam, kTimerId);
    // At the third tick the timer is killed and the loop is told to quit; KillTimer also drops a
    // pending tick, so no fourth one can arrive.
    if (++ticks == 3) {
      EXPECT_TRUE(KillTimer(window.get(), kTimerId));
      PostQuitMessage(1);
    }
    return 0;
  });
  ASSERT_TRUE(SetTimer(window.get(), kTimerId, 10));
  EXPECT_EQ(RunMessageLoop(), 1);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(KillTimer(window.get(), kTimerId)) << "the timer is gone already";
}

TEST(MainLoopTest, TimerRestartedWithALongerPeriodDoesNotTickEarly) {
  Recorder recorder;
  Window window(recorder.Handler());
  // Restarting id 1 with a 60 s period must replace the 1 ms one and drop any tick already due. Id
  // 2, at 20 ms, ticks several times within the 100 ms before the quit.
  ASSERT_TRUE(SetTimer(&window, 1, 1));
  ASSERT_TRUE(SetTimer(&window, 1, 60000));
  ASSERT_TRUE(SetTimer(&window, 2, 20));
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PostMessage(&window, WM_QUIT, 0, 0);
  });
  RunMessageLoop();
  quitter.join();
  for (size_t i = 0; i < recorder.wParams.size(); ++i) {
    EXPECT_EQ(recorder.wParams[i], 2u) << "tick " << i;
  }
  // Keeps the loop above from passing with no ticks at all.
  EXPECT_FALSE(recorder.wParams.empty());
}

TEST(MainLoopTest, DestroyDeliversWmDestroyAndDropsPendingWork) {
  Recorder recorder;
  Window window(recorder.Handler(/*result=*/1));
  ASSERT_TRUE(PostMessage(&window, kMsgA, 0, 0));
  ASSERT_TRUE(SetTimer(&window, 1, 1));
  window.Destroy();
  // The second call must do nothing, so WM_DESTROY is recorded only once.
  window.Destroy();
  EXPECT_EQ(recorder.messages, (std::vector<UINT>{WM_DESTROY}));
  EXPECT_FALSE(IsWindow(&window));

  EXPECT_FALSE(PostMessage(&window, kMsgA, 0, 0));
  EXPECT_EQ(SendMessage(&window, kMsgA, 0, 0), 0);
  EXPECT_FALSE(SetTimer(&window, 1, 1));
  // Long enough for the 1 ms timer to fire had it survived; the loop below must deliver neither it
  // nor the posted kMsgA.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  PostQuitMessage(0);
  RunMessageLoop();
  EXPECT_EQ(recorder.messages, (std::vector<UINT>{WM_DESTROY}));
}

// Whether the sender gets in before or after the window goes, it is released
// with 0 and the handler never sees its message.
TEST(MainLoopTest, WindowDestroyedWhileASenderWaitsReleasesItWithZero) {
  Recorder recorder;
  auto window = std::make_unique<Window>(recorder.Handler(/*result=*/1));
  HWND hwnd = window.get();
  Event sending(/*manualReset=*/true);
  // Starts at -1, which differs both from the handler's answer 1 and from the release value 0.
  std::atomic<LRESULT> result{-1};
  std::thread sender([&] {
    sending.Set();
    result = SendMessage(hwnd, kMsgA, 0, 0);
  });
  ASSERT_TRUE(sending.Wait(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This thread never pumps, so the send can't be delivered; destroying the window is what
  // releases the sender.
  window.reset();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(recorder.messages.empty());
}

TEST(MainLoopTest, WindowWhoseThreadEndedRefusesMessages) {
  Recorder recorder;
  std::unique_ptr<Window> window;
  // The owner thread ends right after creating the window, so the window still exists while
  // nothing can ever deliver to it.
  std::thread owner([&] { window = std::make_unique<Window>(recorder.Handler(/*result=*/1)); });
  owner.join();
  EXPECT_TRUE(IsWindow(window.get()));
  EXPECT_EQ(SendMessage(window.get(), kMsgA, 0, 0), 0);
  EXPECT_FALSE(PostMessage(window.get(), kMsgA, 0, 0));
  EXPECT_TRUE(recorder.messages.empty());
  // Destroyed after its thread ended, which ~Window allows.
  window.reset();
}

// Every call treats a null window as unknown.
TEST(MainLoopTest, NullWindowIsRefused) {
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_FALSE(PostMessage(nullptr, kMsgA, 0, 0));
  EXPECT_EQ(SendMessage(nullptr, kMsgA, 0, 0), 0);
  EXPECT_FALSE(SetTimer(nullptr, 1, 1));
  EXPECT_FALSE(KillTimer(nullptr, 1));
}

}  // namespace
}  // namespace platform
