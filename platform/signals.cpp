/*
 * Builds one set of the three signals for both the blocking mask and the watcher's sigwait, so the
 * watcher waits for exactly what the other threads keep blocked, and hands each number to the
 * callback.
 */
#include "platform/signals.h"

#include <signal.h>

#include <thread>

namespace platform {

// Holds the header's constants to this system's numbers, so callers can compare onSignal's
// argument with them.
static_assert(kSignalHangUp == SIGHUP && kSignalInterrupt == SIGINT &&
              kSignalTerminate == SIGTERM);

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StartTerminationSignalWatcher(std::function<void(int signal)> onSignal) {
  // Creating the thread throws when it can't be started, which is the false result.
  try {
    std::thread([onSignal = std::move(onSignal)] {
      const sigset_t set = TerminationSet();
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) onSignal(signal);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace platform
