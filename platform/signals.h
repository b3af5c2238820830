// The orderly end on SIGTERM, SIGINT and SIGHUP. A signal handler may not
// touch the message queue, so the three signals are blocked everywhere and
// taken by one thread with sigwait, which may do anything an ordinary thread
// does. The one function that can fail returns true on success.
#pragma once

#include <functional>

namespace platform {

// The numbers `onSignal` is given, as Linux numbers them.
inline constexpr int kSignalHangUp = 1;     // SIGHUP
inline constexpr int kSignalInterrupt = 2;  // SIGINT
inline constexpr int kSignalTerminate = 15;  // SIGTERM

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Call it on the main
// thread before any other thread starts: threads inherit the mask, so no
// thread but the watcher's ever takes them.
void BlockTerminationSignals();

// Starts a thread that waits for SIGTERM, SIGINT or SIGHUP and calls
// `onSignal` with the signal number, for each one that arrives. Signals that
// arrived while they were blocked and before this call are taken at once.
// The thread runs until the process ends. False when it can't be started.
bool StartTerminationSignalWatcher(std::function<void(int signal)> onSignal);

}  // namespace platform
