// The orderly end on SIGTERM, SIGINT and SIGHUP, and the watch on the process
// that started us. A signal handler may not touch the message queue, so the
// three signals are blocked everywhere and taken by one thread with sigwait,
// which may do anything an ordinary thread does.
#pragma once

#include <functional>

namespace platform {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Call it on the main
// thread before any other thread starts: threads inherit the mask, so no
// thread but the watcher's ever takes them.
void BlockTerminationSignals();

// Starts a thread that waits for SIGTERM, SIGINT or SIGHUP and calls
// `onSignal` with the signal number, for each one that arrives. Signals that
// arrived while they were blocked and before this call are taken at once.
// The thread runs until the process ends. False when it can't be started.
bool StartTerminationSignalWatcher(std::function<void(int signal)> onSignal);

// Watches one process for its end: a pidfd where the kernel offers one, else
// /proc. A process counts as ended when it no longer exists or has become a
// zombie; a pidfd also keeps a reused pid from passing for it.
class ProcessWatch {
 public:
  ProcessWatch() = default;
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Starts watching `pid`. False for a pid of 0 or less: HasEnded then stays
  // false for ever.
  bool Open(int pid);
  bool HasEnded() const;
  // Sleeps until the process has ended (at once for a pid of 0 or less).
  void WaitForEnd() const;

 private:
  int m_nPid = 0;
  int m_hPidFd = -1;
};

}  // namespace platform
