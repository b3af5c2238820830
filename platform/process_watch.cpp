#include "platform/process_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace platform {

ProcessWatch::~ProcessWatch() {
  if (m_hPidFd >= 0) close(m_hPidFd);
}

bool ProcessWatch::Open(int pid) {
  if (pid <= 0) return false;
  m_nPid = pid;
#ifdef SYS_pidfd_open
  m_hPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  return true;
}

bool ProcessWatch::HasEnded() const {
  if (m_nPid <= 0) return false;
  if (m_hPidFd >= 0) {
    // A pidfd becomes readable when its process exits, zombie or not.
    pollfd fd = {m_hPidFd, POLLIN, 0};
    const int n = poll(&fd, 1, 0);
    return n > 0;
  }
  std::ifstream stat("/proc/" + std::to_string(m_nPid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  // The state follows the command name, which is in parentheses and may hold
  // blanks and parentheses itself: look after the last ")".
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

void ProcessWatch::WaitForEnd() const {
  if (m_nPid <= 0) return;
  if (m_hPidFd >= 0) {
    for (;;) {
      pollfd fd = {m_hPidFd, POLLIN, 0};
      const int n = poll(&fd, 1, -1);
      if (n > 0 || (n < 0 && errno != EINTR)) return;
    }
  }
  // Without a pidfd /proc is looked at often enough for the callers' two
  // second bound.
  while (!HasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace platform
