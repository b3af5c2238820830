/*
 * Implements Event and WaitAny with one mutex and condition variable per event. Event::Wait blocks
 * on the event's own condition variable. WaitAny can't block on several of those at once, so it
 * puts a Waiter of its own on each event's m_waiters, and Set wakes those waiters as well.
 * TryConsumeLocked is the only place that clears an auto-reset signal, and it always runs under
 * the event's mutex, so each signal goes to at most one wait.
 */
#include "platform/sync.h"

#include <chrono>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// kInfinite maps to the clock's maximum, which WaitAny tests for to choose an untimed wait; 20
// gives now plus 20 ms.
Clock::time_point DeadlineAfter(uint32_t ms) {
  return ms == kInfinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet)
    : m_bManualReset(manualReset), m_bSet(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_bSet = true;
  if (m_bManualReset) {
    m_cv.notify_all();
  } else {
    m_cv.notify_one();
  }
  // Every registered WaitAny caller is woken, even for an auto-reset event: each one tests again,
  // only one consumes the signal, and the rest wait again.
  for (Waiter* waiter : m_waiters) {
    std::lock_guard<std::mutex> waiterGuard(waiter->mutex);
    waiter->woken = true;
    waiter->cv.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_bSet = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_bSet;
}

bool Event::TryConsumeLocked() {
  if (!m_bSet) return false;
  if (!m_bManualReset) m_bSet = false;
  return true;
}

bool Event::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (ms == kInfinite) {
    m_cv.wait(lock, [this] { return m_bSet; });
  } else if (!m_cv.wait_until(lock, DeadlineAfter(ms), [this] { return m_bSet; })) {
    return false;
  }
  // The predicate held under the lock, so this returns true, and it clears an auto-reset signal.
  return TryConsumeLocked();
}

int WaitAny(const std::vector<Event*>& events, uint32_t ms) {
  const Clock::time_point deadline = DeadlineAfter(ms);
  Event::Waiter waiter;
  for (;;) {
    // Register before testing, so that a Set between the test and the wait
    // still wakes this waiter.
    for (Event* event : events) {
      std::lock_guard<std::mutex> guard(event->m_mutex);
      event->m_waiters.push_back(&waiter);
    }
    int signalled = -1;
    for (size_t i = 0; i < events.size() && signalled < 0; ++i) {
      std::lock_guard<std::mutex> guard(events[i]->m_mutex);
      if (events[i]->TryConsumeLocked()) signalled = static_cast<int>(i);
    }
    bool timedOut = false;
    if (signalled < 0) {
      std::unique_lock<std::mutex> lock(waiter.mutex);
      if (deadline == Clock::time_point::max()) {
        waiter.cv.wait(lock, [&] { return waiter.woken; });
      } else {
        timedOut = !waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; });
      }
      // Cleared so that this wake does not end the next round's wait at once.
      waiter.woken = false;
    }
    for (Event* event : events) {
      std::lock_guard<std::mutex> guard(event->m_mutex);
      event->m_waiters.remove(&waiter);
    }
    // Returned only after deregistering, so no Set touches the waiter once it leaves scope.
    if (signalled >= 0) return signalled;
    if (timedOut) return kWaitTimeout;
    // Woken: another waiter may have taken an auto-reset signal; test again.
  }
}

}  // namespace platform
