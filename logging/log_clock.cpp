#include "logging/log_clock.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

LogClock& Clock() {
  static LogClock clock;
  return clock;
}

}  // namespace

std::chrono::system_clock::time_point LogNow() {
  LogClock clock;
  {
    std::lock_guard<std::mutex> guard(ClockMutex());
    clock = Clock();
  }
  // Called outside the lock: a test clock may itself take locks.
  return clock ? clock() : std::chrono::system_clock::now();
}

void SetLogClock(LogClock clock) {
  std::lock_guard<std::mutex> guard(ClockMutex());
  Clock() = std::move(clock);
}
