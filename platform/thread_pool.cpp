#include "platform/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

// Long enough that a burst of browser connections reuses its threads, short
// enough that a quiet proxy gives them back.
constexpr uint32_t kDefaultIdleTimeoutMs = 30000;

// Set on the pool's own threads.
thread_local bool t_bPoolThread = false;

// Idle threads wait each on a slot of their own, and a queued item is handed
// straight to one of them: waking a thread never makes it queue for a lock
// that every other thread of the pool takes too.
class Pool {
 public:
  bool Queue(std::function<void()> item) {
    if (m_bRefuse) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_idle.empty()) {
      // The most recently idled thread has the warmest stack and cache.
      Slot* slot = m_idle.back();
      m_idle.pop_back();
      lock.unlock();
      {
        std::lock_guard<std::mutex> slotGuard(slot->mutex);
        slot->item = std::move(item);
      }
      // Woken after the slot's lock is let go, so the thread does not wake
      // only to wait for that lock. Slots outlive their threads, so this is
      // safe even if the thread has already run the item and moved on.
      slot->cv.notify_one();
      return true;
    }
    ++m_nThreads;
    lock.unlock();
    try {
      std::thread(&Pool::Run, this, std::move(item)).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> guard(m_mutex);
      --m_nThreads;
      return false;
    }
    return true;
  }

  bool Refuses() const { return m_bRefuse; }
  void SetRefuse(bool refuse) { m_bRefuse = refuse; }

  void SetIdleTimeout(uint32_t ms) {
    m_nIdleTimeoutMs = ms;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (Slot* slot : m_idle) {
      std::lock_guard<std::mutex> slotGuard(slot->mutex);
      slot->cv.notify_one();
    }
  }

  int ThreadCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nThreads;
  }

 private:
  struct Slot {
    std::mutex mutex;  // guards item
    std::condition_variable cv;
    std::function<void()> item;  // handed over by Queue; empty while waiting
  };

  // A slot for a new thread: one that an ended thread left, else a new one.
  Slot* TakeSlot() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_spare.empty()) return new Slot;
    Slot* slot = m_spare.back();
    m_spare.pop_back();
    return slot;
  }

  void Run(std::function<void()> item) {
    Slot* slot = TakeSlot();
    t_bPoolThread = true;
    for (;;) {
      item();
      item = nullptr;  // release what the item captured before idling
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_idle.push_back(slot);
      }
      std::unique_lock<std::mutex> slotLock(slot->mutex);
      const auto idleSince = std::chrono::steady_clock::now();
      for (;;) {
        if (slot->item != nullptr) break;
        // Measured again at every wake: a test may shorten the time-out.
        const auto deadline = idleSince + std::chrono::milliseconds(m_nIdleTimeoutMs.load());
        if (std::chrono::steady_clock::now() >= deadline) break;
        slot->cv.wait_until(slotLock, deadline);
      }
      if (slot->item == nullptr) {
        slotLock.unlock();
        {
          std::lock_guard<std::mutex> guard(m_mutex);
          auto it = std::find(m_idle.begin(), m_idle.end(), slot);
          if (it != m_idle.end()) {
            m_idle.erase(it);
            m_spare.push_back(slot);
            --m_nThreads;
            return;
          }
        }
        // Queue took this thread just as its wait ended: the item is on its way.
        slotLock.lock();
        slot->cv.wait(slotLock, [&] { return slot->item != nullptr; });
      }
      item = std::move(slot->item);
      slot->item = nullptr;
    }
  }

  std::mutex m_mutex;          // guards m_idle, m_spare and m_nThreads
  std::vector<Slot*> m_idle;   // threads waiting for an item, oldest first
  std::vector<Slot*> m_spare;  // slots of ended threads, kept for new ones
  int m_nThreads = 0;
  std::atomic<bool> m_bRefuse{false};
  std::atomic<uint32_t> m_nIdleTimeoutMs{kDefaultIdleTimeoutMs};
};

// Never destroyed: detached pool threads may still use it while the process
// ends.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

bool QueueLongWorkItem(std::function<void()> item) {
  return ThePool().Queue(std::move(item));
}

bool RunLongWorkItemForWaiter(std::function<void()> item) {
  Pool& pool = ThePool();
  if (!t_bPoolThread) return pool.Queue(std::move(item));
  if (pool.Refuses()) return false;
  item();
  return true;
}

void SetPoolRefusesWorkForTesting(bool refuse) {
  ThePool().SetRefuse(refuse);
}

void SetPoolIdleTimeoutForTesting(uint32_t ms) {
  ThePool().SetIdleTimeout(ms);
}

int PoolThreadCountForTesting() {
  return ThePool().ThreadCount();
}

}  // namespace platform
