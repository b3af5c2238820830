#include "platform/main_loop.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct PostedMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// A message another thread is blocked on. Shared between the sender and the
// queue, so that either may finish with it first.
struct SentMessage {
  SentMessage(HWND h, UINT m, WPARAM w, LPARAM l) : hwnd(h), msg(m), wParam(w), lParam(l) {}
  const HWND hwnd;
  const UINT msg;
  const WPARAM wParam;
  const LPARAM lParam;
  LRESULT result = 0;  // written before `done` is set, read after
  Event done{/*manualReset=*/true};
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  uint32_t ms;
  Clock::time_point due;
};

// The live windows. A handle is only dereferenced while it is found here, so
// that messages to destroyed windows are dropped instead of crashing. Lock
// order: this lock before any queue's lock.
struct Registry {
  std::mutex mutex;
  std::unordered_set<HWND> windows;
};

// Never destroyed: threads may still post while the process ends.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

bool IsRegisteredLocked(HWND hwnd) {
  return hwnd != nullptr && TheRegistry().windows.count(hwnd) != 0;
}

}  // namespace

struct ThreadQueue {
  std::mutex mutex;  // guards everything below except the two events
  std::deque<PostedMessage> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool bQuit = false;
  int nQuitCode = 0;
  bool bEnded = false;  // the owner thread has ended; nothing is accepted any more

  // Wake the owner thread: one for sent messages only (what a pumping wait
  // listens to), one for everything else its loop must look at again.
  Event sentArrived{/*manualReset=*/false};
  Event postedArrived{/*manualReset=*/false};
};

struct WindowAccess {
  static LRESULT Call(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return hwnd->m_handler(msg, wParam, lParam);
  }
  static ThreadQueue& Queue(HWND hwnd) { return *hwnd->m_queue; }
};

namespace {

// Releases every sender that is still waiting, with 0.
void ReleaseSenders(std::deque<std::shared_ptr<SentMessage>>& sent) {
  for (auto& message : sent) message->done.Set();
  sent.clear();
}

struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    std::deque<std::shared_ptr<SentMessage>> sent;
    {
      std::lock_guard<std::mutex> guard(queue->mutex);
      queue->bEnded = true;
      queue->posted.clear();
      queue->timers.clear();
      sent.swap(queue->sent);
    }
    ReleaseSenders(sent);
  }
};

thread_local QueueHolder t_holder;

const std::shared_ptr<ThreadQueue>& CurrentQueuePtr() {
  if (!t_holder.queue) t_holder.queue = std::make_shared<ThreadQueue>();
  return t_holder.queue;
}

ThreadQueue& CurrentQueue() {
  return *CurrentQueuePtr();
}

// Calls the handler of a window of the calling thread, if it still exists. A
// window is destroyed only on its own thread, so it can't go away between the
// check and the call.
LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> guard(TheRegistry().mutex);
    if (!IsRegisteredLocked(hwnd)) return 0;
  }
  return WindowAccess::Call(hwnd, msg, wParam, lParam);
}

}  // namespace

Window::Window(Handler handler)
    : m_handler(std::move(handler)),
      m_ownerThread(std::this_thread::get_id()),
      m_queue(CurrentQueuePtr()) {
  std::lock_guard<std::mutex> guard(TheRegistry().mutex);
  TheRegistry().windows.insert(this);
}

Window::~Window() {
  if (!m_bDestroyed) Unregister();
}

void Window::Destroy() {
  if (m_bDestroyed) return;
  m_handler(WM_DESTROY, 0, 0);
  Unregister();
}

