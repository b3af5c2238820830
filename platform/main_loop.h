// A message loop of our own in place of the Windows one of a hidden window:
// each thread has a queue of posted messages, sent messages and timers; a
// Window is a message target bound to the thread that created it.
//
// Subset of the Windows behaviour offered: no window classes, no painting, no
// input, no message filters, no thread messages other than WM_QUIT. Posted
// messages are delivered in order, before timers; a timer is at most one
// pending WM_TIMER and fires only when no posted message is waiting. A thread
// blocked in SendMessage, or waiting in WaitForEventPumpingSent, delivers the
// messages that other threads send to its windows, as on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/sync.h"

namespace platform {

using UINT = unsigned int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

struct ThreadQueue;

class Window {
 public:
  using Handler = std::function<LRESULT(UINT msg, WPARAM wParam, LPARAM lParam)>;

  // Binds the window to the calling thread: its messages are delivered there.
  explicit Window(Handler handler);
  // Destroys the window (see Destroy) without delivering WM_DESTROY. Like
  // Destroy, it belongs on the window's own thread, or after that thread ended.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Delivers WM_DESTROY to the handler, then makes the window unknown: its
  // pending posted messages and timers are dropped, senders still waiting for
  // it are released with 0, and later sends and posts to it fail. Call it on
  // the window's own thread; a second call does nothing.
  void Destroy();

  std::thread::id OwnerThread() const { return m_ownerThread; }

 private:
  friend struct WindowAccess;
  void Unregister();

  Handler m_handler;
  const std::thread::id m_ownerThread;
  const std::shared_ptr<ThreadQueue> m_queue;  // the owner thread's queue
  bool m_bDestroyed = false;                   // touched only by the owner thread
};

using HWND = Window*;

// True while `hwnd` is a window that has not been destroyed.
bool IsWindow(HWND hwnd);

// Queues a message for the window's thread; any thread. WM_QUIT posted this
// way ends that thread's RunMessageLoop with wParam as the code (this is how
// another thread asks a window's thread to quit). False when the window is
// unknown or its thread has ended; nothing is queued then.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Calls the window's handler and returns its result. On the window's own
// thread the call is direct. From another thread the message is queued and the
// caller blocks until the owner thread delivers it (in its loop, in
// PumpSentMessages or in WaitForEventPumpingSent), delivering meanwhile the
// messages sent to the caller's own windows. Returns 0 without calling the
// handler when the window is unknown, is destroyed before delivery, or its
// thread ends before delivery.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Starts or restarts timer `id` of the window: WM_TIMER with wParam `id`
// every `ms` milliseconds (at least 1). False when the window is unknown.
bool SetTimer(HWND hwnd, UINT_PTR id, UINT ms);
// Stops the timer and drops its pending tick. False when there was no such timer.
bool KillTimer(HWND hwnd, UINT_PTR id);

// Asks the calling thread's RunMessageLoop to return `code` once the posted
// messages ahead of it are delivered.
void PostQuitMessage(int code);

// Delivers the calling thread's messages until WM_QUIT; returns its code.
int RunMessageLoop();

// Delivers the messages that other threads have sent to the calling thread's
// windows and are waiting for. True when at least one was delivered.
bool PumpSentMessages();

// Waits without limit for `event` while delivering the messages sent to the
// calling thread's windows. Returns 0 when the event was signalled (an
// auto-reset event is consumed).
int WaitForEventPumpingSent(Event& event);

}  // namespace platform
