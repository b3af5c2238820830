#include "platform/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// Long enough that a burst of browser connections reuses its threads, short
// enough that a quiet proxy gives them back.
constexpr uint32_t kDefaultIdleTimeoutMs = 30000;

class Pool {
 public:
  bool Queue(std::function<void()> item) {
    if (m_bRefuse) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each queued item is promised to one idle thread; every idle thread takes
    // at most one item before it counts as busy, so an item queued here never
    // waits behind a running one.
    if (m_items.size() < m_nIdle) {
      m_items.push_back(std::move(item));
      m_cv.notify_one();
      return true;
    }
    ++m_nThreads;
    try {
      std::thread(&Pool::Run, this, std::move(item)).detach();
    } catch (const std::system_error&) {
      --m_nThreads;
      return false;
    }
    return true;
  }

  void SetRefuse(bool refuse) { m_bRefuse = refuse; }

  void SetIdleTimeout(uint32_t ms) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_nIdleTimeoutMs = ms;
    m_cv.notify_all();  // idle threads measure their wait again
  }

  int ThreadCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nThreads;
  }

 private:
  void Run(std::function<void()> item) {
    for (;;) {
      item();
      item = nullptr;  // release what the item captured before idling
      std::unique_lock<std::mutex> lock(m_mutex);
      ++m_nIdle;
      const auto idleSince = std::chrono::steady_clock::now();
      for (;;) {
        if (!m_items.empty()) break;
        const auto deadline = idleSince + std::chrono::milliseconds(m_nIdleTimeoutMs);
        if (std::chrono::steady_clock::now() >= deadline) break;
        m_cv.wait_until(lock, deadline);
      }
      --m_nIdle;
      if (m_items.empty()) {
        --m_nThreads;
        return;
      }
      item = std::move(m_items.front());
      m_items.pop_front();
    }
  }

  std::mutex m_mutex;  // guards m_items, m_nIdle, m_nThreads and m_nIdleTimeoutMs
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_items;  // never more than m_nIdle
  size_t m_nIdle = 0;                         // threads waiting for an item
  int m_nThreads = 0;
  std::atomic<bool> m_bRefuse{false};
  uint32_t m_nIdleTimeoutMs = kDefaultIdleTimeoutMs;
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