void Window::Unregister() {
  m_bDestroyed = true;
  std::deque<std::shared_ptr<SentMessage>> released;
  {
    std::lock_guard<std::mutex> registryGuard(TheRegistry().mutex);
    TheRegistry().windows.erase(this);
    std::lock_guard<std::mutex> queueGuard(m_queue->mutex);
    std::erase_if(m_queue->posted, [this](const PostedMessage& m) { return m.hwnd == this; });
    std::erase_if(m_queue->timers, [this](const Timer& t) { return t.hwnd == this; });
    auto& sent = m_queue->sent;
    for (auto it = sent.begin(); it != sent.end();) {
      if ((*it)->hwnd == this) {
        released.push_back(std::move(*it));
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
  }
  ReleaseSenders(released);
}

bool IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> guard(TheRegistry().mutex);
  return IsRegisteredLocked(hwnd);
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> registryGuard(TheRegistry().mutex);
  if (!IsRegisteredLocked(hwnd)) return false;
  ThreadQueue& queue = WindowAccess::Queue(hwnd);
  std::lock_guard<std::mutex> queueGuard(queue.mutex);
  if (queue.bEnded) return false;
  queue.posted.push_back({hwnd, msg, wParam, lParam});
  queue.postedArrived.Set();
  return true;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<SentMessage> message;
  {
    std::lock_guard<std::mutex> registryGuard(TheRegistry().mutex);
    if (!IsRegisteredLocked(hwnd)) return 0;
    if (hwnd->OwnerThread() != std::this_thread::get_id()) {
      ThreadQueue& queue = WindowAccess::Queue(hwnd);
      std::lock_guard<std::mutex> queueGuard(queue.mutex);
      if (queue.bEnded) return 0;
      message = std::make_shared<SentMessage>(hwnd, msg, wParam, lParam);
      queue.sent.push_back(message);
      queue.sentArrived.Set();
    }
  }
  if (!message) return WindowAccess::Call(hwnd, msg, wParam, lParam);
  // Pumping while blocked lets the owner thread send back to this one without
  // a deadlock.
  WaitForEventPumpingSent(message->done);
  return message->result;
}

bool SetTimer(HWND hwnd, UINT_PTR id, UINT ms) {
  const uint32_t interval = std::max<uint32_t>(ms, 1);
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(interval);
  std::lock_guard<std::mutex> registryGuard(TheRegistry().mutex);
  if (!IsRegisteredLocked(hwnd)) return false;
  ThreadQueue& queue = WindowAccess::Queue(hwnd);
  std::lock_guard<std::mutex> queueGuard(queue.mutex);
  auto it = std::find_if(queue.timers.begin(), queue.timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it != queue.timers.end()) {
    it->ms = interval;
    it->due = due;
  } else {
    queue.timers.push_back({hwnd, id, interval, due});
  }
  queue.postedArrived.Set();  // the loop's wait may now have to end sooner
  return true;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard<std::mutex> registryGuard(TheRegistry().mutex);
  if (!IsRegisteredLocked(hwnd)) return false;
  ThreadQueue& queue = WindowAccess::Queue(hwnd);
  std::lock_guard<std::mutex> queueGuard(queue.mutex);
  return std::erase_if(queue.timers,
                       [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) != 0;
}

void PostQuitMessage(int code) {
  ThreadQueue& queue = CurrentQueue();
  std::lock_guard<std::mutex> guard(queue.mutex);
  queue.bQuit = true;
  queue.nQuitCode = code;
  queue.postedArrived.Set();
}

bool PumpSentMessages() {
  ThreadQueue& queue = CurrentQueue();
  bool bDelivered = false;
  for (;;) {
    std::shared_ptr<SentMessage> message;
    {
      std::lock_guard<std::mutex> guard(queue.mutex);
      if (queue.sent.empty()) break;
      message = std::move(queue.sent.front());
      queue.sent.pop_front();
    }
    message->result = Deliver(message->hwnd, message->msg, message->wParam, message->lParam);
    message->done.Set();
    bDelivered = true;
  }
  return bDelivered;
}

int WaitForEventPumpingSent(Event& event) {
  ThreadQueue& queue = CurrentQueue();
  for (;;) {
    // Whoever takes the sent-message signal pumps afterwards, so no sent
    // message is left behind by this wait.
    if (WaitAny({&event, &queue.sentArrived}, kInfinite) == 0) return 0;
    PumpSentMessages();
  }
}

int RunMessageLoop() {
  ThreadQueue& queue = CurrentQueue();
  for (;;) {
    PumpSentMessages();
    std::optional<PostedMessage> next;
    uint32_t waitMs = kInfinite;
    {
      std::lock_guard<std::mutex> guard(queue.mutex);
      if (!queue.posted.empty()) {
        next = queue.posted.front();
        queue.posted.pop_front();
      } else if (queue.bQuit) {
        queue.bQuit = false;
        return queue.nQuitCode;
      } else if (!queue.timers.empty()) {
        auto timer = std::min_element(queue.timers.begin(), queue.timers.end(),
                                      [](const Timer& a, const Timer& b) { return a.due < b.due; });
        const Clock::time_point now = Clock::now();
        if (timer->due <= now) {
          next = PostedMessage{timer->hwnd, WM_TIMER, timer->id, 0};
          timer->due = now + std::chrono::milliseconds(timer->ms);
        } else {
          // Rounded up, so that the wait never ends just before the tick.
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer->due - now).count();
          waitMs = static_cast<uint32_t>(std::min<long long>(left, kInfinite - 1));
        }
      }
    }
    if (next) {
      if (next->msg == WM_QUIT) return static_cast<int>(next->wParam);
      Deliver(next->hwnd, next->msg, next->wParam, next->lParam);
      continue;
    }
    WaitAny({&queue.sentArrived, &queue.postedArrived}, waitMs);
  }
}

}  // namespace platform
