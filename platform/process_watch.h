// The watch on one process's end, for a program that must end with the one
// that started it and for a guard that outlives it. A watch is opened once
// and asked any number of times; nothing here fails after Open.
#pragma once

namespace platform {

// Watches one process for its end: a pidfd where the kernel offers one, else
// /proc. A process counts as ended when it no longer exists or has become a
// zombie; a pidfd also keeps a reused pid from passing for it.
class ProcessWatch {
 public:
  ProcessWatch() = default;
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Starts watching `pid`. True on success; false for a pid of 0 or less:
  // HasEnded then stays false for ever.
  bool Open(int pid);
  bool HasEnded() const;
  // Sleeps until the process has ended (at once for a pid of 0 or less).
  void WaitForEnd() const;

 private:
  int m_nPid = 0;
  int m_hPidFd = -1;
};

}  // namespace platform
