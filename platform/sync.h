// Kernel-style events for the layers above: manual- and auto-reset, waitable
// alone or several at once. Offers the subset of the Windows event behaviour
// that the programs use: no names, no pulse, no cross-process sharing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace platform {

// A time-out in milliseconds that never expires.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Result of a wait that timed out (WAIT_TIMEOUT).
inline constexpr int kWaitTimeout = 258;

class Event {
 public:
  // A manual-reset event stays signalled until Reset; an auto-reset event
  // releases one waiter and resets itself.
  explicit Event(bool manualReset, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when signalled; does not consume an auto-reset event's signal.
  bool IsSet() const;
  // True when the event was signalled within `ms` milliseconds (kInfinite:
  // no limit). An auto-reset event is consumed by a successful wait.
  bool Wait(uint32_t ms);

 private:
  friend int WaitAny(const std::vector<Event*>& events, uint32_t ms);
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  // Consumes the signal when set; call with m_mutex held.
  bool TryConsumeLocked();

  const bool m_bManualReset;
  mutable std::mutex m_mutex;  // guards m_bSet and m_waiters
  std::condition_variable m_cv;
  bool m_bSet;
  std::list<Waiter*> m_waiters;  // WaitAny callers currently waiting on this event
};

// Waits until one of `events` is signalled: returns its index (the lowest
// signalled one, whose auto-reset signal is consumed), or kWaitTimeout when
// `ms` passed first. An empty list waits out the time-out.
int WaitAny(const std::vector<Event*>& events, uint32_t ms);

}  // namespace platform
